// The whole program run on simulated time: command line, image assembly,
// console lines and exit codes.
#include "app/driver.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/command_line.h"
#include "app/run_steps.h"
#include "fixtures.h"
#include "load/image.h"
#include "load/loader_link.h"
#include "platform/crypto.h"
#include "platform/simulated/simulated_platform.h"
#include "protocol/frame.h"
#include "record/chain.h"

using platform::BlockDevice;
using platform::SimulatedPlatform;

namespace {

// The USB fields stay at their defaults, so usb: and auto pass over such a port.
platform::PortInfo named(const char* name) {
  platform::PortInfo p;
  p.name = name;
  return p;
}

// Vendor and product are the same for all ports made here, so only the serial number or a location
// can tell two of them apart.
platform::PortInfo usbNamed(const char* name, const char* serial) {
  platform::PortInfo p = named(name);
  p.vendorId = "0403";
  p.productId = "6001";
  p.serialNumber = serial;
  return p;
}

TEST(CommandLine, PortArguments) {
  struct Case {
    const char* arg;
    int number;
    const char* path;
  };
  // An argument with a slash is a path and leaves the number at 0. Otherwise blanks and a COM in
  // either case are skipped and the leading number is read, or 0 if there is none. A number too
  // large is held at 2147483647 here; refusing it is left to parseCommandLine.
  const Case cases[] = {
      {"3", 3, ""},
      {"abc", 0, ""},
      {"12", 12, ""},
      {"257", 257, ""},
      {"-1", -1, ""},
      {" \t7x", 7, ""},
      {"+4", 4, ""},
      {"COM3", 3, ""},
      {"com12", 12, ""},
      {"99999999999", 2147483647, ""},
      {"/dev/ttyUSB0", 0, "/dev/ttyUSB0"},
      {"./pty", 0, "./pty"},
  };
  for (const Case& c : cases) {
    const PortId p = parsePortArgument(c.arg);
    EXPECT_EQ(p.number, c.number) << c.arg;
    EXPECT_EQ(p.path, c.path) << c.arg;
  }
}

// A mistyped option is bad usage, never a port; -h is help and -V the
// version; after "--" every argument is a port; a number that only begins the
// argument is said to be read so.
TEST(CommandLine, DashArgumentsAndHowAPortIsRead) {
  enum Flags { kNone = 0, kHelp = 1, kVersion = 2, kFast = 4 };
  struct Case {
    std::vector<const char*> args;
    bool ok;
    int flags;
    std::vector<const char*> ports;  // as written, in order
    int port;                        // the first one's number
    const char* path;
    const char* note;
  };
  const Case cases[] = {
      {{"-h"}, true, kHelp, {}, 1, "", ""},
      {{"-V"}, true, kVersion, {}, 1, "", ""},
      {{"3", "-V"}, true, kVersion, {"3"}, 3, "", ""},
      {{"-v"}, false, kNone, {}, 0, "", ""},
      {{"-fast"}, false, kNone, {}, 0, "", ""},
      {{"3", "-x"}, false, kNone, {}, 0, "", ""},
      {{"-"}, false, kNone, {}, 0, "", ""},
      {{"---fast"}, false, kNone, {}, 0, "", ""},
      {{"-3"}, true, kNone, {"-3"}, -3, "", ""},
      {{"3"}, true, kNone, {"3"}, 3, "", ""},
      {{"COM12"}, true, kNone, {"COM12"}, 12, "", ""},
      {{"--fast", "--", "3"}, true, kFast, {"3"}, 3, "", ""},
      {{"--", "--fast"},
       true,
       kNone,
       {"--fast"},
       0,
       "",
       "Note: \"--fast\" holds no port number and is read as COM0."},
      {{"--", "-h", "--"},
       true,
       kNone,
       {"-h", "--"},
       0,
       "",
       "Note: \"-h\" holds no port number and is read as COM0."},
      {{"4", "--", "-5"}, true, kNone, {"4", "-5"}, 4, "", ""},
      {{"--", "./-pty"}, true, kNone, {"./-pty"}, 0, "./-pty", ""},
      {{"--"}, true, kNone, {}, 1, "", ""},
      {{"3abc"},
       true,
       kNone,
       {"3abc"},
       3,
       "",
       "Note: \"3abc\" is read as COM3 (the number it begins with)."},
      {{"com7x"},
       true,
       kNone,
       {"com7x"},
       7,
       "",
       "Note: \"com7x\" is read as COM7 (the number it begins with)."},
      {{"abc"},
       true,
       kNone,
       {"abc"},
       0,
       "",
       "Note: \"abc\" holds no port number and is read as COM0."},
      {{""}, true, kNone, {""}, 0, "", "Note: an empty port argument is read as COM0."},
      {{R"(\\.\COM3)"}, true, kNone, {R"(\\.\COM3)"}, 0, R"(\\.\COM3)", ""},
      {{"--report=r.jsonl", "2"}, true, kNone, {"2"}, 2, "", ""},
      {{"--report", "--", "2"}, true, kNone, {"2"}, 2, "", ""},
      {{"--report="}, false, kNone, {}, 0, "", ""},
      {{"--report"}, false, kNone, {}, 0, "", ""},
      {{"--sign-key=k.pem", "2"}, true, kNone, {"2"}, 2, "", ""},
      {{"--sign-key", "k.pem", "2"}, true, kNone, {"2"}, 2, "", ""},
      {{"--sign-key"}, false, kNone, {}, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"baseloader"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options o;
    std::string error;
    const bool ok =
        parseCommandLine(static_cast<int>(argv.size()), const_cast<char**>(argv.data()), o, error);
    std::string trace;
    for (const char* a : c.args) trace += std::string("[") + a + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(ok, c.ok) << error;
    if (!ok) {
      const std::string last = c.args.back();
      EXPECT_NE(error.find(last.substr(0, last.find('='))), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(o.help, (c.flags & kHelp) != 0);
    EXPECT_EQ(o.version, (c.flags & kVersion) != 0);
    EXPECT_EQ(o.fast, (c.flags & kFast) != 0);
    EXPECT_EQ(o.portTexts, std::vector<std::string>(c.ports.begin(), c.ports.end()));
    EXPECT_EQ(o.port.number, c.port);
    EXPECT_EQ(o.port.path, c.path);
    EXPECT_EQ(o.portNote, c.note);
  }
}

// A number that does not fit an int names no port that could be shown: bad
// usage, not the largest int.
// One reading of an argument, blanks before COM or before the number alike;
// a digit that is not an ASCII one is no digit.
TEST(CommandLine, BlanksAroundComAreReadAlike) {
  const struct {
    const char* arg;
    int number;
  } cases[] = {
      {" COM3", 3}, {"COM 3", 3}, {"\tcom3", 3}, {"  3", 3}, {"COM\xEF\xBC\x93", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortArgument(c.arg).number, c.number) << c.arg;
  const PortId wide = parsePortArgument("COM\xEF\xBC\x93");
  // The name is shown exactly as typed, its bytes unchanged, while the port it stands for is shown
  // as COM0.
  EXPECT_EQ(portArgumentNote("COM\xEF\xBC\x93", wide),
            "Note: \"COM\xEF\xBC\x93\" holds no port number and is read as COM0.");
}

TEST(CommandLine, PortNumberTooLargeIsBadUsage) {
  // The first and fourth values lie one step outside the range of a 32-bit int, above and below.
  // The last one shows that letters after the digits do not save a number that is too large.
  for (const char* arg : {"2147483648", "99999999999999999999", "COM2147483648", "-2147483649",
                          "com99999999999abc"}) {
    SCOPED_TRACE(arg);
    Options options;
    std::string error;
    const char* argv[] = {"baseloader", arg};
    EXPECT_FALSE(parseCommandLine(2, const_cast<char**>(argv), options, error));
    EXPECT_EQ(error, std::string("port number too large: ") + arg);
  }
  Options options;
  std::string error;
  // The largest int itself is a valid number. As parsePortArgument also returns it for anything
  // larger, the result alone cannot show that a number was too large.
  const char* fits[] = {"baseloader", "2147483647"};
  EXPECT_TRUE(parseCommandLine(2, const_cast<char**>(fits), options, error)) << error;
}

TEST(CommandLine, OptionsGoBeforeOrAfterThePort) {
  // Options are still read after the first port, even behind the second one, which is ignored.
  const char* argv[] = {"baseloader", "--fast", "5", "--no-wait", "6", "--trace"};
  Options o;
  std::string error;
  ASSERT_TRUE(parseCommandLine(6, const_cast<char**>(argv), o, error));
  EXPECT_EQ(o.port.number, 5) << "further arguments are ignored";
  EXPECT_TRUE(o.fast && o.noWait && o.trace);

  // Only the program name is passed here, so the default port 1 applies.
  Options none;
  ASSERT_TRUE(parseCommandLine(1, const_cast<char**>(argv), none, error));
  EXPECT_EQ(none.port.number, 1);

  const char* bad[] = {"baseloader", "3", "--quick"};
  Options o2;
  EXPECT_FALSE(parseCommandLine(3, const_cast<char**>(bad), o2, error));
  EXPECT_NE(error.find("--quick"), std::string::npos);
}

// --- image assembly ---

class Image : public ScratchFolder {
 protected:
  // No temporary image is left, under the old fixed name or a run's own.
  static void expectNoTemporary() {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      // The name looked for ends in a dot, so the finished image r640_ext.mgr does not match. With
      // position 0, rfind tests just the beginning of the name.
      EXPECT_NE(name.rfind("r640_ext.mgr.", 0), 0u) << name;
    }
  }
  SimulatedPlatform os_;
};

TEST_F(Image, MergedLayout) {
  struct Case {
    const char* name;
    const char* header;  // nullptr: no file
    std::size_t headerSize;
    const char* footer;
    std::size_t footerSize;
    std::string expectedStart;
    std::size_t total;
  };
  // The image is a two-byte length, the header and the footer. The length counts itself and the
  // header, low byte first: a 300-byte header gives 302, or 0x012E, stored as 2E 01. A missing or
  // empty part takes two zero bytes, so the smallest image is 2 + 2 + 2 = 6.
  const Case cases[] = {
      {"both missing", nullptr, 0, nullptr, 0, std::string("\x04\0\0\0\0\0", 6), 6},
      {"both empty", "", 0, "", 0, std::string("\x04\0\0\0\0\0", 6), 6},
      {"10-byte header, no footer", "h", 10, nullptr, 0, std::string("\x0C\0", 2), 14},
      {"300-byte header", "h", 300, "f", 5, std::string("\x2E\x01", 2), 307},
      {"empty footer", "h", 100, "", 0, std::string("\x66\0", 2), 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inputs of the previous case must go first, or a case without a file would find the old
    // one.
    std::filesystem::remove("header.mgr");
    std::filesystem::remove("footer.mgr");
    // The two patterns use different seeds, so a swapped header and footer would show.
    const std::string h = c.header ? pattern(c.headerSize, 1) : "";
    const std::string f = c.footer ? pattern(c.footerSize, 2) : "";
    if (c.header) writeFile("header.mgr", h);
    if (c.footer) writeFile("footer.mgr", f);
    const ImageResult r = assembleImage(os_);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.size, static_cast<int>(c.total));
    const std::string merged = readFile("r640_ext.mgr");
    ASSERT_EQ(merged.size(), c.total);
    EXPECT_EQ(merged.substr(0, 2), c.expectedStart.substr(0, 2));
    // The same rule worked out independently: an empty part is expected as two zero bytes, whether
    // the file was empty or not there.
    const std::string hp = h.empty() ? std::string(2, '\0') : h;
    const std::string fp = f.empty() ? std::string(2, '\0') : f;
    EXPECT_EQ(merged.substr(2), hp + fp);
    expectNoTemporary();
  }
}

TEST_F(Image, SizeLimitIsTheLoadersBuffer) {
  // 2 + 31000 + 998 is exactly the limit of 32000, and one more footer byte exceeds it.
  writeFile("header.mgr", pattern(31000));
  writeFile("footer.mgr", pattern(998));
  ImageResult r = assembleImage(os_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.size, 32000);

  writeFile("footer.mgr", pattern(999));
  r = assembleImage(os_);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("more than 32000 bytes"), std::string::npos) << r.error;
  // The size has to be checked before the old image is replaced, so a failed assembly leaves the
  // previous one in place.
  EXPECT_EQ(readFile("r640_ext.mgr").size(), 32000u) << "the old image stays whole";
}

TEST_F(Image, InputsThatCannotBeReadWholeAreRefused) {
  // A folder of that name is present but cannot be read as a file. It must not be treated like a
  // missing header, which would quietly become two zero bytes.
  std::filesystem::create_directory("header.mgr");
  ImageResult r = assembleImage(os_);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("\"header.mgr\""), std::string::npos) << r.error;
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
}

TEST_F(Image, OutputThatCannotBeReplacedIsAnError) {
  // A folder in the place of the image cannot be replaced by a file. The error must name it, and
  // the temporary file written before that must be removed again.
  std::filesystem::create_directory("r640_ext.mgr");
  ImageResult r = assembleImage(os_);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("\"r640_ext.mgr\""), std::string::npos) << r.error;
  expectNoTemporary();
}

TEST_F(Image, ReplacesAnOldImageAndALeftoverTemporary) {
  // Both old files are far longer than the new 6-byte image, so leftover bytes at the end would
  // show if one were overwritten without being cut.
  writeFile("r640_ext.mgr", std::string(5000, 'o'));
  writeFile(kImageTempFile, std::string(9000, 't'));
  ASSERT_TRUE(assembleImage(os_).ok);
  // The explicit length of 6 is needed, as the string would otherwise end at the first zero byte.
  EXPECT_EQ(readFile("r640_ext.mgr"), std::string("\x04\0\0\0\0\0", 6));
  expectNoTemporary();
}

// A missing, empty or dangling input still becomes two zero bytes, but each
// is named on standard error with the folder it was looked for in.
TEST_F(Image, MissingEmptyOrDanglingInputsAreWarnedOf) {
  const std::string folder = std::filesystem::current_path().string();
  ImageResult r = assembleImage(os_);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"Warning: \"header.mgr\" is missing in " + folder +
                                          "; it becomes two zero bytes of the image.",
                                      "Warning: \"footer.mgr\" is missing in " + folder +
                                          "; it becomes two zero bytes of the image."}));
  writeFile("header.mgr", "");
  // The link exists but its target does not. The warning tells this apart from a file that is not
  // there at all.
  std::filesystem::create_symlink("no-such-file", "footer.mgr");
  r = assembleImage(os_);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.size, 6);
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"Warning: \"header.mgr\" is empty in " + folder +
                                          "; it becomes two zero bytes of the image.",
                                      "Warning: \"footer.mgr\" is a link to nothing in " + folder +
                                          "; it becomes two zero bytes of the image."}));
  writeFile("header.mgr", "h");
  // The link is removed first, because writing through it would create its target instead of an
  // ordinary footer.mgr.
  std::filesystem::remove("footer.mgr");
  writeFile("footer.mgr", "f");
  // A single byte in each file is enough: warnings concern empty or absent inputs, not short ones.
  EXPECT_TRUE(assembleImage(os_).warnings.empty());
}

