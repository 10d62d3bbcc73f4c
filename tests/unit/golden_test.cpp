// The console contract, byte for byte: for each scenario, standard output,
// standard error and the exit code of a whole run on simulated time. Each run
// is a child process of its own whose descriptors 1 and 2 go to files, so
// nothing of one run (nor of the test program) can reach the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_station.h"

using platform::BlockDevice;
using platform::SimulatedPlatform;
using platform::SimulatedStation;

namespace {

// What a child run leaves behind for the parent to compare. An `exit` of -1 means no status was
// collected, because the folder, the fork or the wait failed; no expected exit code is negative,
// so such a run cannot pass as a real result.
struct Outcome {
  std::string out;
  std::string err;
  int exit = -1;
};

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so a child
// that stopped before creating its output files shows up through its exit code, not here.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes n repeatable bytes, each 7 above the one before, modulo 256. Seed 1 gives 1, 8, 15 and so
// on, seed 2 gives 2, 9, 16, so header and footer contents differ. As 7 is odd, the sequence
// repeats only after 256 bytes.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

// The stream is a temporary, closed at the end of the statement, so the content is on file before
// the run that reads it starts. The explicit size keeps zero bytes in the content.
void writeFile(const std::string& name, const std::string& content) {
  std::ofstream(name, std::ios::binary).write(content.data(), static_cast<long>(content.size()));
}

// The folder's name differs from run to run; it is shown as <folder>.
std::string withoutFolder(std::string text, const std::string& folder) {
  // The search restarts from the beginning after each replacement. It ends because the replacement
  // text does not contain the path; an empty `folder` would match forever, so callers must pass a
  // real path.
  for (std::size_t at; (at = text.find(folder)) != std::string::npos;)
    text.replace(at, folder.size(), "<folder>");
  return text;
}

// Runs `body` (which returns the exit code) in a child, in a fresh folder
// holding `header` and `footer` (nullptr: no file).
Outcome inChild(const std::string* header, const std::string* footer,
                const std::function<int()>& body) {
  char dir[] = "/tmp/baseloader-golden-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string folder = dir;
  // The captures lie beside the folder, not in it, so the run finds just its input files there.
  const std::string outPath = folder + ".out", errPath = folder + ".err";
  // Empties the stdio buffers before the fork. Otherwise the child would inherit a copy of pending
  // test-program output and flush it into its own capture.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 200 marks a child whose setup failed; no scenario expects it, so the test fails
    // instead of comparing a run that never began. The chdir must come before the input files are
    // written, since their names are relative.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir) != 0) _exit(200);
    if (header != nullptr) writeFile("header.mgr", *header);
    if (footer != nullptr) writeFile("footer.mgr", *footer);
    const int code = body();
    // `_exit` does not flush stdio, so buffered output has to be written out first or it would be
    // missing from the capture. `_exit` is still needed: a plain exit would run the exit handlers
    // and static destructors inherited from the test program.
    std::fflush(nullptr);
    _exit(code);
  }
  Outcome r;
  int status = 0;
  // A child killed by a signal gets 1000 plus the signal number, so a crash by signal 11 reads
  // 1011. That lies above the 0 to 255 range of real exit codes and differs from 130 or 143, which
  // the loader returns by itself when interrupted.
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  r.out = withoutFolder(slurp(outPath), folder);
  r.err = withoutFolder(slurp(errPath), folder);
  std::filesystem::remove_all(folder);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

// Puts the program name in front, as argv[0], so callers list just the arguments. `args` is a copy
// held here, which keeps the pointer array alive for the whole call.
int runArgs(platform::Platform& os, std::vector<const char*> args) {
  args.insert(args.begin(), "baseloader");
  return runLoader(os, static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

// Builds a reply in one piece with the given acknowledgement. In these scenarios 0 accepts the
// block and 2 is reported as "Invalid data".
BlockDevice::Reply answerWith(const BlockDevice::Request& rq, std::uint8_t ack) {
  BlockDevice::Reply r;
  r.pieces.push_back(BlockDevice::blockReply(rq, ack));
  return r;
}

// --- single port ---

struct SingleCase {
  const char* name;
  std::vector<const char*> args;
  const std::string* header;  // nullptr: no file
  const std::string* footer;
  BlockDevice::Responder respond;                 // empty: a sound device
  std::function<void(SimulatedPlatform&)> setUp;  // may be empty
  const char* out;
  const char* err;
  int exit;
};

// Blocks go out from the highest number down to 0, so in a three-block load block 2 is accepted
// first and the refusal comes in the middle.
BlockDevice::Reply refuseBlock1(const BlockDevice::Request& rq) {
  return answerWith(rq, rq.block == 1 ? 2 : 0);
}

// A reply without pieces: nothing comes back, which the loader reports as write code 2 once its
// tries run out.
BlockDevice::Reply silent(const BlockDevice::Request& /*rq*/) { return {}; }

// Adds one to the last byte of a good reply, its checksum. The length stays right and the sum is
// wrong even if the byte wraps from 255 to 0, so the loader sees bytes but no valid reply: write
// code 1 instead of 2.
BlockDevice::Reply misSummed(const BlockDevice::Request& rq) {
  BlockDevice::Reply r = answerWith(rq, 0);
  ++r.pieces[0].back();
  return r;
}

// Accepts blocks other than 1 and drops the line at block 1. The expected text shows try=0 there:
// a hang-up ends the load at once, unlike silence, which uses up 100 tries.
BlockDevice::Reply hangUpAtBlock1(const BlockDevice::Request& rq) {
  BlockDevice::Reply r;
  if (rq.block == 1) {
    r.hangUp = true;
    r.delayUs = 0;
  } else {
    r.pieces.push_back(BlockDevice::blockReply(rq));
  }
  return r;
}

// Walks through three outcomes: try 0 gets nothing, try 1 gets three bytes of an incomplete reply,
// and try 2 onward gets a valid one. A load against it therefore ends with try=2.
BlockDevice::Reply secondTry(const BlockDevice::Request& rq) {
  BlockDevice::Reply r;
  if (rq.tryNumber == 1) r.pieces.push_back({0x07, 0x80, 0x01});
  if (rq.tryNumber >= 2) r.pieces.push_back(BlockDevice::blockReply(rq));
  return r;
}

const std::string kHeader = pattern(100, 1), kFooter = pattern(50, 2);
// Built by count because a literal "\0\0" would be taken as a C string and end up empty. It has
// the same content that a missing input file stands for in the image.
const std::string kTwoZeros(2, '\0');
// With the footer's 50 bytes and the image's two extra bytes this comes to 32052, above the limit
// of 32000.
const std::string kTooLarge = pattern(32000, 3);

// The image is 100 + 50 + 2 = 152 bytes, sent as blocks 2, 1 and 0. Three rows share this text,
// which pins that neither --no-wait nor --fast changes what is printed.
const char kLoadedOut[] =
    "152 bytes\n3 blocks\n"
    "Block 2\n/\rWrite code:0, try=0\n"
    "Block 1\n-\rWrite code:0, try=0\n"
    "Block 0\n\\\rWrite code:0, try=0\n"
    "Error code:0\nOk\nDone... Press any key\n";

// Expected exit codes follow the ending: 0 loaded, 1 port not opened, 2 transfer failed, 3
// refused, 4 image too large, 64 bad usage, and 128 plus the signal number when interrupted (130
// for SIGINT, 143 for SIGTERM).
const SingleCase kSingle[] = {
    {"loaded", {}, &kHeader, &kFooter, {}, {}, kLoadedOut, "", 0},
    {"loaded --no-wait", {"--no-wait"}, &kHeader, &kFooter, {}, {}, kLoadedOut, "", 0},
    {"loaded --fast", {"--fast", "--no-wait"}, &kHeader, &kFooter, {}, {}, kLoadedOut, "", 0},
    {"refused",
     {"--no-wait"},
     &kHeader,
     &kFooter,
     refuseBlock1,
     {},
     "152 bytes\n3 blocks\n"
     "Block 2\n/\rWrite code:0, try=0\n"
     "Block 1\n-\rWrite code:0, try=0\n"
     "Error code:0\nInvalid data\nDone... Press any key\n",
     "The device refused block 1.\n",
     3},
    {"silent device",
     {"--no-wait"},
     &kTwoZeros,
     &kTwoZeros,
     silent,
     {},
     "6 bytes\n1 blocks\nBlock 0\n/\rWrite code:2, try=100\nError code:4\nDone... Press any key\n",
     "The device did not answer block 0 in 100 tries; nothing came back.\n",
     2},
    {"bytes but never a valid reply",
     {"--fast", "--no-wait"},
     &kTwoZeros,
     &kTwoZeros,
     misSummed,
     {},
     "6 bytes\n1 blocks\nBlock 0\n/\rWrite code:1, try=100\nError code:4\nDone... Press any key\n",
     "No valid reply to block 0 in 100 tries: the bytes that came back had a wrong length or "
     "checksum.\n",
     2},
    {"a hung-up line",
     {"--no-wait"},
     &kHeader,
     &kFooter,
     hangUpAtBlock1,
     {},
     "152 bytes\n3 blocks\n"
     "Block 2\n/\rWrite code:0, try=0\n"
     "Block 1\n-\rWrite code:2, try=0\n"
     "Error code:4\nDone... Press any key\n",
     "The serial line hung up during block 1 (was the device unplugged?).\n",
     2},
    {"a port that does not exist",
     {"12"},
     &kHeader,
     &kFooter,
     {},
     {},
     "152 bytes\nError of opening COM12, press any key\n\n",
     "COM12 does not exist\n",
     1},
    {"a port in use",
     {"--no-wait", "1"},
     &kHeader,
     &kFooter,
     {},
     [](SimulatedPlatform& os) { os.openDevice("COM1"); },
     "152 bytes\nError of opening COM1, press any key\n\n",
     "COM1 is in use by another program\n",
     1},
    {"a port argument read as a number",
     {"--no-wait", "3x"},
     &kHeader,
     &kFooter,
     {},
     {},
     "152 bytes\nError of opening COM3, press any key\n\n",
     "Note: \"3x\" is read as COM3 (the number it begins with).\nCOM3 does not exist\n",
     1},
    {"missing inputs",
     {"--no-wait"},
     nullptr,
     nullptr,
     {},
     {},
     "6 bytes\n1 blocks\nBlock 0\n/\rWrite code:0, try=0\nError code:0\nOk\nDone... Press any "
     "key\n",
     "Warning: \"header.mgr\" is missing in <folder>; it becomes two zero bytes of the image.\n"
     "Warning: \"footer.mgr\" is missing in <folder>; it becomes two zero bytes of the image.\n",
     0},
    {"an image too large",
     {"--no-wait"},
     &kTooLarge,
     &kFooter,
     {},
     {},
     "Done... Press any key\n",
     "The merged image would be more than 32000 bytes (\"header.mgr\" 32000 bytes, \"footer.mgr\" "
     "50 bytes); nothing was sent\n",
     4},
    {"Ctrl-C mid-load",
     {},
     &kHeader,
     &kFooter,
     {},
     [](SimulatedPlatform& os) {
       // At 1.5 simulated seconds blocks 2 and 1 are done and block 0 is not yet announced, as the
       // expected text shows. A change in the loader's pacing can move the signal to another
       // block.
       os.interruptSignal = SIGINT;
       os.interruptAtUs = 1'500'000;
     },
     "152 bytes\n3 blocks\n"
     "Block 2\n/\rWrite code:0, try=0\n"
     "Block 1\n-\rWrite code:0, try=0\n"
     "Load interrupted at block 0\n",
     "",
     130},
    {"SIGTERM in the final wait",
     {},
     &kHeader,
     &kFooter,
     {},
     [](SimulatedPlatform& os) {
       // The key would come at 100 s, after the signal at 60 s, so the signal is what ends the
       // wait. The row leaves out --no-wait, without which there is a wait to interrupt.
       os.keyAtUs = 100'000'000;
       os.interruptSignal = SIGTERM;
       os.interruptAtUs = 60'000'000;
     },
     "152 bytes\n3 blocks\n"
     "Block 2\n/\rWrite code:0, try=0\n"
     "Block 1\n-\rWrite code:0, try=0\n"
     "Block 0\n\\\rWrite code:0, try=0\n"
     "Error code:0\nOk\nDone... Press any key\nInterrupted while waiting for a key\n",
     "",
     143},
    {"--trace",
     {"--trace", "--no-wait"},
     &kTwoZeros,
     &kTwoZeros,
     secondTry,
     {},
     "6 bytes\n1 blocks\nBlock 0\n/\rWrite code:0, try=2\nError code:0\nOk\nDone... Press any "
     "key\n",
     "",
     0},
    {"bad usage",
     {"--bogus"},
     &kHeader,
     &kFooter,
     {},
     {},
     "",
     "baseloader: unknown option: --bogus\nTry 'baseloader --help'.\n",
     64},
};

class Golden : public ::testing::Test {};

TEST_F(Golden, SinglePortRuns) {
  for (const SingleCase& c : kSingle) {
    SCOPED_TRACE(c.name);
    // The platform and device are built inside the child, so their state ends with it and just the
    // captured files and exit status return. The checks stay in the parent, where a failure is
    // counted.
    const Outcome got = inChild(c.header, c.footer, [&] {
      SimulatedPlatform os;
      BlockDevice device(c.respond);
      os.attach(&device);
      if (c.setUp) c.setUp(os);
      return runArgs(os, c.args);
    });
    EXPECT_EQ(got.out, c.out);
    // The trace's lines have a test of their own.
    if (std::string(c.name) != "--trace") {
      // The empty `err` in the --trace row is therefore not compared.
      EXPECT_EQ(got.err, c.err);
    }
    EXPECT_EQ(got.exit, c.exit);
  }
}

// Every frame and every reply gathered, time-stamped on simulated time.
TEST_F(Golden, TraceLines) {
  const Outcome got = inChild(&kTwoZeros, &kTwoZeros, [] {
    SimulatedPlatform os;
    BlockDevice device(secondTry);
    os.attach(&device);
    return runArgs(os, {"--trace", "--no-wait"});
  });
  // Both input files are two zero bytes, so all that follows the 04 in the payload is zero and the
  // checksums can be added up by hand.
  std::string zeros;
  for (int i = 0; i < 63; ++i) zeros += " 00";
  // The block payload: 'D', a zero, block 0, then the six-byte image and zeros.
  const std::string frame = " 44 00 00 00 04" + zeros;
  // The fourth byte of a frame counts the tries: 00, 01, 02. The last byte is the sum of those
  // before it: 49+18+01+00+44+04 = AA in hex, then AB and AC as the count rises. The valid reply
  // ends the same way: 07+80+01 = 88. The times are compared exactly, so a change of timing
  // changes this text.
  EXPECT_EQ(got.err, "      0.042 > 49 18 01 00" + frame + " AA\n" + "     10.252 < (nothing)\n" +
                         "     10.295 > 49 18 01 01" + frame + " AB\n" +
                         "     11.337 < 07 80 01\n" + "     11.380 > 49 18 01 02" + frame +
                         " AC\n" + "     12.422 < 07 80 01 00 00 00 88\n");
  EXPECT_EQ(got.exit, 0);
}

// --- several ports, the line form ---

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The ports' threads interleave their lines; each port's own lines keep their
// order, and the last `tail` lines (summaries, totals, prompt) keep theirs. So
// the expected text is compared as: the same lines as a whole, each prefix's
// lines in the same order, and the same last lines.
void expectSameLines(const std::string& got, const std::string& expected,
                     const std::vector<std::string>& prefixes, std::size_t tail) {
  // Empty text is allowed, since a run may print nothing to standard error.
  EXPECT_TRUE(got.empty() || got.back() == '\n') << got;
  const std::vector<std::string> a = linesOf(got), b = linesOf(expected);
  for (const std::string& p : prefixes) {
    std::vector<std::string> mineA, mineB;
    // The prefix must stand at the start of the line and be followed by ": ", so port "1" does not
    // pick up "152 bytes".
    std::copy_if(a.begin(), a.end(), std::back_inserter(mineA),
                 [&](const std::string& l) { return l.rfind(p + ": ", 0) == 0; });
    std::copy_if(b.begin(), b.end(), std::back_inserter(mineB),
                 [&](const std::string& l) { return l.rfind(p + ": ", 0) == 0; });
    EXPECT_EQ(mineA, mineB) << p;
  }
  // Sorting ignores order but not repetition: "1: Write code:0, try=0" must occur three times if
  // expected three times. This also covers lines without a port prefix, and missing or extra ones.
  std::vector<std::string> sortedA = a, sortedB = b;
  std::sort(sortedA.begin(), sortedA.end());
  std::sort(sortedB.begin(), sortedB.end());
  EXPECT_EQ(sortedA, sortedB);
  // The iterators below step back `tail` lines from the end, so both texts need at least that
  // many. A failure here leaves just this helper; the calling test goes on.
  ASSERT_GE(a.size(), tail);
  ASSERT_GE(b.size(), tail);
  EXPECT_EQ(std::vector<std::string>(a.end() - static_cast<long>(tail), a.end()),
            std::vector<std::string>(b.end() - static_cast<long>(tail), b.end()));
}

TEST_F(Golden, SeveralPortsLineForm) {
  const Outcome got = inChild(&kHeader, &kFooter, [] {
    SimulatedStation os;
    // Owns the devices, as the lines are handed plain pointers. The map lives in the lambda, so
    // they last until the run has returned.
    std::map<std::string, std::unique_ptr<BlockDevice>> devices;
    // Each port gets its own fate: COM1 is sound, COM2 refuses, COM3 hangs up and COM4 answers
    // with bad checksums. Port 9 is asked for below but has no line, so it does not exist.
    const std::pair<const char*, BlockDevice::Responder> lines[] = {
        {"COM1", {}}, {"COM2", refuseBlock1}, {"COM3", hangUpAtBlock1}, {"COM4", misSummed}};
    for (const auto& [name, respond] : lines) {
      devices[name] = std::make_unique<BlockDevice>(respond);
      os.addLine(name).attach(devices[name].get());
    }
    // The ports are written in different ways on purpose: output lines begin with the argument as
    // typed ("com3", "4"), while messages about opening name the port as COM9.
    return runArgs(os, {"--no-wait", "--fast", "1", "COM2", "com3", "4", "9"});
  });
  const char* expected =
      "152 bytes\n"
      "1: 3 blocks\n"
      "1: Block 2\n1: Write code:0, try=0\n"
      "1: Block 1\n1: Write code:0, try=0\n"
      "1: Block 0\n1: Write code:0, try=0\n"
      "1: Error code:0\n1: Ok\n"
      "COM2: 3 blocks\n"
      "COM2: Block 2\nCOM2: Write code:0, try=0\n"
      "COM2: Block 1\nCOM2: Write code:0, try=0\n"
      "COM2: Error code:0\nCOM2: Invalid data\n"
      "com3: 3 blocks\n"
      "com3: Block 2\ncom3: Write code:0, try=0\n"
      "com3: Block 1\ncom3: Write code:2, try=0\n"
      "com3: Error code:4\n"
      "4: 3 blocks\n"
      "4: Block 2\n4: Write code:1, try=100\n"
      "4: Error code:4\n"
      "9: Error of opening COM9, press any key\n"
      "1: loaded, 3 blocks, 0 retries, 0.2 s\n"
      "COM2: refused at block 1: Invalid data\n"
      "com3: failed at block 1: the line hung up\n"
      "4: failed at block 2: no valid reply in 100 tries\n"
      "9: port cannot be opened: does not exist\n"
      "5 ports: 1 loaded, 4 failed (1 refused, 2 transfer failed, 1 port error)\n"
      "Done... Press any key\n";
  // The last seven lines are five port summaries, the total and the prompt; their order is fixed.
  expectSameLines(got.out, expected, {"1", "COM2", "com3", "4", "9"}, 7);
  // The line form has no spinner, so it must not contain the carriage returns of the single-port
  // output.
  EXPECT_EQ(got.out.find('\r'), std::string::npos);
  // A tail of 0 compares two empty ranges: messages of different ports may come in any order.
  expectSameLines(got.err,
                  "COM2: The device refused block 1.\n"
                  "com3: The serial line hung up during block 1 (was the device unplugged?).\n"
                  "4: No valid reply to block 2 in 100 tries: the bytes that came back had a "
                  "wrong length or checksum.\n"
                  "9: COM9 does not exist\n",
                  {"1", "COM2", "com3", "4", "9"}, 0);
  // The ports end in a load, a refusal, two failed transfers and a port error; the run as a whole
  // returns 3, the code of a refusal.
  EXPECT_EQ(got.exit, 3);
}

// Ctrl-C in a several-port run: every port says where it stopped, no final wait.
TEST_F(Golden, SeveralPortsInterrupted) {
  const Outcome got = inChild(&kHeader, &kFooter, [] {
    SimulatedStation os;
    os.keyResult = platform::KeyWait::Key;
    std::map<std::string, std::unique_ptr<BlockDevice>> devices;
    for (const char* name : {"COM1", "COM2"}) {
      devices[name] = std::make_unique<BlockDevice>();
      SimulatedPlatform& line = os.addLine(name);
      line.attach(devices[name].get());
      // The signal is set on each line separately, at the same 1.5 s as in the single-port case,
      // so both ports stop before block 0.
      line.interruptSignal = SIGINT;
      line.interruptAtUs = 1'500'000;
    }
    return runArgs(os, {"1", "2"});
  });
  const char* expected =
      "152 bytes\n"
      "1: 3 blocks\n1: Block 2\n1: Write code:0, try=0\n1: Block 1\n1: Write code:0, try=0\n"
      "1: Load interrupted at block 0\n"
      "2: 3 blocks\n2: Block 2\n2: Write code:0, try=0\n2: Block 1\n2: Write code:0, try=0\n"
      "2: Load interrupted at block 0\n"
      "1: interrupted at block 0\n"
      "2: interrupted at block 0\n"
      "2 ports: 0 loaded, 2 failed (2 interrupted)\n";
  // The last three lines are two summaries and the total; no prompt follows them, which shows that
  // the final wait was skipped.
  expectSameLines(got.out, expected, {"1", "2"}, 3);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit, 130);
}

}  // namespace
