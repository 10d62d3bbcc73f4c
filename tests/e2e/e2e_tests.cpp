// The built loader against the simulated device on a real pseudo-terminal:
// console output line by line, exit codes, and the image as the device
// reassembled it. Each case has its own folder and a bound on its time.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>

#include "load_fixture.h"

namespace {

using e2e::Bytes;
using e2e::Config;
using e2e::Load;
using e2e::Process;
using e2e::RunResult;
using e2e::SimEnd;

// Image sizes: 152 bytes = header 100 + footer 50 + prefix 2, 3 blocks.
constexpr std::size_t kHeader = 100, kFooter = 50;
const char* const kExample152 =
    "152 bytes\n3 blocks\n"
    "Block 2\n/\rWrite code:0, try=0\n"
    "Block 1\n-\rWrite code:0, try=0\n"
    "Block 0\n\\\rWrite code:0, try=0\n"
    "Error code:0\nOk\nDone... Press any key\n";

TEST_F(Load, Example152LineByLine) {
  const Bytes image = makeInputs(kHeader, kFooter);
  const std::string port = startSim({});
  const RunResult r = runLoader({}, port, 15000);
  EXPECT_EQ(r.out, kExample152);
  EXPECT_EQ(r.exitCode, 0);
  const SimEnd end = endSim();
  expectDelivered(image, end);
  EXPECT_EQ(end.tries, 3);
  EXPECT_EQ(end.rejected, 0);
}

// An ordinary user has no way past an exclusive-open flag that the probe
// left set on the line (root ignores it), nor past a root-owned device.
TEST_F(Load, Example152AsAnOrdinaryUser) {
  if (Config::get().comMode) GTEST_SKIP() << "the Linux permission model only";
  dropPrivileges();
  if (IsSkipped() || HasFatalFailure()) return;
  const Bytes image = makeInputs(kHeader, kFooter);
  const std::string port = startSim({});
  const RunResult r = runLoader({}, port, 15000);
  EXPECT_EQ(r.out, kExample152);
  EXPECT_EQ(r.exitCode, 0);
  expectDelivered(image, endSim());
}

TEST_F(Load, BothInputsMissingSendTheSixByteImage) {
  const Bytes image = makeInputs(0, 0);
  ASSERT_EQ(image, (Bytes{4, 0, 0, 0, 0, 0}));
  const std::string port = startSim({});
  const RunResult r = runLoader({}, port, 10000);
  EXPECT_EQ(r.out, e2e::successTranscript(6, {0}));
  EXPECT_EQ(r.exitCode, 0);
  expectDelivered(image, endSim());
}

// Two silent tries cost about 10 s each.
TEST_F(Load, ReplyOnTheThirdTry) {
  const Bytes image = makeInputs(10, 0);  // 14 bytes, one block
  const std::string port = startSim({"--ignore-first", "2"});
  const RunResult r = runLoader({}, port, 60000);
  EXPECT_EQ(r.out, e2e::successTranscript(14, {2}));
  EXPECT_EQ(r.exitCode, 0);
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries, 3);
  expectDelivered(image, end);
}

struct Refusal {
  const char* name;
  const char* refuse;
  const char* output;
};

