// The records' chain on real files: appenders in two processes at once keep
// one chain, a chained record never goes without the appenders' lock, the
// last line is read from the end, and a signing key others may read is
// refused.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/posix/posix_platform.h"
#include "platform/posix/record_file.h"
#include "record/chain.h"
#include "record/report.h"
#include "tests/posix/test_support.h"
#include "yield_report/verify.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  std::string dir = posix_test::scratchDir("baseloader-chain");
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<yield::ChainBreak> verify(const std::string& text) {
  yield::ChainChecker checker;
  std::size_t at = 0;
  bool cut = false;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    cut = nl == std::string::npos;
    checker.line(std::string_view(text).substr(at, cut ? std::string::npos : nl - at));
    at = cut ? text.size() : nl + 1;
  }
  return checker.finish(cut);
}

bool appendRecords(const std::string& path, const std::string& port, int count) {
  Report report;
  std::string error;
  if (!report.open(platform::systemPlatform(), path, error)) return false;
  PortRecord record;
  record.port = port;
  record.result = "loaded";
  for (int unit = 1; unit <= count; ++unit) {
    record.unit = unit;
    if (!report.append(record, error)) return false;
  }
  return true;
}

TEST(RecordChain, TwoProcessesAppendingAtOnceKeepOneChain) {
  const Scratch scratch;
  const std::string path = scratch.dir + "/records.jsonl";
  // Another program's line left open: it is a line of the chain like any other.
  std::ofstream(path) << "{\"old\":1}\nhalf a line";
  constexpr int kEach = 300;
  bool parentWrote = false;
  const posix_test::ChildResult child =
      posix_test::runChild([&] { return appendRecords(path, "child", kEach) ? 0 : 1; }, 60000,
                           [&](pid_t) { parentWrote = appendRecords(path, "parent", kEach); });
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_TRUE(parentWrote);
  const std::string text = contents(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kEach + 2);
  const auto breaks = verify(text);
  EXPECT_TRUE(breaks.empty()) << breaks.front().line << ": " << breaks.front().what;
  // And the checker sees a fault in the same file.
  std::string swapped = text;
  const std::size_t third = swapped.find('\n', swapped.find('\n', swapped.find('\n') + 1) + 1);
  const std::size_t fourth = swapped.find('\n', third + 1);
  const std::size_t fifth = swapped.find('\n', fourth + 1);
  const std::string a = swapped.substr(third + 1, fourth - third);
  const std::string b = swapped.substr(fourth + 1, fifth - fourth);
  swapped.replace(third + 1, a.size() + b.size(), b + a);
  const auto found = verify(swapped);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().line, 4U);
  EXPECT_NE(found.front().what.find("reordered"), std::string::npos);
}

TEST(RecordChain, AReportsHeadIsItsLastRecord) {
  const Scratch scratch;
  const std::string path = scratch.dir + "/records.jsonl";
  Report report;
  std::string error;
  ASSERT_TRUE(report.open(platform::systemPlatform(), path, error)) << error;
  EXPECT_EQ(report.head(), "");
  PortRecord record;
  record.port = "COM3";
  ASSERT_TRUE(report.append(record, error)) << error;
  ASSERT_TRUE(report.append(record, error)) << error;
  std::string text = contents(path);
  text.pop_back();
  EXPECT_EQ(report.head(), chain::lineHash(text.substr(text.rfind('\n') + 1)));
}

TEST(RecordChain, AChainedRecordWaitsForTheLockAndNeverGoesWithoutIt) {
  const Scratch scratch;
  const std::string path = scratch.dir + "/records.jsonl";
  std::ofstream(path) << "{\"a\":1}\n";
  platform::PosixPlatform os;
  std::string error;
  const platform::Handle file = os.openAppendFile(path, error);
  ASSERT_NE(file, platform::kInvalidHandle) << error;
  // Another program holds the lock (its own open of the file).
  const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  bool composed = false;
  const platform::Files::Compose compose = [&](const std::string* last, std::string& bytes,
                                               std::string&) {
    composed = true;
    // The line it follows, by its length.
    bytes = "{\"after\":" + std::to_string(last != nullptr ? last->size() : 0) + "}\n";
    return true;
  };
  EXPECT_FALSE(os.appendAfterLastLine(file, 20, compose, error));
  EXPECT_NE(error.find("lock"), std::string::npos) << error;
  EXPECT_FALSE(composed);
  EXPECT_EQ(contents(path), "{\"a\":1}\n");
  ::flock(holder, LOCK_UN);
  ::close(holder);
  EXPECT_TRUE(os.appendAfterLastLine(file, 20, compose, error)) << error;
  EXPECT_TRUE(composed);
  EXPECT_EQ(contents(path), "{\"a\":1}\n{\"after\":7}\n");
  os.closeAppendFile(file);
}

TEST(RecordChain, TheLastLineIsReadFromTheEnd) {
  const Scratch scratch;
  const std::string path = scratch.dir + "/lines";
  const std::string longLine(10000, 'x');
  const struct {
    std::string text, last;
  } cases[] = {
      {"", ""},
      {"a\n", "a"},
      {"a\nb", "b"},
      {"a\nbc\n", "bc"},
      {"a\n\n", ""},
      {"a\n" + longLine + "\n", longLine},
      {longLine + "y", longLine + "y"},
      {"a\n" + longLine + "\n" + longLine + "z\n", longLine + "z"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string line, error;
    EXPECT_TRUE(platform::posix::lastLineOf(fd, static_cast<off_t>(c.text.size()), line, error))
        << error;
    EXPECT_EQ(line, c.last) << c.text.size();
    ::close(fd);
  }
}

std::string newKeyPem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(RecordChain, ASigningKeyOthersMayReadIsRefused) {
  const Scratch scratch;
  const std::string path = scratch.dir + "/key.pem";
  std::ofstream(path) << newKeyPem();
  const struct {
    mode_t mode;
    bool taken;
  } cases[] = {{0600, true}, {0400, true}, {0644, false}, {0640, false}, {0604, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string error;
    const auto key = readSigningKey(path, error);
    EXPECT_EQ(key != nullptr, c.taken) << std::oct << c.mode << ": " << error;
    if (!c.taken) {
      EXPECT_NE(error.find("read by others"), std::string::npos) << error;
    }
  }
  std::ofstream(scratch.dir + "/no-key.pem") << "-----BEGIN PRIVATE KEY-----\nAAAA\n";
  ::chmod((scratch.dir + "/no-key.pem").c_str(), 0600);
  std::string error;
  EXPECT_EQ(readSigningKey(scratch.dir + "/no-key.pem", error), nullptr);
  EXPECT_NE(error.find("no private key"), std::string::npos) << error;
}

}  // namespace
