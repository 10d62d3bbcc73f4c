// Approved images and a station's products: a wrong image is never sent in
// any kind of run, a station file's products are read with their places,
// and each slot's units get their product's image and say so on record.
#include "station/products.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/run_steps.h"
#include "fixtures.h"
#include "load/image.h"
#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_station.h"
#include "station/station_file.h"

namespace {

using platform::BlockDevice;

// SHA-256 of the images merged from these inputs, worked out apart from the
// loader (header "h", footer "f"; "HA", "FA"; "HBB", "FBB").
constexpr const char* kShaHF = "37255cef5d3185fa11cc98e9eb0498402007f7288a65def75859846a2f7322b8";
constexpr const char* kShaA = "be98080136e36a965f72f6dc83bc1ef0ea8b1e03042fab9c8805f16fcc04df84";
constexpr const char* kShaB = "bfbda01accdeb0d557a1f68f1e659092fa58eb0736b564951f6df4b840fda4f7";
// Any other: a digit changed.
constexpr const char* kWrong = "37255cef5d3185fa11cc98e9eb0498402007f7288a65def75859846a2f7322b9";

// Reads one JSON value per line. The newline at the end adds no record, but a blank line in
// between would make parse throw and fail the test.
std::vector<nlohmann::json> recordsIn(const std::string& text) {
  std::vector<nlohmann::json> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
  return all;
}

// The working folder's inputs give the image whose hash is kShaHF; tests with products put theirs
// in folders beside it.
class Approved : public ScratchFolder {
 protected:
  void SetUp() override {
    ScratchFolder::SetUp();
    writeFile("header.mgr", "h");
    writeFile("footer.mgr", "f");
  }
  // A template so that the same helper drives a platform of one line as well as a station of
  // several.
  template <typename Os>
  int run(Os& os, std::vector<std::string> args) {
    // The name is inserted before any pointer is taken, since inserting may move the strings.
    args.insert(args.begin(), "baseloader");
    std::vector<char*> argv;
    argv.reserve(args.size());
    // The pointers refer to the strings in args, which lives until runLoader returns; as the
    // strings are its own, no const_cast is needed.
    for (std::string& a : args) argv.push_back(a.data());
    return runLoader(os, output_, static_cast<int>(argv.size()), argv.data());
  }
  // Two products in their folders, "a" approved by kShaA and "b" by `shaB`.
  static void twoProducts(const std::string& shaB) {
    // Folders that exist already are no error here, so a test may call this once per case.
    std::filesystem::create_directories("pa");
    std::filesystem::create_directories("pb");
    writeFile("pa/header.mgr", "HA");
    writeFile("pa/footer.mgr", "FA");
    writeFile("pb/header.mgr", "HBB");
    writeFile("pb/footer.mgr", "FBB");
    // Only product b's hash can be chosen. With a wrong one, product a is still good, which shows
    // whether one bad product holds back the whole station.
    writeFile("st.toml",
              std::string("[[product]]\nname = \"a\"\nfolder = \"pa\"\nimage_sha256 = \"") + kShaA +
                  "\"\n[[product]]\nname = \"b\"\nfolder = \"pb\"\n" + "image_sha256 = \"" + shaB +
                  "\"\n" + "[[slot]]\nname = \"A\"\nport = \"/dev/a\"\nproduct = \"a\"\n" +
                  "[[slot]]\nname = \"B\"\nport = \"/dev/b\"\nproduct = \"b\"\n");
  }
};

// In every kind of run a wrong image stops it before any port: one line
// names both hashes, exit 4, nothing opened and nothing waited on.
TEST_F(Approved, AWrongImageIsSentInNoKindOfRun) {
  // The same text is expected from each kind of run that has a single image; for a product, its
  // name is put in front.
  const std::string named = std::string("The image's SHA-256 is ") + kShaHF +
                            ", not the approved " + kWrong + "; nothing was sent";
  // The kinds differ in where the approved hash comes from: the command line, the [station] table
  // or a product of its own.
  const struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // the one line on standard error that names the hashes
    // Empty for cases that need no station file.
    std::function<void()> setUp;
  } cases[] = {
      {"single port", {"--no-wait", "--expect-sha256", kWrong, "/dev/a"}, named, {}},
      {"upper-case hex is the same hash",
       {"--no-wait", "--expect-sha256",
        "37255CEF5D3185FA11CC98E9EB0498402007F7288A65DEF75859846A2F7322B9", "/dev/a"},
       named,
       {}},
      {"several ports",
       {"--no-wait", "--expect-sha256=" + std::string(kWrong), "/dev/a", "/dev/b"},
       named,
       {}},
      {"--watch",
       {"--watch", "--no-wait", "--expect-sha256", kWrong, "A=/dev/a", "B=/dev/b"},
       named,
       {}},
      {"--station with image_sha256",
       {"--station", "st.toml", "--no-wait"},
       named,
       [] {
         // Cases share the scratch folder, so this file stays until a later case writes its own
         // st.toml over it.
         writeFile("st.toml", std::string("[station]\nimage_sha256 = \"") + kWrong +
                                  "\"\n[[slot]]\nname = \"A\"\nport = \"/dev/a\"\n");
       }},
      {"--check", {"--check", "--expect-sha256", kWrong, "/dev/a", "/dev/b"}, named, {}},
      {"--check of a station",
       {"--watch", "--check", "--expect-sha256", kWrong, "A=/dev/a"},
       named,
       {}},
      {"a station's product",
       {"--station", "st.toml", "--no-wait"},
       "product b: The image's SHA-256 is " + std::string(kShaB) + ", not the approved " + kWrong +
           "; nothing was sent",
       [] { twoProducts(kWrong); }},
      {"--check of a station's product",
       {"--station", "st.toml", "--check"},
       "product b: The image's SHA-256 is " + std::string(kShaB) + ", not the approved " + kWrong +
           "; nothing was sent",
       [] { twoProducts(kWrong); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    out_.clear();
    err_.clear();
    if (c.setUp) c.setUp();
    // A new station for each case, so that an opened port or a wait for a key can only come from
    // that case.
    platform::SimulatedStation os;
    os.addLine("/dev/a").attach(nullptr);
    os.addLine("/dev/b");
    EXPECT_EQ(run(os, c.args), kExitImageProblem);
    // Counted apart from the comparison below, so that a failure tells extra lines from a wrong
    // text.
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    EXPECT_EQ(err_, c.line + "\n");
    EXPECT_TRUE(os.line("/dev/a").opened.empty());
    // For the product cases this matters most: slot A's image is approved, yet its port must stay
    // closed as well because product b's is not.
    EXPECT_TRUE(os.line("/dev/b").opened.empty());
    EXPECT_EQ(os.keyWaits, 0);
  }
}

// The one port of a single run (a platform of one line) is not opened either,
// and its record says why, as after an image problem.
TEST_F(Approved, ASinglePortsRecordOfAWrongImageSaysItIsNotApproved) {
  platform::SimulatedPlatform os;
  // No port is named, so the run uses its default one.
  EXPECT_EQ(run(os, {"--no-wait", "--report", "r.jsonl", "--expect-sha256", kWrong}),
            kExitImageProblem);
  EXPECT_TRUE(os.opened.empty());
  const std::vector<nlohmann::json> records = recordsIn(readFile("r.jsonl"));
  // An ASSERT, since the checks below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "image-problem");
  // False is kept for an image that was compared and did not match; without a hash to compare
  // with, the field is null.
  EXPECT_EQ(records[0]["image_approved"], false);
  EXPECT_EQ(records[0]["reason"], std::string("The image's SHA-256 is ") + kShaHF +
                                      ", not the approved " + kWrong + "; nothing was sent");
}

// The approved image loads as without the option, and its records say so;
// without the option they say null.
TEST_F(Approved, TheApprovedImageLoadsAndItsRecordsSaySo) {
  // Both rounds send the same image over the same kind of station; only the option differs, so
  // image_approved is the only field that may change.
  for (const bool expect : {true, false}) {
    SCOPED_TRACE(expect);
    // The earlier round's report is removed, so the two records counted below are this round's
    // own.
    std::filesystem::remove("r.jsonl");
    platform::SimulatedStation os;
    BlockDevice a;
    BlockDevice b;
    os.addLine("/dev/a").attach(&a);
    os.addLine("/dev/b").attach(&b);
    std::vector<std::string> args = {"--no-wait", "--fast", "--report",
                                     "r.jsonl",   "/dev/a", "/dev/b"};
    // The option goes in front of the others; run() then puts the program name before it.
    if (expect) args.insert(args.begin(), {"--expect-sha256", kShaHF});
    EXPECT_EQ(run(os, args), kExitLoaded) << err_;
    const std::vector<nlohmann::json> records = recordsIn(readFile("r.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    for (const nlohmann::json& r : records) {
      EXPECT_EQ(r["result"], "loaded");
      // The hash is on record in both rounds, whether or not there was one to compare it with.
      EXPECT_EQ(r["image_sha256"], kShaHF);
      EXPECT_EQ(r["image_approved"], expect ? nlohmann::json(true) : nlohmann::json(nullptr));
      // Null as there is no station file with products.
      EXPECT_EQ(r["product"], nullptr);
    }
  }
}

TEST_F(Approved, TheHashMustBeSixtyFourHexDigits) {
  // One digit too few, one too many, and the right length with a letter that is no hex digit.
  // Upper-case digits are accepted, as the test of wrong images shows.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    err_.clear();
    platform::SimulatedPlatform os;
    EXPECT_EQ(run(os, {"--expect-sha256", bad}), kExitUsage);
    // rfind from position 0 can match only at the start, so this is a prefix test: more text may
    // follow the message.
    EXPECT_EQ(err_.rfind(
                  "baseloader: --expect-sha256 takes the image's SHA-256 as 64 hex digits, not \"" +
                      bad + "\"\n",
                  0),
              0u)
        << err_;
    EXPECT_TRUE(os.opened.empty());
    // The option is refused before the inputs are merged, so no image file appears.
    EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  }
}

// --check assembles and checks each product's image in its own folder, once,
// and none from the working folder.
TEST_F(Approved, CheckOfAStationOfProductsAssemblesEachInItsFolder) {
  twoProducts(kShaB);
  // With its header gone, the working folder can no longer give the usual image, and any merged
  // file found there would show that the wrong folder was read.
  std::filesystem::remove("header.mgr");
  platform::SimulatedStation os;
  os.addLine("/dev/a");
  os.addLine("/dev/b");
  EXPECT_EQ(run(os, {"--station", "st.toml", "--check"}), kExitLoaded) << err_;
  // Two bytes are added to each pair of inputs: 2 + 2 + 2 = 6 for a and 3 + 3 + 2 = 8 for b. These
  // lines must open the output, in the file's order.
  EXPECT_EQ(out_.find("product a: 6 bytes\nproduct b: 8 bytes\n"), 0u) << out_;
  // A check writes the merged image just as a run does, but into the product's own folder.
  EXPECT_EQ(readFile("pa/r640_ext.mgr"), mergeParts("HA", "FA"));
  EXPECT_EQ(readFile("pb/r640_ext.mgr"), mergeParts("HBB", "FBB"));
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os.line("/dev/a").opened.empty());
}

// Two products on one station: each slot's unit gets its product's image,
// assembled once in its folder, and its record and events name the product
// and that image's hash.
TEST_F(Approved, EachSlotsUnitsGetTheirProductsImageAndSaySo) {
  twoProducts(kShaB);
  std::filesystem::remove("header.mgr");  // the working folder's are not used
  // The slots' ports are files here, present from the start, so that the
  // presence watch sees each unit at once.
  const std::string a = (dir_ / "a").string();
  const std::string b = (dir_ / "b").string();
  writeFile(a, "");
  writeFile(b, "");
  std::string text = readFile("st.toml");
  // The 6 is the length of "/dev/a". Each port stands once in the file, so the first find is the
  // right place.
  text.replace(text.find("/dev/a"), 6, a);
  text.replace(text.find("/dev/b"), 6, b);
  // The [station] table may follow the others, as TOML does not fix their order. The count of 2
  // lets the watch end after one unit on each slot; without it, the run would go on waiting for
  // more.
  writeFile("st.toml", text + "[station]\nfast = true\ncount = 2\n");
  platform::SimulatedStation os;
  BlockDevice deviceA;
  BlockDevice deviceB;
  os.addLine(a).attach(&deviceA);
  os.addLine(b).attach(&deviceB);
  EXPECT_EQ(run(os, {"--station", "st.toml", "--no-wait", "--plain", "--report", "r.jsonl",
                     "--events", "ev.jsonl"}),
            kExitLoaded)
      << err_;
  // Unlike in a check, the size lines need not open the output, so they are looked for anywhere in
  // it.
  EXPECT_NE(out_.find("product a: 6 bytes\nproduct b: 8 bytes\n"), std::string::npos) << out_;
  EXPECT_EQ(readFile("pa/r640_ext.mgr"), mergeParts("HA", "FA"));
  EXPECT_EQ(readFile("pb/r640_ext.mgr"), mergeParts("HBB", "FBB"));
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  // What each device got: its own product's image.
  const auto got = [](const BlockDevice& device) {
    std::string bytes;
    // Joins the blocks in the order in which the device holds them.
    for (const auto& block : device.blocks) bytes.append(block.begin(), block.end());
    return bytes;
  };
  // Only the image's own length is compared, because 6 bytes fill just a small part of a 64-byte
  // block.
  EXPECT_EQ(got(deviceA).substr(0, 6), mergeParts("HA", "FA"));
  EXPECT_EQ(got(deviceB).substr(0, 8), mergeParts("HBB", "FBB"));
  const std::vector<nlohmann::json> records = recordsIn(readFile("r.jsonl"));
  ASSERT_EQ(records.size(), 2u);
  for (const nlohmann::json& r : records) {
    SCOPED_TRACE(r.dump());
    // The slots load side by side, so the order of the records is not fixed; each is judged by the
    // slot it names.
    const bool slotA = r["slot"] == "A";
    EXPECT_EQ(r["result"], "loaded");
    EXPECT_EQ(r["product"], slotA ? "a" : "b");
    // Compared with hashes worked out apart from the loader, so a mix-up of the two products
    // cannot agree with itself.
    EXPECT_EQ(r["image_sha256"], slotA ? kShaA : kShaB);
    EXPECT_EQ(r["image_bytes"], slotA ? 6 : 8);
    EXPECT_EQ(r["image_approved"], true);
  }
  const std::vector<nlohmann::json> events = recordsIn(readFile("ev.jsonl"));
  // Without this, an empty events file would pass the loop unchecked.
  ASSERT_FALSE(events.empty());
  for (const nlohmann::json& e : events) {
    SCOPED_TRACE(e.dump());
    // The event is read through a const reference, where a missing key is not created as null.
    // Each event must therefore hold both keys, even when their value is null.
    if (e["slot"].is_null()) {
      EXPECT_EQ(e["product"], nullptr) << "the station's own event";
    } else {
      EXPECT_EQ(e["product"], e["slot"] == "A" ? "a" : "b");
    }
  }
}

// What the command line adds to a station of products must fit it: each
// slot needs its product, and the products' hashes are the file's.
TEST_F(Approved, ACommandLineThatDoesNotFitTheProductsIsBadUsage) {
  // A third product with a serial_pattern changes the answer for slot C: it could now be given a
  // product by a unit's serial, so the message asks for scans instead of saying that no product
  // has a pattern.
  const std::string pattern = std::string("[[product]]\nname = \"c\"\nfolder = \"pa\"\n") +
                              "image_sha256 = \"" + kShaA + "\"\nserial_pattern = \"R7-.*\"\n";
  const struct {
    const char* what;
    std::string extra;  // more of the station file
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"a slot of the command line names no product",
       "",
       {"--station", "st.toml", "C=/dev/c"},
       "baseloader: slot C names no product, and no product has a serial_pattern"},
      {"--expect-sha256 beside the products' own",
       "",
       {"--station", "st.toml", "--expect-sha256", kShaA},
       "baseloader: --expect-sha256 does not go with a station file's products: each has its "
       "image_sha256"},
      {"a product picked by a serial without scans",
       pattern,
       {"--station", "st.toml", "C=/dev/c"},
       "baseloader: slot C names no product: its units' product is picked by their scanned "
       "serial, which needs --next scan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    err_.clear();
    out_.clear();
    // The file is written afresh in each round, so the extra product of one case does not stay for
    // the next.
    twoProducts(kShaB);
    writeFile("st.toml", readFile("st.toml") + c.extra);
    platform::SimulatedStation os;
    os.addLine("/dev/a");
    os.addLine("/dev/b");
    os.addLine("/dev/c");
    EXPECT_EQ(run(os, c.args), kExitUsage);
    EXPECT_EQ(err_, c.error + "\nTry 'baseloader --help'.\n");
    // The mistake is found before any product's image is assembled.
    EXPECT_FALSE(std::filesystem::exists("pa/r640_ext.mgr"));
    EXPECT_TRUE(os.line("/dev/c").opened.empty());
  }
}

// ---- the station file's products ----

TEST(StationProducts, EachMistakeIsOneLineWithItsPlace) {
  const std::string sha = kShaA;
  const std::string product =
      "[[product]]\nname = \"a\"\nfolder = \"pa\"\nimage_sha256 = \"" + sha + "\"\n";
  const std::string slot = "[[slot]]\nname = \"A\"\nport = \"/dev/a\"\n";
  // A place is file:line:column. A wrong value is marked where the value starts: in name = "a b"
  // the quote is at column 8. A missing key has no place of its own, so the header of its table is
  // given.
  const struct {
    std::string text;
    // Only the beginning of the message; for a bad regular expression, the library's own words
    // follow.
    std::string error;
  } cases[] = {
      {"[[product]]\nfolder = \"pa\"\nimage_sha256 = \"" + sha + "\"\n",
       "st.toml:1:1: [[product]] without a name"},
      {"[[product]]\nname = \"a\"\nimage_sha256 = \"" + sha + "\"\n",
       "st.toml:1:1: product a without a folder"},
      {"[[product]]\nname = \"a\"\nfolder = \"pa\"\n",
       "st.toml:1:1: product a without its image_sha256 (the approved image's SHA-256)"},
      {"[[product]]\nname = \"a b\"\nfolder = \"pa\"\nimage_sha256 = \"" + sha + "\"\n",
       "st.toml:2:8: product name \"a b\" must be 1 to 32 of A-Z a-z 0-9 _ . -"},
      {"[[product]]\nname = \"a\"\nfolder = \"\"\n", "st.toml:3:10: folder must name a folder"},
      {"[[product]]\nname = \"a\"\nimage_sha256 = \"abc\"\n",
       "st.toml:3:16: image_sha256 must be a SHA-256 of 64 hex digits"},
      {"[[product]]\nname = \"a\"\nserial_pattern = \"R[0-9\"\n",
       "st.toml:3:18: serial_pattern is not a regular expression: "},
      {"[[product]]\nname = \"a\"\nserial_pattern = \"\"\n",
       "st.toml:3:18: serial_pattern is empty"},
      {"[[product]]\nname = \"a\"\nserial_pattern = \"" + std::string(257, '(') + "\"\n",
       "st.toml:3:18: serial_pattern is longer than 256 characters"},
      // Counts the regex compiler would read past a long's end.
      {"[[product]]\nname = \"a\"\nserial_pattern = \"R[0-9]{" + std::string(40, '3') + "}\"\n",
       "st.toml:3:18: serial_pattern holds a count or a back-reference of more than 3 digits"},
      {"[[product]]\nname = \"a\"\nserial_pattern = \"R[0-9]{2,1000}\"\n",
       "st.toml:3:18: serial_pattern holds a count or a back-reference of more than 3 digits"},
      {"[[product]]\nname = \"a\"\nserial_pattern = '(R)\\1000'\n",
       "st.toml:3:18: serial_pattern holds a count or a back-reference of more than 3 digits"},
      {"[[product]]\nname = \"a\"\nbaud = 1\n", "st.toml:3:1: unknown key \"baud\" in [[product]]"},
      {"product = 1\n", "st.toml:1:11: product must be tables: [[product]]"},
      {product + product, "st.toml:6:8: product a is named twice (line 1)"},
      {"[station]\nimage_sha256 = \"" + sha + "\"\n" + product + slot + "product = \"a\"\n",
       "st.toml:2:16: image_sha256 of [station] does not go with [[product]] tables: each product "
       "has its own"},
      // The slots' products, known once the whole file is read: the
      // [[slot]] may come before the [[product]].
      {slot + "product = \"c\"\n" + product, "st.toml:4:11: slot A: no [[product]] is named \"c\""},
      {slot + "product = \"a\"\n", "st.toml:4:11: slot A: no [[product]] is named \"a\""},
      {slot + "product = \"\"\n" + product, "st.toml:4:11: product must name a [[product]]"},
      {product + slot,
       "st.toml:5:1: slot A names no product, and no product has a serial_pattern to pick one by "
       "the unit's serial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new file object for each case, so nothing read from an earlier text can clash with this
    // one.
    station::StationFile f;
    std::string error;
    EXPECT_FALSE(station::parseStationText(c.text, "st.toml", f, error));
    // A prefix test, which also pins the file name, line and column.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(StationProducts, ProductsAndTheirSlotsAsTheFileHasThem) {
  station::StationFile f;
  std::string error;
  // Slot A names r640 before that product's table appears, so names can be resolved only once the
  // whole text is read.
  ASSERT_TRUE(station::parseStationText(
      std::string("[[slot]]\nname = \"A\"\nport = \"/dev/a\"\nproduct = \"r640\"\n") +
          "[[slot]]\nname = \"B\"\nport = \"/dev/b\"\n" +
          "[[product]]\nname = \"r640\"\nfolder = \"../p/r640\"\nimage_sha256 = \"" +
          "BE98080136E36A965F72F6DC83BC1EF0EA8B1E03042FAB9C8805F16FCC04DF84\"\n" +
          "[[product]]\nname = \"r700\"\nfolder = \"/srv/r700\"\nimage_sha256 = \"" + kShaB +
          "\"\nserial_pattern = \"R700-[0-9]{4}\"\n",
      "/etc/st/line.toml", f, error))
      << error;
  ASSERT_EQ(f.products.size(), 2u);
  EXPECT_EQ(f.products[0].name, "r640");
  // A relative folder is taken from the station file's folder, not the working one: /etc/st with
  // ../p/r640 becomes /etc/p/r640.
  EXPECT_EQ(f.products[0].folder, "/etc/p/r640");
  // The file has the hash in upper case; it is stored in lower case so that it can be compared as
  // plain text.
  EXPECT_EQ(f.products[0].imageSha256, kShaA) << "in lower case";
  EXPECT_EQ(f.products[0].serialPattern, "");
  // An absolute folder is kept as it stands.
  EXPECT_EQ(f.products[1].folder, "/srv/r700");
  EXPECT_EQ(f.products[1].serialPattern, "R700-[0-9]{4}");
  EXPECT_EQ(f.products[1].line, 12);
  ASSERT_EQ(f.slots.size(), 2u);
  EXPECT_EQ(f.slots[0].product, "r640");
  EXPECT_EQ(f.slots[1].product, "") << "picked by its unit's serial";
  // A station of products has no hash of its own, so the optional stays unset.
  EXPECT_FALSE(f.imageSha256);
}

// The rules are passed as an argument, so Windows paths can be tested on any system.
TEST(StationProducts, AProductsFolderByWindowsRules) {
  // The same reader under Windows' rules, as the Windows build reads it.
  EXPECT_EQ(
      station::stationPath(R"(C:\line\st.toml)", R"(products\r640)", station::PathRules::Windows),
      R"(C:\line\products\r640)");
  // The .. is resolved away: from C:\line it leads up to C:\, and p\r640 follows.
  EXPECT_EQ(station::stationPath(R"(C:\line\st.toml)", R"(..\p\r640)", station::PathRules::Windows),
            R"(C:\p\r640)");
  // A share's path is absolute, so the station file's folder is not put in front of it.
  EXPECT_EQ(station::stationPath(R"(C:\line\st.toml)", R"(\\srv\share\r640)",
                                 station::PathRules::Windows),
            R"(\\srv\share\r640)");
}

// ---- a product picked by the unit's serial ----

TEST(ProductPick, ExactlyOneProductsPatternMustMatchTheWholeSerial) {
  std::string why;
  // These come close to the limit of 3 digits without breaking it: a long number outside braces, a
  // count of 999, a number between escaped braces, which is plain text, and a back-reference of
  // one digit.
  for (const char* fine : {"R6400000-[0-9]{4}", "R[0-9]{2,999}", "\\{12345\\}", "(a)\\1"})
    EXPECT_TRUE(station::validSerialPattern(fine, why)) << fine << ": " << why;
  // A pick is a place in this list. The product "fixed" has no pattern and is never picked, but it
  // keeps place 1, so r700 is 2 and anyQ is 3.
  const station::ProductPicker picker(
      {{"r640", "R640-[0-9]{4}"}, {"fixed", ""}, {"r700", "R7[0-9]{2}-.*"}, {"anyQ", ".*Q.*"}});
  // R640-12345 starts like a match and has one digit too many, and xR640-1234 has a letter in
  // front: both are refused because the whole serial must match. R700-1Q fits both R7[0-9]{2}-.*
  // and .*Q.*, and two matches are refused rather than decided by order.
  const struct {
    const char* serial;
    int product;  // -1: refused
    const char* refusal;
  } cases[] = {
      {"R640-1234", 0, ""},
      {"R640-12345", -1, "matches no product's serial_pattern"},
      {"xR640-1234", -1, "matches no product's serial_pattern"},
      {"R700-1Q", -1, "matches the serial_pattern of 2 products (r700, anyQ): it picks none"},
      {"R750-0", 2, ""},
      {"Q7", 3, ""},
      {"", -1, "matches no product's serial_pattern"},
  };
  // True as soon as one product has a pattern, even if others have none.
  EXPECT_TRUE(picker.picks());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const station::ProductPick pick = picker.pick(c.serial);
    if (c.product < 0) {
      EXPECT_FALSE(pick.product);
    } else {
      // An ASSERT, since the next line reads the optional's value.
      ASSERT_TRUE(pick.product);
      EXPECT_EQ(*pick.product, static_cast<std::size_t>(c.product));
    }
    // Checked for picks as well: a serial that is accepted must leave no refusal text.
    EXPECT_EQ(pick.refusal, c.refusal);
  }
  // Without a single pattern the picker says that it does not pick, and asking it all the same
  // gives the ordinary refusal.
  const station::ProductPicker none({{"fixed", ""}, {"other", ""}});
  EXPECT_FALSE(none.picks());
  EXPECT_EQ(none.pick("R640-1234").refusal, "matches no product's serial_pattern");
}

}  // namespace