// Case names in ctest's listing, instead of the bytes of each parameter.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refused : public Load, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, StopsAtTheRefusedBlockWithItsText) {
  makeInputs(kHeader, kFooter);
  const std::string port = startSim({"--refuse", GetParam().refuse});
  const RunResult r = runLoader({}, port, 15000);
  EXPECT_EQ(r.out, GetParam().output);
  EXPECT_EQ(r.exitCode, 3);
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries, static_cast<int>(std::count(r.out.begin(), r.out.end(), '\r')));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Refused,
    ::testing::Values(Refusal{"FirstBlockInvalidData", "2:2",
                              "152 bytes\n3 blocks\nBlock 2\n/\rWrite code:0, try=0\n"
                              "Error code:0\nInvalid data\nDone... Press any key\n"},
                      Refusal{"SecondBlockNoAccess", "1:3",
                              "152 bytes\n3 blocks\nBlock 2\n/\rWrite code:0, try=0\n"
                              "Block 1\n-\rWrite code:0, try=0\n"
                              "Error code:0\nNo access\nDone... Press any key\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadReply {
  const char* name;
  std::vector<std::string> faults;
};

void PrintTo(const BadReply& c, std::ostream* os) { *os << c.name; }

class UnusableReply : public Load, public ::testing::WithParamInterface<BadReply> {};

// A valid frame the loader cannot go on from ends the transfer at once.
TEST_P(UnusableReply, FailsTheTransfer) {
  makeInputs(kHeader, kFooter);
  const std::string port = startSim(GetParam().faults);
  const RunResult r = runLoader({}, port, 15000);
  EXPECT_EQ(r.out,
            "152 bytes\n3 blocks\nBlock 2\n/\rWrite code:0, try=0\n"
            "Error code:4\nDone... Press any key\n");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(endSim().tries, 1);
}

INSTANTIATE_TEST_SUITE_P(E2e, UnusableReply,
                         ::testing::Values(BadReply{"WrongReplyCode", {"--reply-code", "0x81"}},
                                           BadReply{"ShortReply", {"--short-reply"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Trouble {
  const char* name;
  std::vector<std::string> faults;
  std::vector<std::string> loaderOptions;
  std::vector<int> tries;  // per block, in sending order
};

void PrintTo(const Trouble& c, std::ostream* os) { *os << c.name; }

class GetsThrough : public Load, public ::testing::WithParamInterface<Trouble> {};

TEST_P(GetsThrough, DeliversTheWholeImage) {
  const Bytes image = makeInputs(kHeader, kFooter);
  const std::string port = startSim(GetParam().faults);
  const RunResult r = runLoader(GetParam().loaderOptions, port, 30000);
  EXPECT_EQ(r.out, e2e::successTranscript(152, GetParam().tries));
  EXPECT_EQ(r.exitCode, 0);
  const SimEnd end = endSim();
  expectDelivered(image, end);
  expectTriesAgree(r, end);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, GetsThrough,
    ::testing::Values(
        // Garbage ahead of each block's first reply spoils that try only.
        Trouble{"Noise", {"--noise", "--seed", "3"}, {}, {1, 1, 1}},
        Trouble{"NoiseFast", {"--noise", "--seed", "4"}, {"--fast"}, {1, 1, 1}},
        // Pieces 40 ms apart: the second comes after the loader's 20 ms pause.
        Trouble{"SplitReply", {"--split", "40"}, {}, {0, 0, 0}},
        Trouble{"SplitReplyFast", {"--split", "40"}, {"--fast"}, {0, 0, 0}},
        // About 1 ms a byte: replies come in several reads.
        Trouble{"PacedAt9600Baud", {"--pace", "9600"}, {}, {0, 0, 0}},
        Trouble{"PacedAt57600BaudFast", {"--pace", "57600"}, {"--fast"}, {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Seeds chosen so the run meets lost and mis-summed replies both; each lost
// reply costs the loader a silent try of about 10 s.
TEST_F(Load, LostAndMisSummedReplies) {
  const Bytes image = makeInputs(kHeader, kFooter);
  const std::string port = startSim({"--drop", "0.3", "--corrupt", "0.3", "--seed", "15"});
  const RunResult r = runLoader({}, port, 90000);
  EXPECT_EQ(r.exitCode, 0);
  const SimEnd end = endSim();
  EXPECT_NE(end.log.find("reply lost"), std::string::npos);
  EXPECT_NE(end.log.find("wrong checksum"), std::string::npos);
  expectDelivered(image, end);
  expectTriesAgree(r, end);
  EXPECT_EQ(e2e::triesInOutput(r.out).size(), 3u) << r.out;
}

TEST_F(Load, LostRepliesUnderFast) {
  const Bytes image = makeInputs(300, 80);  // 384 bytes, 6 blocks
  const std::string port = startSim({"--drop", "0.25", "--corrupt", "0.25", "--seed", "5"});
  const RunResult r = runLoader({"--fast"}, port, 90000);
  EXPECT_EQ(r.exitCode, 0);
  const SimEnd end = endSim();
  EXPECT_NE(end.log.find("reply lost"), std::string::npos);
  EXPECT_NE(end.log.find("wrong checksum"), std::string::npos);
  expectDelivered(image, end);
  expectTriesAgree(r, end);
  EXPECT_EQ(e2e::triesInOutput(r.out).size(), 6u) << r.out;
}

// The sequence number of block b is its transaction number, 1 for the first
// block sent, modulo 256.
void expectSequenceNumbers(const std::string& log, int blocks) {
  const std::regex line(R"(block (\d+) seq (\d+) try (\d+))");
  int seen = 0;
  bool wrapped = false;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    const int block = std::stoi((*it)[1]);
    const int seq = std::stoi((*it)[2]);
    EXPECT_EQ(seq, (blocks - block) % 256) << "block " << block;
    wrapped = wrapped || (seq == 0);
    ++seen;
  }
  EXPECT_EQ(seen, blocks);
  EXPECT_EQ(wrapped, blocks >= 256);
}

TEST_F(Load, ThreeHundredBlocksFastWrapTheSequenceNumber) {
  const Bytes image = makeInputs(12000, 7148);  // 19150 bytes, 300 blocks
  ASSERT_EQ(image.size(), 19150u);
  const std::string port = startSim({});
  const RunResult r = runLoader({"--fast"}, port, 120000);
  EXPECT_EQ(r.out, e2e::successTranscript(19150, {}));
  EXPECT_EQ(r.exitCode, 0);
  const SimEnd end = endSim();
  expectDelivered(image, end);
  expectSequenceNumbers(end.log, 300);
}

TEST_F(Load, FiveHundredBlocksOfExactly32000Bytes) {
  const Bytes image = makeInputs(20000, 11998);
  ASSERT_EQ(image.size(), 32000u);
  const std::string port = startSim({});
  const RunResult r = runLoader({"--fast"}, port, 180000);
  EXPECT_EQ(r.out, e2e::successTranscript(32000, {}));
  EXPECT_EQ(r.exitCode, 0);
  expectDelivered(image, endSim());
}

// An unplugged adapter: the loader must stop at once, not try 100 times
// over a dead line, and must not spin while it finds out.
TEST_F(Load, HangUpMidTransfer) {
  if (Config::get().comMode) GTEST_SKIP() << "a hung-up line reads as a silent one under Wine";
  makeInputs(kHeader, kFooter);
  const std::string port = startSim({"--hangup-after", "1"});
  const RunResult r = runLoader({}, port, 15000);
  EXPECT_EQ(r.exitCode, 2);
  const std::regex expected(
      "152 bytes\n3 blocks\nBlock 2\n/\rWrite code:0, try=0\n"
      "Block 1\n-\rWrite code:2, try=\\d+\nError code:4\nDone\\.\\.\\. Press any key\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  // One answered block costs about 1.1 s; a hang-up should add little.
  EXPECT_LT(r.wallMs, 4000);
  EXPECT_LT(r.cpuMs, 500);
  const SimEnd end = endSim(false);
  EXPECT_EQ(end.accepted, 1);
  EXPECT_NE(end.log.find("hang-up"), std::string::npos);
}

class SecondLoader : public Load, public ::testing::WithParamInterface<bool> {};

// While one loader holds the line, a second gets the port error.
TEST_P(SecondLoader, GetsThePortError) {
  if (Config::get().comMode) GTEST_SKIP() << "a second open succeeds under Wine";
  if (GetParam()) {
    dropPrivileges();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  makeInputs(kHeader, kFooter, "first");
  makeInputs(kHeader, kFooter, "second");
  const std::string port = startSim({"--silent"});
  Process first;
  startLoader(first, {}, port, "first");
  // The first loader holds the line once its first request arrives.
  const std::uint64_t until = e2e::nowMs() + 10000;
  while (e2e::readText(dir_ + "/sim.log").find("try 0: silent") == std::string::npos) {
    ASSERT_LT(e2e::nowMs(), until) << "no request from the first loader";
    usleep(20000);
  }
  const RunResult second = runLoader({}, port, 10000, "second");
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "152 bytes\nError of opening " + port + ", press any key\n\n");
  EXPECT_EQ(second.err, port + " is in use by another program\n");

  // The device goes away: the first loader ends as on a hang-up.
  const SimEnd end = endSim();
  const RunResult firstRun = first.wait(10000);
  EXPECT_FALSE(firstRun.timedOut);
  EXPECT_EQ(firstRun.exitCode, 2) << firstRun.out;
  EXPECT_EQ(end.tries, 1);
}

INSTANTIATE_TEST_SUITE_P(E2e, SecondLoader, ::testing::Values(false, true), [](const auto& info) {
  return std::string(info.param ? "AsAnOrdinaryUser" : "AsInvoked");
});

// --- diagnostics: the trace, the port list, why a port would not open ---

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the Windows build's line ends
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::uint8_t> hexBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::istringstream in(text);
  for (std::string h; in >> h;)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(h, nullptr, 16)));
  return bytes;
}

// Noise spoils each block's first reply, so the trace holds a garbled reply
// and a good one for every block.
TEST_F(Load, TraceLeavesStandardOutputAsItWas) {
  const Bytes image = makeInputs(kHeader, kFooter);
  std::string port = startSim({"--noise", "--seed", "4"});
  const RunResult plain = runLoader({"--fast"}, port, 30000);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.err, "");
  endSim();
  port = startSim({"--noise", "--seed", "4"});
  const RunResult traced = runLoader({"--fast", "--trace"}, port, 30000);
  EXPECT_EQ(traced.exitCode, 0);
  EXPECT_EQ(traced.out, plain.out) << "standard output must not change";
  EXPECT_EQ(traced.out, e2e::successTranscript(152, {1, 1, 1}));
  const SimEnd end = endSim();
  expectDelivered(image, end);

  // Each line: seconds.milliseconds since the port opened, the direction, the bytes.
  const std::regex line(R"(^ *([0-9]+\.[0-9]{3}) ([<>])((?: [0-9A-F]{2})+| \(nothing\))$)");
  std::vector<std::pair<char, Bytes>> traceLines;
  double lastStamp = 0;
  for (const std::string& l : linesOf(traced.err)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      // Wine may add lines of its own.
      if (!Config::get().comMode) ADD_FAILURE() << "not a trace line: '" << l << "'";
      continue;
    }
    const double stamp = std::stod(m[1]);
    EXPECT_GE(stamp, lastStamp) << l;
    lastStamp = stamp;
    traceLines.emplace_back(m[2].str()[0], m[3] == " (nothing)" ? Bytes{} : hexBytes(m[3]));
  }
  // Six tries: frame out, reply in, in turn; the frames carry the image.
  ASSERT_EQ(traceLines.size(), 12u) << traced.err;
  Bytes sent(std::size_t{3} * 64, 0);
  int validReplies = 0;
  for (std::size_t i = 0; i < traceLines.size(); i += 2) {
    const auto& [outDir, frame] = traceLines[i];
    const auto& [inDir, reply] = traceLines[i + 1];
    EXPECT_EQ(outDir, '>');
    EXPECT_EQ(inDir, '<');
    ASSERT_EQ(frame.size(), 73u);
    EXPECT_EQ(frame[3], (i / 2) % 2) << "try number";
    const std::size_t block = frame[6] | (frame[7] << 8);
    ASSERT_LT(block, 3u);
    std::copy(frame.begin() + 8, frame.begin() + 72,
              sent.begin() + static_cast<std::ptrdiff_t>(block * 64));
    if (reply.size() == 7 && reply[0] == 7 && reply[1] == 0x80) ++validReplies;
  }
  EXPECT_EQ(validReplies, 3) << traced.err;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), sent.begin())) << "frames in the trace";
}

// The list on this machine as it is: whatever serial ports it has, never the
// pseudo-terminal the simulator opened, nor consoles and virtual terminals.
TEST_F(Load, ListLeavesOutPseudoTerminals) {
  if (Config::get().comMode) GTEST_SKIP() << "the Linux port list only";
  startSim({});
  Process list;
  ASSERT_TRUE(list.start({Config::get().loaderCommand[0], "--list"}, dir_));
  const RunResult r = list.wait(5000);
  EXPECT_EQ(r.exitCode, 0);
  // Each line begins with the port's name.
  std::vector<std::string> ports;
  for (const std::string& line : linesOf(r.out)) ports.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(r.err, ports.empty() ? "No serial ports found.\n" : "");
  const std::regex notSerial("^/dev/(pts/.*|tty[0-9]*|console|ptmx)$");
  for (std::string p : ports) {
    // The system console is marked after its name.
    if (const auto mark = p.find(" (system console)"); mark != std::string::npos) p.resize(mark);
    struct stat st {};
    EXPECT_TRUE(stat(p.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << p;
    EXPECT_FALSE(std::regex_match(p, notSerial)) << p;
    EXPECT_NE(p, pty_);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/r640_ext.mgr"));
}

// The built program on a made-up machine: a private mount namespace whose
// /sys/class/tty and /dev hold only what the case lays out.
TEST_F(Load, ListOnAMachineWithOneAdapterOrNone) {
  if (Config::get().comMode) GTEST_SKIP() << "the Linux port list only";
  if (geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no private mount namespace here";
  const struct {
    const char* name;
    const char* layout;  // shell commands run in the namespace, from /
    const char* out;
    const char* err;
  } cases[] = {
      {"none", "mkdir -p /sys/class/tty/tty0 /sys/class/tty/ptmx", "", "No serial ports found.\n"},
      {"one adapter",
       "mkdir -p /sys/class/tty/ttyUSB9/device/driver /sys/class/tty/ptmx "
       "/sys/class/tty/ttyS0/device/driver && echo 0 >/sys/class/tty/ttyS0/type && "
       ": >/dev/ttyUSB9 && : >/dev/ttyS0",
       "/dev/ttyUSB9\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string("mount -t tmpfs none /sys/class/tty && ") +
                               "mount -t tmpfs none /dev && " + c.layout + " && exec \"$0\" --list";
    Process p;
    ASSERT_TRUE(p.start({"unshare", "-m", "--propagation", "private", "sh", "-c", script,
                         Config::get().loaderCommand[0]},
                        dir_));
    const RunResult r = p.wait(10000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The port error line stays as it always was; the reason is one line on
// standard error.
TEST_F(Load, OpenErrorsSayWhy) {
  if (Config::get().comMode) GTEST_SKIP() << "Linux device paths";
  makeInputs(2, 2);  // 6 bytes, and no warning of a missing input
  const std::string file = dir_ + "/plain-file";
  ASSERT_TRUE(e2e::writeFile(file, {1, 2, 3}));
  std::string longPath = "/dev";  // longer than any fixed line buffer
  while (longPath.size() < 700) longPath += "/a-folder-that-is-not-there";
  const struct {
    std::string port;
    std::string shown;  // as the port error line names it
    std::string reason;
  } cases[] = {
      {"/dev/baseloader-no-such-port", "/dev/baseloader-no-such-port",
       "/dev/baseloader-no-such-port does not exist"},
      {"200", "COM200", "/dev/ttyS199 does not exist"},
      {file, file, file + " is not a terminal device"},
      {dir_, dir_, dir_ + " is not a terminal device"},
      {"0", "COM0", "COM0 names no serial port here."},
      {"256", "COM256", "COM256 names no serial port here."},
      {"-3", "COM-3", "COM-3 names no serial port here."},
      {"", "COM0",
       "Note: an empty port argument is read as COM0.\nCOM0 names no serial port here."},
      {"COM250abc", "COM250",
       "Note: \"COM250abc\" is read as COM250 (the number it begins with).\n"
       "/dev/ttyS249 does not exist"},
      {longPath, longPath, longPath + " does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const RunResult r = runLoader({}, c.port, 5000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "6 bytes\nError of opening " + c.shown + ", press any key\n\n");
    EXPECT_EQ(r.err, c.reason + "\n");
  }
}

// An ordinary user and a device node that is root's, as /dev/ttyUSB0 is
// root's and dialout's: the reason names the group when joining it helps.
TEST_F(Load, PermissionDeniedSaysWhoMayOpenIt) {
  if (Config::get().comMode) GTEST_SKIP() << "the Linux permission model only";
  dropPrivileges();
  if (IsSkipped() || HasFatalFailure()) return;
  const group* dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no dialout group";
  const gid_t gid = dialout->gr_gid;
  makeInputs(2, 2);  // 6 bytes, and no warning of a missing input
  // A node for a real pseudo-terminal, so only the permission stands in the way.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  struct stat st {};
  ASSERT_EQ(stat(ptsname(master), &st), 0);
  const std::string node = dir_ + "/ttyUSB0";
  if (mknod(node.c_str(), S_IFCHR | 0600, st.st_rdev) != 0) {
    close(master);
    GTEST_SKIP() << "cannot make a device node here";
  }
  ASSERT_EQ(chown(node.c_str(), 0, gid), 0);
  const struct {
    mode_t mode;
    std::string reason;
  } cases[] = {
      {0660, node + ": permission denied: add your user to the group 'dialout'"},
      {0600, node + ": permission denied: only root may open it (mode 0600)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(node.c_str(), c.mode), 0);
    const RunResult r = runLoader({}, node, 5000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "6 bytes\nError of opening " + node + ", press any key\n\n");
    EXPECT_EQ(r.err, c.reason + "\n");
  }
  close(master);
}

}  // namespace