// Each run writes under a name of its own, and a name in use is never taken.
TEST_F(Image, TemporaryNamesAreUniqueAndCreatedExclusively) {
  std::string first, second;
  // The first file is still open and in place when the second is created, so the second call has
  // to find another name.
  std::FILE* a = createTempImage(os_, first);
  std::FILE* b = createTempImage(os_, second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::fclose(a);
  std::fclose(b);
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_EQ(name.rfind("r640_ext.mgr.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
  }
  // Exclusive creation fails on a name that exists, even though the file is closed by now. Two
  // runs in the same folder therefore cannot write into one temporary file.
  EXPECT_EQ(os_.createNewFile(first), nullptr) << "an existing name is never opened again";
  EXPECT_EQ(errno, EEXIST);
}

// --- the whole run ---

class Run : public ScratchFolder {
 protected:
  // The base class goes first, since it prepares the folder the test works in. After that the
  // device is put on the simulated line.
  void SetUp() override {
    ScratchFolder::SetUp();
    os_.attach(&device_);
  }
  // Runs the program once with the given arguments and returns its exit code. out_ and err_ keep
  // growing from run to run, so a test that runs it twice clears them in between. The cast only
  // fits the usual argv type; most of the arguments are string literals and must not be written
  // to.
  int run(std::vector<const char*> args) {
    args.insert(args.begin(), "baseloader");
    return runLoader(os_, output_, static_cast<int>(args.size()), const_cast<char**>(args.data()));
  }
  // Builds a new device at the same address, so the pointer that the platform got from attach
  // stays good. The requests and blocks recorded so far are gone afterwards.
  void respond(BlockDevice::Responder r) {
    device_.~BlockDevice();
    new (&device_) BlockDevice(std::move(r));
  }

  SimulatedPlatform os_;
  BlockDevice device_;
};

TEST_F(Run, TheExampleLoadLineByLine) {
  // 2 + 100 + 50 bytes make 152, which needs three blocks of 64. They are sent from block 2 down
  // to block 0, the order of the lines below.
  writeFile("header.mgr", pattern(100, 1));
  writeFile("footer.mgr", pattern(50, 2));
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_,
            "152 bytes\n3 blocks\n"
            "Block 2\n/\rWrite code:0, try=0\n"
            "Block 1\n-\rWrite code:0, try=0\n"
            "Block 0\n\\\rWrite code:0, try=0\n"
            "Error code:0\nOk\nDone... Press any key\n");
  EXPECT_EQ(os_.keyWaits, 1);
  EXPECT_FALSE(os_.openDuringKeyWait) << "the port is let go before the key wait";
  EXPECT_EQ(os_.finalPrompts, std::vector<std::string>{"Done... Press any key"});
  // Probed at 115200 and closed, then opened again at 57600 for the load.
  ASSERT_EQ(os_.settingsApplied.size(), 2u);
  EXPECT_EQ(os_.settingsApplied[0].baud, 115200u);
  EXPECT_EQ(os_.settingsApplied[1].baud, 57600u);
  // One close after the probe and one after the load. A count of 1 would mean that the port was
  // still held at one of these points.
  EXPECT_EQ(os_.closes, 2);
  std::string received;
  for (const Bytes& b : device_.blocks) received.append(b.begin(), b.end());
  // Three blocks carry 192 bytes, so the filling after the 152 bytes of the image is left out of
  // the comparison.
  EXPECT_EQ(received.substr(0, 152), readFile("r640_ext.mgr"));
}

TEST_F(Run, TraceShowsFramesWithoutChangingTheConsoleLines) {
  writeFile("header.mgr", pattern(100, 1));
  writeFile("footer.mgr", std::string(2, '\0'));  // as if missing, without its warning
  ASSERT_EQ(run({"--no-wait"}), 0);
  const std::string plain = out_;
  EXPECT_EQ(err_, "");
  // Only out_ needs clearing, as the first run was just shown to write nothing to standard error.
  out_.clear();
  ASSERT_EQ(run({"--no-wait", "--trace"}), 0);
  EXPECT_EQ(out_, plain);

  // Two blocks: a frame out and a reply in for each, in order.
  std::vector<std::string> lines;
  // Cuts the trace at its line ends; text after the last one would not be counted.
  for (std::size_t at = 0, nl; (nl = err_.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(err_.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << err_;
  // The fields in order: length, command, sequence 1, try 0, the two marker bytes 44 00, then
  // block 1 with its low byte first.
  EXPECT_NE(lines[0].find(" > 49 18 01 00 44 00 01 00 "), std::string::npos) << lines[0];
  // Each byte takes three characters, two hex digits and a space, after 13 characters for the
  // stamp and the direction: 13 + 219 = 232.
  EXPECT_EQ(lines[0].size(), 13 + 73 * 3u) << "time stamp, direction and 73 bytes";
  EXPECT_NE(lines[1].find(" < 07 80 01 01 00 00 89"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" > 49 18 02 00 44 00 00 00 "), std::string::npos) << lines[2];
}

// A silent try and a garbled one show in the trace as what the read gathered.
TEST_F(Run, TraceShowsEveryTryOfABlock) {
  // The six-byte image of missing inputs, without their warnings.
  writeFile("header.mgr", std::string(2, '\0'));
  writeFile("footer.mgr", std::string(2, '\0'));
  // Try 0 gets no piece at all, try 1 gets three of the seven reply bytes, and try 2 gets a whole
  // reply. That covers the two failures and the success in one block.
  respond([](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    if (rq.tryNumber == 1) r.pieces.push_back({0x07, 0x80, 0x01});
    if (rq.tryNumber == 2) r.pieces.push_back(BlockDevice::blockReply(rq));
    return r;
  });
  ASSERT_EQ(run({"--no-wait"}), 0);
  const std::string plain = out_;
  out_.clear();
  ASSERT_EQ(run({"--no-wait", "--trace"}), 0);
  EXPECT_EQ(out_, plain);
  EXPECT_NE(out_.find("Write code:0, try=2\n"), std::string::npos) << out_;

  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = err_.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(err_.substr(at, nl - at));
  // Three tries with a line out and a line in for each.
  ASSERT_EQ(lines.size(), 6u) << err_;
  const char* const expected[] = {" > 49 18 01 00 44 00 00 00 ", " < (nothing)",
                                  " > 49 18 01 01 44 00 00 00 ", " < 07 80 01",
                                  " > 49 18 01 02 44 00 00 00 ", " < 07 80 01 00 00 00 88"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    // Neither the stamps nor the frames contain a colon, whereas warnings and notes do, so one
    // colon would give away a foreign line.
    EXPECT_EQ(lines[i].find(':'), std::string::npos) << "nothing but the trace: " << lines[i];
  }
  // A silent try waits ten reads of about a second; the stamps are seconds.milliseconds.
  const double sent = std::stod(lines[0]), gathered = std::stod(lines[1]);
  EXPECT_GT(gathered - sent, 10.0) << lines[0] << "\n" << lines[1];
}

TEST_F(Run, PortErrors) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  const Case cases[] = {
      {{"12"}, "Error of opening COM12, press any key\n\n"},
      {{"256"}, "Error of opening COM256, press any key\n\n"},
      {{"-1"}, "Error of opening COM-1, press any key\n\n"},
      {{"/dev/ttyUSB7"}, "Error of opening /dev/ttyUSB7, press any key\n\n"},
  };
  for (const Case& c : cases) {
    out_.clear();
    // Without this the image of the previous case would still be there, and the check below would
    // prove nothing.
    std::filesystem::remove("r640_ext.mgr");
    EXPECT_EQ(run(c.args), 1) << c.message;
    EXPECT_EQ(out_, std::string("6 bytes\n") + c.message);
    EXPECT_TRUE(std::filesystem::exists("r640_ext.mgr")) << "the image is built before the port";
  }
  // No frame may reach the device when the port does not open.
  EXPECT_TRUE(device_.requests.empty());
}

// Every port error has its reason line, naming the port, also for numbers
// that name no port; the port error line is whole for a long path.
TEST_F(Run, PortErrorsSayWhy) {
  // 2 + 10 + 10 gives the 22 bytes expected below. With both inputs present no warning about them
  // gets into err_.
  writeFile("header.mgr", pattern(10));
  writeFile("footer.mgr", pattern(10));
  const std::string longPath = "/dev/" + std::string(600, 'x');
  struct Case {
    std::vector<const char*> args;
    std::string shown;
    std::string err;
  };
  // Two reasons are told apart: 12 and 250 are possible ports that are not there, while 256 and -3
  // are no port numbers here at all. A note on how the argument was read comes before the reason.
  const Case cases[] = {
      {{"12"}, "COM12", "COM12 does not exist\n"},
      {{"256"}, "COM256", "COM256 names no serial port here.\n"},
      {{"-3"}, "COM-3", "COM-3 names no serial port here.\n"},
      {{""}, "COM0", "Note: an empty port argument is read as COM0.\nCOM0 does not exist\n"},
      {{"250abc"},
       "COM250",
       "Note: \"250abc\" is read as COM250 (the number it begins with).\nCOM250 does not exist\n"},
      {{longPath.c_str()}, longPath, longPath + " does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    out_.clear();
    err_.clear();
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(out_, "22 bytes\nError of opening " + c.shown + ", press any key\n\n");
    EXPECT_EQ(err_, c.err);
  }
  out_.clear();
  err_.clear();
  // The port opens but refuses its settings, which needs a reason of its own. The switch stays on,
  // so this has to be the last part of the test.
  os_.failSetSettings = true;
  EXPECT_EQ(run({"1"}), 1);
  EXPECT_EQ(err_, "COM1 opened but would not take the line settings (57600 baud, 8N1).\n");
}

// Bad usage touches nothing: no image is written and no port opened.
// The error is one line, and the next says where the usage is.
TEST_F(Run, DashArgumentsAreBadUsage) {
  for (const char* arg : {"-v", "-fast", "-x", "-"}) {
    SCOPED_TRACE(arg);
    out_.clear();
    err_.clear();
    EXPECT_EQ(run({arg}), kExitUsage);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_,
              std::string("baseloader: unknown option: ") + arg + "\nTry 'baseloader --help'.\n");
    EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
    // The arguments are checked before anything else happens, so a mistyped option can neither
    // replace an image nor disturb a device.
    EXPECT_TRUE(os_.opened.empty());
  }
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_EQ(out_.rfind("Usage: baseloader", 0), 0u) << out_;
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  out_.clear();
  err_.clear();
  EXPECT_EQ(run({"--report"}), kExitUsage);
  EXPECT_EQ(err_, "baseloader: --report needs a file name\nTry 'baseloader --help'.\n");
  EXPECT_EQ(out_, "");
}

TEST_F(Run, PortGoneBetweenProbeAndLoad) {
  os_.devices = {"COM3"};
  // The probe uses up the single open allowed, so the second open, the one for the load, fails.
  os_.opensAllowed = 1;
  EXPECT_EQ(run({"3", "--no-wait"}), 1);
  EXPECT_EQ(out_, "6 bytes\nError of opening COM3, press any key\n\n");
  // One entry, from the probe: an open that fails is not recorded.
  EXPECT_EQ(os_.opened, std::vector<std::string>{"COM3"});
}

TEST_F(Run, ExitCodesFollowTheOutcome) {
  struct Case {
    const char* name;
    BlockDevice::Responder respond;
    int exit;
    const char* tail;
  };
  // An empty responder leaves the device with its normal accepting replies. A refusal by the
  // device gives exit code 3, whatever its acknowledgement, while a reply that is absent or
  // unusable gives 2.
  const Case cases[] = {
      {"accepted", {}, 0, "Error code:0\nOk\nDone... Press any key\n"},
      {"refused",
       [](const BlockDevice::Request& rq) {
         BlockDevice::Reply r;
         r.pieces.push_back(BlockDevice::blockReply(rq, 2));
         return r;
       },
       3, "Error code:0\nInvalid data\nDone... Press any key\n"},
      {"refused with an unknown code",
       [](const BlockDevice::Request& rq) {
         BlockDevice::Reply r;
         r.pieces.push_back(BlockDevice::blockReply(rq, 4));
         return r;
       },
       3, "Error code:0\nUnknown Ack\nDone... Press any key\n"},
      {"silent", [](const BlockDevice::Request&) { return BlockDevice::Reply{}; }, 2,
       "Write code:2, try=100\nError code:4\nDone... Press any key\n"},
      {"wrong code",
       [](const BlockDevice::Request& rq) {
         BlockDevice::Reply r;
         // blockReply is given the code 0x81 in place of the 0x80 seen in good replies, so the
         // reply is complete and merely has the wrong code.
         r.pieces.push_back(BlockDevice::blockReply(rq, 0, 0x81));
         return r;
       },
       2, "Error code:4\nDone... Press any key\n"},
      {"short reply",
       [](const BlockDevice::Request&) {
         BlockDevice::Reply r;
         r.pieces.push_back({0x03, 0x80, 0x83});
         return r;
       },
       2, "Error code:4\nDone... Press any key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case, so that nothing recorded for one is carried into the next.
    respond(c.respond);
    out_.clear();
    EXPECT_EQ(run({"--fast"}), c.exit);
    // Just the end of the output is compared, because the lines before it are the same block lines
    // in the various cases.
    EXPECT_EQ(out_.substr(out_.size() - std::string(c.tail).size()), c.tail);
  }
}

// Without --fast each mis-summed reply is still ended by the empty read
// after it: 100 tries of about 1.1 s, on simulated time here.
TEST_F(Run, EveryReplyMisSummedInTheDefaultMode) {
  respond([](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    r.pieces.push_back(BlockDevice::blockReply(rq));
    // One added to the last byte spoils the checksum and nothing else. The reply still has its
    // full length, so the failure is not a matter of missing bytes.
    ++r.pieces[0].back();
    return r;
  });
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(out_,
            "6 bytes\n1 blocks\nBlock 0\n/\rWrite code:1, try=100\nError code:4\n"
            "Done... Press any key\n");
  EXPECT_EQ(device_.requests.size(), 100u);
  // The expected 108 s pass on the simulated clock, and the tolerance of 3 s leaves room for small
  // changes in the timing of a try.
  EXPECT_NEAR(static_cast<double>(os_.nowUs()) / 1e6, 100 * 1.08, 3.0);
  EXPECT_FALSE(os_.isOpen());
}

TEST_F(Run, ImageProblemExitsFourAndTouchesNoPort) {
  // With the length and the two zero bytes for the missing footer this makes 32004, over the limit
  // of 32000.
  writeFile("header.mgr", pattern(32000));
  EXPECT_EQ(run({"--no-wait"}), 4);
  // No size line comes before this, as there is no image to give a size for.
  EXPECT_EQ(out_, "Done... Press any key\n");
  EXPECT_TRUE(os_.opened.empty());
}

TEST_F(Run, UsageErrorTouchesNothing) {
  EXPECT_EQ(run({"--bogus", "3"}), 64);
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os_.opened.empty());
  EXPECT_EQ(out_, "");
}

TEST_F(Run, HelpVersionAndList) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(out_.find("Usage: baseloader"), std::string::npos);
  out_.clear();
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out_.rfind("baseloader ", 0), 0u);
  const std::string version = out_;
  out_.clear();
  EXPECT_EQ(run({"-V"}), 0);
  // Compared with the output of the long form, so the test does not have to know the version.
  EXPECT_EQ(out_, version);
  out_.clear();
  os_.ports = {named("/dev/ttyS0"), named("/dev/ttyUSB0")};
  EXPECT_EQ(run({"--list"}), 0);
  EXPECT_EQ(out_, "/dev/ttyS0\n/dev/ttyUSB0\n");
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  out_.clear();
  // The two options may come in either order; the reverse is used further down.
  EXPECT_EQ(run({"--json", "--list"}), 0);
  EXPECT_EQ(out_.rfind("[\n  {\n    \"name\": \"/dev/ttyS0\",", 0), 0u) << out_;
  EXPECT_NE(out_.find("\"name\": \"/dev/ttyUSB0\""), std::string::npos) << out_;
  out_.clear();
  os_.ports.clear();
  EXPECT_EQ(run({"--list"}), 0);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "No serial ports found.\n");
  err_.clear();
  EXPECT_EQ(run({"--list", "--json"}), 0);
  // An empty list is still valid JSON, and the message for people is left out, so a program
  // reading the output needs no special case.
  EXPECT_EQ(out_, "[]\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(run({"--json"}), 64) << "--json alone";
}

// usb: and auto name a port through the port list; the load then runs on it
// under its own name.
TEST_F(Run, UsbAndAutoPortsResolveThroughThePortList) {
  // Inputs present, so standard error holds only what the resolution says.
  writeFile("header.mgr", std::string(2, '\0'));
  writeFile("footer.mgr", std::string(2, '\0'));
  os_.ports = {named("/dev/ttyS0"), usbNamed("/dev/ttyUSB0", "A1"), usbNamed("/dev/ttyUSB1", "B2")};
  // ports is what the list shows and devices is what can be opened. Both must be filled for a
  // listed port to take a load.
  os_.devices = {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"};
  // The serial number is typed in lower case here and still matches B2.
  EXPECT_EQ(run({"--no-wait", "--fast", "usb:0403:6001:b2"}), 0) << err_;
  // Two opens, one for the probe and one for the load, both on the port that the argument was
  // resolved to.
  EXPECT_EQ(os_.opened, (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB1"}));
  EXPECT_EQ(err_, "");

  struct Case {
    const char* argument;
    const char* reason;
  };
  const Case cases[] = {
      {"usb:0403:6001",
       "usb:0403:6001 matches more than one port: /dev/ttyUSB0 (usb:0403:6001:A1), "
       "/dev/ttyUSB1 (usb:0403:6001:B2); name one with usb:VVVV:PPPP:SERIAL\n"},
      {"usb:0403:6001:C3",
       "usb:0403:6001:C3: no USB serial port matches; present: "
       "/dev/ttyUSB0 (usb:0403:6001:A1), /dev/ttyUSB1 (usb:0403:6001:B2)\n"},
      {"auto",
       "auto: more than one USB serial port: /dev/ttyUSB0 (usb:0403:6001:A1), "
       "/dev/ttyUSB1 (usb:0403:6001:B2); name one with usb:VVVV:PPPP:SERIAL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    os_.opened.clear();
    out_.clear();
    err_.clear();
    EXPECT_EQ(run({"--no-wait", c.argument}), 1);
    // The console line repeats the argument as typed, since no single port was found that could be
    // named instead.
    EXPECT_EQ(out_, "6 bytes\nError of opening " + std::string(c.argument) + ", press any key\n\n");
    EXPECT_EQ(err_, c.reason);
    EXPECT_TRUE(os_.opened.empty());
  }

  // With one USB port left auto has a clear choice; the plain serial port does not count against
  // it.
  os_.ports = {named("/dev/ttyS0"), usbNamed("/dev/ttyUSB1", "B2")};
  os_.opened.clear();
  err_.clear();
  EXPECT_EQ(run({"--no-wait", "--fast", "auto"}), 0) << err_;
  EXPECT_EQ(os_.opened.front(), "/dev/ttyUSB1");

  // A malformed usb: form is bad usage: nothing written or opened.
  std::filesystem::remove("r640_ext.mgr");
  os_.opened.clear();
  EXPECT_EQ(run({"usb:0403"}), 64);
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os_.opened.empty());
}

// loc: names the port by the USB socket it is plugged in, whatever adapter
// sits there; the record keeps the argument and the device it became.
TEST_F(Run, LocationPortResolvesThroughThePortList) {
  writeFile("header.mgr", std::string(2, '\0'));
  writeFile("footer.mgr", std::string(2, '\0'));
  platform::PortInfo a = usbNamed("/dev/ttyUSB0", "A1");
  a.location = "1-2:1.0";
  platform::PortInfo b = usbNamed("/dev/ttyUSB1", "B2");
  b.location = "1-3:1.0";
  os_.ports = {named("/dev/ttyS0"), a, b};
  os_.devices = {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"};
  // The location contains a colon itself, so everything after the "loc:" prefix has to be taken as
  // one value.
  EXPECT_EQ(run({"--no-wait", "--fast", "--report", "r.jsonl", "loc:1-3:1.0"}), 0) << err_;
  EXPECT_EQ(os_.opened, (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB1"}));
  EXPECT_EQ(err_, "");
  // One run writes one record, so the whole file can be parsed as a single JSON value.
  const nlohmann::json record = nlohmann::json::parse(readFile("r.jsonl"));
  EXPECT_EQ(record["port"], "loc:1-3:1.0");
  EXPECT_EQ(record["device"], "/dev/ttyUSB1");

  os_.opened.clear();
  out_.clear();
  EXPECT_EQ(run({"--no-wait", "loc:1-4:1.0"}), 1);
  EXPECT_EQ(out_, "6 bytes\nError of opening loc:1-4:1.0, press any key\n\n");
  // The ports are listed by location here, not by serial number, so the user can copy the form
  // that was asked for.
  EXPECT_EQ(err_,
            "loc:1-4:1.0: no USB serial port matches; present: /dev/ttyUSB0 (loc:1-2:1.0), "
            "/dev/ttyUSB1 (loc:1-3:1.0)\n");
  EXPECT_TRUE(os_.opened.empty());

  std::filesystem::remove("r640_ext.mgr");
  err_.clear();
  // The prefix without a location is bad usage and is refused before the image is built, unlike a
  // location that merely matches nothing.
  EXPECT_EQ(run({"loc:"}), 64);
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os_.opened.empty());
}

// --sign-key: each record is signed with the key, checked here with its
// public half; a key that others may read, or none given with no report,
// sends nothing.
TEST_F(Run, SignKeySignsEveryRecordAndAKeyOthersMayReadSendsNothing) {
  writeFile("header.mgr", std::string(2, '\0'));
  writeFile("footer.mgr", std::string(2, '\0'));
  os_.devices = {"/dev/ttyS0"};
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* secret = BIO_new(BIO_s_mem());
  BIO* open = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(secret, made, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(open, made);
  char* data = nullptr;
  long length = BIO_get_mem_data(secret, &data);
  writeFile("key.pem", std::string(data, static_cast<std::size_t>(length)));
  length = BIO_get_mem_data(open, &data);
  const std::string publicPem(data, static_cast<std::size_t>(length));
  BIO_free(secret);
  BIO_free(open);
  EVP_PKEY_free(made);

  std::filesystem::permissions(
      "key.pem", std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  EXPECT_EQ(run({"--no-wait", "--report", "r.jsonl", "--sign-key", "key.pem", "/dev/ttyS0"}), 73);
  EXPECT_NE(err_.find("cannot sign with the key \"key.pem\": it may be read by others"),
            std::string::npos)
      << err_;
  EXPECT_TRUE(os_.opened.empty());
  EXPECT_FALSE(std::filesystem::exists("r.jsonl"));

  std::filesystem::permissions("key.pem", std::filesystem::perms::owner_read);
  err_.clear();
  EXPECT_EQ(run({"--no-wait", "--sign-key", "key.pem", "/dev/ttyS0"}), 73);
  EXPECT_NE(err_.find("--sign-key signs the records of --report FILE"), std::string::npos) << err_;
  EXPECT_TRUE(os_.opened.empty());

  err_.clear();
  for (int run_ = 0; run_ < 2; ++run_)
    EXPECT_EQ(
        run({"--no-wait", "--fast", "--report", "r.jsonl", "--sign-key", "key.pem", "/dev/ttyS0"}),
        0)
        << err_;
  std::string error;
  const auto key = platform::crypto::publicKey(publicPem, error);
  ASSERT_TRUE(key) << error;
  std::istringstream lines(readFile("r.jsonl"));
  std::string before;
  int count = 0;
  for (std::string line; std::getline(lines, line); before = line, ++count) {
    const chain::Tail tail = chain::tailOf(line);
    EXPECT_TRUE(tail.hasPrev && tail.hasSig) << line;
    EXPECT_EQ(tail.prev, chain::lineHash(before));
    EXPECT_TRUE(chain::signatureHolds(tail, *key)) << line;
    std::string changed = line;
    changed[changed.find(R"("result":")") + 10] = 'X';
    EXPECT_FALSE(chain::signatureHolds(chain::tailOf(changed), *key)) << changed;
  }
  EXPECT_EQ(count, 2);
}

// A port that the kernel also uses as its console: marked in the list, and
// a load on it goes ahead with one warning line.
TEST_F(Run, SystemConsolePortIsMarkedAndWarnedOf) {
  writeFile("header.mgr", pattern(10));
  writeFile("footer.mgr", pattern(10));
  platform::PortInfo console;
  console.name = "COM1";
  console.console = true;
  platform::PortInfo other;
  other.name = "COM2";
  os_.ports = {console, other};
  // The platform holds this in two places, the flag in the port list and systemConsoles, and the
  // test sets both.
  os_.systemConsoles = {"COM1"};
  EXPECT_EQ(run({"--list"}), 0);
  EXPECT_EQ(out_, "COM1  console\nCOM2\n");
  out_.clear();
  EXPECT_EQ(run({"--no-wait", "COM1"}), 0);
  EXPECT_NE(out_.find("Ok\n"), std::string::npos) << out_;
  EXPECT_EQ(err_,
            "Warning: COM1 is the system console: kernel messages (and a login, if one runs "
            "there) share the line with the load.\n");
}

TEST_F(Run, FinalWait) {
  EXPECT_EQ(run({"--no-wait"}), 0);
  EXPECT_EQ(os_.keyWaits, 0);
  // With no console there is no key to wait for. The attempt is counted, but the run still ends
  // with the result of the load.
  os_.keyResult = platform::KeyWait::NoConsole;
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(os_.keyWaits, 1);
}

// The message names the first block not yet accepted. Each block takes
// about 1.09 s: block 2 (the third sent) starts at about 2.17 s, its reply
// is in at about 2.24 s, and the empty read after it lasts to about 3.26 s.
TEST_F(Run, InterruptDuringTheTransfer) {
  struct Case {
    std::uint64_t atUs;
    const char* tail;
  };
  // The image is 2 + 300 + 2 = 304 bytes, so blocks 4 to 0 are sent and block 2 is the third. At
  // 2.19 s its reply is still out, so block 2 is named; at 2.5 s it has been accepted and the next
  // one, block 1, is named.
  const Case cases[] = {
      {2'190'000, "Block 2\nLoad interrupted at block 2\n"},  // before its request
      {2'500'000, "Block 2\n\\\rWrite code:0, try=0\nLoad interrupted at block 1\n"},  // after
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atUs);
    writeFile("header.mgr", pattern(300));
    writeFile("footer.mgr", pattern(2));
    out_.clear();
    // A new platform starts its clock and its counters from zero again, and both cases rely on
    // times counted from the start. The device then has to be attached anew.
    os_ = SimulatedPlatform();
    os_.attach(&device_);
    os_.interruptSignal = SIGINT;
    os_.interruptAtUs = c.atUs;
    // 128 plus the signal number, 2 for SIGINT.
    EXPECT_EQ(run({}), 130);
    ASSERT_GE(out_.size(), std::strlen(c.tail));
    EXPECT_EQ(out_.substr(out_.size() - std::strlen(c.tail)), c.tail) << out_;
    EXPECT_NE(out_.find("Block 3\n"), std::string::npos);
    // Block 1 must not be started. The message about the interruption does not match here, as it
    // writes "block" in lower case.
    EXPECT_EQ(out_.find("Block 1\n"), std::string::npos);
    EXPECT_FALSE(os_.isOpen());
    EXPECT_EQ(os_.keyWaits, 0);
    EXPECT_TRUE(os_.interruptsCaught);
  }
}

// Interrupted after the last block's reply was accepted: the load is whole
// and says so; only the wait for the key is cut short.
TEST_F(Run, InterruptAfterTheLastBlockWasAccepted) {
  writeFile("header.mgr", pattern(10));
  writeFile("footer.mgr", pattern(10));
  os_.interruptSignal = SIGINT;
  os_.interruptAtUs = 500'000;  // in the empty read after block 0's reply
  // The exit code reports the signal even though the load succeeded, so a script has to read the
  // output to learn that the image arrived.
  EXPECT_EQ(run({}), 130);
  EXPECT_EQ(out_,
            "22 bytes\n1 blocks\nBlock 0\n/\rWrite code:0, try=0\nError code:0\nOk\n"
            "Done... Press any key\nInterrupted while waiting for a key\n");
}

// A line that sends back what it is sent (a loopback plug): the reply is the
// request itself, and the reason says so.
TEST_F(Run, EchoedRequestIsNamed) {
  writeFile("header.mgr", pattern(10));
  writeFile("footer.mgr", pattern(10));
  respond([](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    // Sends back the very frame received, at once, as a looped line would. It has a valid form and
    // checksum, so only comparing it with the request reveals the echo.
    r.pieces.push_back(rq.frame);
    r.delayUs = 0;
    return r;
  });
  EXPECT_EQ(run({"--no-wait"}), kExitTransferFailed);
  EXPECT_EQ(err_,
            "The reply to block 0 was the request itself: the line echoes what is sent (a "
            "loopback plug, or a half-duplex adapter?).\n");
}

// The image cannot be opened at load time (gone between its assembly and the
// load): the acknowledgement text as always, and a reason line.
TEST_F(Run, ImageGoneAtLoadTimeSaysWhy) {
  writeFile("header.mgr", pattern(10));
  writeFile("footer.mgr", pattern(10));
  // The hook runs when the port is opened. The image has been assembled by then and is removed
  // before the load gets to read it.
  os_.onOpen = [](const std::string&) { std::filesystem::remove("r640_ext.mgr"); };
  EXPECT_EQ(run({"--no-wait"}), kExitImageProblem);
  EXPECT_EQ(out_, "22 bytes\nFile r640_ext.bin not found\nDone... Press any key\n");
  EXPECT_EQ(err_,
            "Cannot open \"r640_ext.mgr\" for the load: No such file or directory; nothing was "
            "sent.\n");
}

// A signal that comes while the port is being opened (its lock looked at, a
// slow driver) ends the run as interrupted, not as a port that would not open.
TEST_F(Run, InterruptWhileThePortOpensIsAnInterruption) {
  // With no open allowed the probe itself fails; with one, the probe succeeds and the open for the
  // load fails. Both places must look at the signal before they report a port error.
  for (const int opens : {0, 1}) {
    SCOPED_TRACE(opens == 0 ? "at the probe" : "at the load's open");
    os_ = SimulatedPlatform();
    os_.attach(&device_);
    os_.opensAllowed = opens;
    os_.interruptSignal = SIGTERM;
    // The signal is due from the start, so it has arrived by the time an open fails.
    os_.interruptAtUs = 0;
    out_.clear();
    err_.clear();
    EXPECT_EQ(run({}), 128 + SIGTERM);
    EXPECT_EQ(out_.find("Error of opening"), std::string::npos) << out_;
    EXPECT_EQ(os_.keyWaits, 0);
  }
}

TEST_F(Run, InterruptDuringTheFinalWait) {
  // The key would come at 100 s and the signal at 60 s. The load is done long before either, so
  // the signal falls into the wait for the key.
  os_.keyAtUs = 100'000'000;
  os_.interruptSignal = SIGTERM;
  os_.interruptAtUs = 60'000'000;
  // 128 + 15, the number of SIGTERM.
  EXPECT_EQ(run({}), 143);
  // The two last lines are 22 and 36 characters long with their line ends, 58 together.
  EXPECT_EQ(out_.substr(out_.size() - 58),
            "Done... Press any key\nInterrupted while waiting for a key\n");
  EXPECT_EQ(os_.keyWaits, 1);
}

}  // namespace
