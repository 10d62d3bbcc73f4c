// The live page in the binary: the bytes of server/page.html as they are,
// and nothing in it that a browser would fetch from another site.
#include "server/page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

TEST(Page, TheBinaryServesThePageFileByteForByte) {
  std::ifstream in(std::string(BASELOADER_SOURCE_DIR) + "/server/page.html", std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 1000u);
  EXPECT_EQ(server::kPageHtml.size(), file.size());
  EXPECT_TRUE(server::kPageHtml == file);
}

TEST(Page, EveryAddressInThePageIsTheStationsOwnOrData) {
  const std::string page(server::kPageHtml);
  EXPECT_EQ(page.find("://"), std::string::npos) << "an absolute address";
  const std::regex address(
      R"re((?:src|href|action)\s*=\s*["']([^"']*)|url\(\s*["']?([^"')]*)|(?:fetch|EventSource)\(\s*["']([^"']*))re");
  int found = 0;
  for (std::sregex_iterator m(page.begin(), page.end(), address), end; m != end; ++m) {
    const std::string to = (*m)[1].matched   ? (*m)[1].str()
                           : (*m)[2].matched ? (*m)[2].str()
                                             : (*m)[3].str();
    EXPECT_TRUE(to.rfind("data:", 0) == 0 || (to.rfind('/', 0) == 0 && to.rfind("//", 0) != 0))
        << to;
    ++found;
  }
  EXPECT_GE(found, 2);  // the icon, the commands
  // The status and the events are asked of the station itself.
  EXPECT_NE(page.find("\"/api/v1/status\""), std::string::npos);
  EXPECT_NE(page.find("\"/api/v1/events\""), std::string::npos);
}

}  // namespace
