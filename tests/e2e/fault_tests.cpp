// Faults the loader must survive, end to end: interruption on a terminal that
// is the loader's own, a device that hangs up, floods the line or never sums
// a reply right, and image files that cannot be read or written. Each case
// has a bound on its time; none may hang, crash or report a false success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "load_fixture.h"

namespace {

using e2e::Bytes;
using e2e::Config;
using e2e::Load;
using e2e::Process;
using e2e::RunResult;
using e2e::SimEnd;

constexpr std::size_t kHeader = 100, kFooter = 50;  // 152 bytes, 3 blocks

std::string withoutCr(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != '\r' || i + 1 >= s.size() || s[i + 1] != '\n') out += s[i];
  return out;
}

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// The loader on a pseudo-terminal that is its controlling terminal, as in a
// console: Ctrl-C typed there reaches it, and its key wait reads from it.
class TerminalRun {
 public:
  ~TerminalRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_})
      if (fd >= 0) close(fd);
  }

  bool start(const std::vector<std::string>& argv, const std::string& dir,
             const std::string& errFile) {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
    path_ = name;
    if (tcgetattr(slave_, &initial_) != 0) return false;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0 || err < 0 || dup2(slave_, 0) < 0 ||
          dup2(slave_, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
        _exit(126);
      close(master_);
      close(slave_);
      execvp(args[0], args.data());
      _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  // Reads the terminal until the output holds `text`; false on timeout.
  bool readUntil(const std::string& text, std::uint64_t timeoutMs) {
    const std::uint64_t until = e2e::nowMs() + timeoutMs;
    while (withoutCr(out_).find(text) == std::string::npos) {
      if (e2e::nowMs() >= until) return false;
      drain(20);
    }
    return true;
  }

  termios mode() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  const termios& initialMode() const { return initial_; }
  const std::string& path() const { return path_; }
  void type(const std::string& keys) const {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void signal(int sig) const { kill(pid_, sig); }

  RunResult wait(std::uint64_t timeoutMs) {
    RunResult r;
    const std::uint64_t start = e2e::nowMs();
    int status = 0;
    while (true) {
      drain(10);
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (e2e::nowMs() - start > timeoutMs) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        r.timedOut = true;
        break;
      }
    }
    pid_ = -1;
    drain(0);
    r.wallMs = static_cast<double>(e2e::nowMs() - start);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = withoutCr(out_);
    return r;
  }

 private:
  void drain(int waitMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
  std::string out_;
  std::string path_;
};

// --- interruption ---

enum class During { Transfer, AfterAReply, KeyWait };
enum class By { CtrlC, SigTerm, SigHup, SigQuit };

struct InterruptCase {
  const char* name;
  During during;
  By by;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class Interrupt : public Load, public ::testing::WithParamInterface<InterruptCase> {};

// The port is closed (the simulator sees the loader let go of the line), the
// terminal is left as it was, one line says where the load stopped, and the
// exit code names the signal.
TEST_P(Interrupt, ClosesThePortRestoresTheTerminalAndSaysWhere) {
  if (Config::get().comMode) GTEST_SKIP() << "the console of a Wine run is not this terminal";
  const InterruptCase& c = GetParam();
  makeInputs(kHeader, kFooter);
  // No ending on an idle line: only the loader's close may end the simulator.
  // During the transfer, a late reply leaves a slow machine time to land the
  // interrupt before block 1 is answered.
  std::vector<std::string> simArgs = {"--idle", "600000"};
  if (c.during == During::Transfer) simArgs.insert(simArgs.end(), {"--think", "600"});
  const std::string port = startSim(simArgs);
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.push_back(port);  // no --no-wait: the final wait is part of the case
  TerminalRun loader;
  ASSERT_TRUE(loader.start(argv, dir_, dir_ + "/loader.err"));

  std::string expected;
  if (c.during == During::Transfer) {
    // Block 1's reply comes 600 ms after its request: the interrupt lands before it.
    ASSERT_TRUE(loader.readUntil("Block 1\n", 10000)) << "no second block";
    expected =
        "152 bytes\n3 blocks\nBlock 2\n/\rWrite code:0, try=0\nBlock 1\n"
        "Load interrupted at block 1\n";
  } else if (c.during == During::AfterAReply) {
    // Block 1's reply is in (about 50 ms after its request) and accepted; the
    // interrupt lands in the second-long read after it.
    ASSERT_TRUE(loader.readUntil("Block 1\n", 10000)) << "no second block";
    usleep(400000);
    expected =
        "152 bytes\n3 blocks\nBlock 2\n/\rWrite code:0, try=0\nBlock 1\n-\rWrite code:0, try=0\n"
        "Load interrupted at block 0\n";
  } else {
    ASSERT_TRUE(loader.readUntil("Done... Press any key\n", 15000)) << "no final wait";
    const std::uint64_t until = e2e::nowMs() + 5000;
    while ((loader.mode().c_lflag & ICANON) != 0) {
      ASSERT_LT(e2e::nowMs(), until) << "the key wait never set the terminal up";
      usleep(10000);
    }
    expected =
        "152 bytes\n3 blocks\nBlock 2\n/\rWrite code:0, try=0\nBlock 1\n-\rWrite code:0, try=0\n"
        "Block 0\n\\\rWrite code:0, try=0\nError code:0\nOk\nDone... Press any key\n"
        "Interrupted while waiting for a key\n";
  }
  const std::uint64_t sentAt = e2e::nowMs();
  const int signalNumber = c.by == By::CtrlC     ? SIGINT
                           : c.by == By::SigTerm ? SIGTERM
                           : c.by == By::SigHup  ? SIGHUP
                                                 : SIGQUIT;
  if (c.by == By::CtrlC)
    loader.type("\x03");
  else
    loader.signal(signalNumber);
  RunResult r = loader.wait(5000);
  const std::uint64_t tookMs = e2e::nowMs() - sentAt;
  ASSERT_FALSE(r.timedOut) << "the loader did not end after the interrupt";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 128 + signalNumber);
  // The terminal's own echo of the key is not the program's output.
  if (const auto at = r.out.find("^C"); at != std::string::npos) r.out.erase(at, 2);
  EXPECT_EQ(r.out, expected);
  EXPECT_LT(tookMs, 1500u) << "the interrupt should cut the wait short";
  EXPECT_TRUE(sameMode(loader.mode(), loader.initialMode())) << "terminal mode not restored";

  const SimEnd end = endSim(false, 5000);
  EXPECT_NE(end.log.find("the loader closed the line"), std::string::npos) << end.log;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Interrupt,
    ::testing::Values(InterruptCase{"CtrlCDuringTheTransfer", During::Transfer, By::CtrlC},
                      InterruptCase{"SigtermDuringTheTransfer", During::Transfer, By::SigTerm},
                      InterruptCase{"CtrlCDuringTheFinalWait", During::KeyWait, By::CtrlC},
                      InterruptCase{"SigtermDuringTheFinalWait", During::KeyWait, By::SigTerm},
                      InterruptCase{"SighupDuringTheTransfer", During::Transfer, By::SigHup},
                      InterruptCase{"CtrlCAfterABlocksReply", During::AfterAReply, By::CtrlC},
                      InterruptCase{"SighupDuringTheFinalWait", During::KeyWait, By::SigHup},
                      InterruptCase{"SigquitDuringTheFinalWait", During::KeyWait, By::SigQuit}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's own terminal given as the port: refused as a port error with
// the reason, the terminal left exactly as it was.
TEST_F(Load, OwnTerminalIsNoPort) {
  if (Config::get().comMode) GTEST_SKIP() << "Linux terminals";
  makeInputs(2, 2);  // 6 bytes, and no warning of a missing input
  const struct {
    std::string port;  // empty: the loader's own terminal, by its path
    std::string reason;
  } cases[] = {
      {"", " is the terminal this program runs in, not a serial port"},
      {"/dev/tty", "/dev/tty is this program's own terminal, not a serial port"},
      {"/dev/ptmx", "/dev/ptmx makes new pseudo-terminals; it is not a serial port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string errFile = dir_ + "/own.err";
    std::filesystem::remove(errFile);
    TerminalRun run;
    // The terminal's path is known only once it exists: the shell asks it.
    ASSERT_TRUE(run.start(
        {"/bin/sh", "-c",
         c.port.empty() ? "exec \"$0\" --no-wait \"$(tty)\"" : "exec \"$0\" --no-wait \"$1\"",
         Config::get().loaderCommand.at(0), c.port},
        dir_, errFile));
    const RunResult r = run.wait(10000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    const std::string shown = c.port.empty() ? run.path() : c.port;
    EXPECT_EQ(r.out, "6 bytes\nError of opening " + shown + ", press any key\n\n");
    const std::string reason = c.port.empty() ? run.path() + c.reason : c.reason;
    EXPECT_EQ(e2e::readText(errFile), reason + "\n");
    EXPECT_TRUE(sameMode(run.mode(), run.initialMode())) << "terminal mode changed";
  }
}

// A terminal that is only the loader's standard error is refused too.
TEST_F(Load, TerminalOfStandardErrorIsNoPort) {
  if (Config::get().comMode) GTEST_SKIP() << "Linux terminals";
  makeInputs(2, 2);
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios before{};
  tcgetattr(slave, &before);
  Process loader;
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.insert(argv.end(), {"--no-wait", name});
  ASSERT_TRUE(loader.start(argv, dir_, name));
  const RunResult r = loader.wait(5000);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, std::string("6 bytes\nError of opening ") + name + ", press any key\n\n");
  std::string err;
  char buf[512];
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 200) == 1 && (p.revents & POLLIN) != 0) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(withoutCr(err), std::string(name) +
                                " is the terminal of this program's standard error, not a serial "
                                "port\n");
  termios after{};
  tcgetattr(slave, &after);
  EXPECT_TRUE(sameMode(before, after)) << "terminal mode changed";
  close(slave);
  close(master);
}

// The port is let go as soon as the load ends: a second load on it runs to
// its end while the first loader still waits for its key.
TEST_F(Load, SecondLoadDuringTheFirstOnesFinalWait) {
  if (Config::get().comMode) GTEST_SKIP() << "the console of a Wine run is not this terminal";
  const Bytes image = makeInputs(kHeader, kFooter, "first");
  makeInputs(kHeader, kFooter, "second");
  const std::string port = startSim({"--runs", "2", "--idle", "600000"});
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.push_back(port);
  TerminalRun first;
  ASSERT_TRUE(first.start(argv, dir_ + "/first", dir_ + "/first.err"));
  ASSERT_TRUE(first.readUntil("Done... Press any key\n", 15000)) << "no final wait";

  const RunResult second = runLoader({"--fast"}, port, 10000, "second");
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, e2e::successTranscript(image.size(), {0, 0, 0}));

  first.type("k");
  const RunResult r = first.wait(5000);
  EXPECT_FALSE(r.timedOut) << "the key did not end the first loader's wait";
  EXPECT_EQ(r.exitCode, 0);
  const SimEnd end = endSim(false, 5000);
  EXPECT_EQ(end.tries, 6) << end.log;
  expectDelivered(image, end, "second");
}

// --- the device misbehaves ---

struct LineFault {
  const char* name;
  std::vector<std::string> faults;
  std::vector<std::string> loaderOptions;
  std::size_t headerSize;  // no footer
  std::string output;      // a regular expression
  int exitCode;
  const char* why;  // in the loader's standard error
  std::uint64_t boundMs;
  int simTries;  // tries the device saw
};

void PrintTo(const LineFault& c, std::ostream* os) { *os << c.name; }

class DeviceFault : public Load, public ::testing::WithParamInterface<LineFault> {};

TEST_P(DeviceFault, EveryTryEndsAndTheOutcomeIsTrue) {
  const LineFault& c = GetParam();
  if (Config::get().comMode && c.faults.at(0) == "--hangup-mid-reply")
    GTEST_SKIP() << "a hung-up line reads as a silent one under Wine";
  makeInputs(c.headerSize, 0);
  const std::string port = startSim(c.faults);
  const RunResult r = runLoader(c.loaderOptions, port, c.boundMs);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(c.output))) << r.out;
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  // Waiting is not spinning: the loader sleeps through its reads.
  EXPECT_LT(r.cpuMs, 0.1 * r.wallMs + 300) << "CPU time " << r.cpuMs << " ms";
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries, c.simTries) << end.log;
}

const char* const kOneBlock = "6 bytes\n1 blocks\nBlock 0\n/\r";
const std::string k100Bad =
    std::string(kOneBlock) + "Write code:1, try=100\nError code:4\nDone\\.\\.\\. Press any key\n";

INSTANTIATE_TEST_SUITE_P(
    E2e, DeviceFault,
    ::testing::Values(
        // The device goes away after the first 3 bytes of block 2's reply,
        // while the loader still gathers it: it stops at once, no retry.
        LineFault{"HangUpMidReply",
                  {"--hangup-mid-reply", "1"},
                  {},
                  200,  // 204 bytes, 4 blocks
                  "204 bytes\n4 blocks\nBlock 3\n/\rWrite code:0, try=0\nBlock 2\n-\r"
                  "Write code:2, try=0\nError code:4\nDone\\.\\.\\. Press any key\n",
                  2,
                  "hung up during block 2",
                  4000,
                  2},
        // Three tries flooded: each still ends after its 10 reads, and the
        // fourth still finds flood bytes ahead of its reply (they came
        // after the purge), so the fifth gets through.
        LineFault{"FloodThenAnswers",
                  {"--flood", "3"},
                  {},
                  0,
                  std::string(kOneBlock) +
                      "Write code:0, try=4\nError code:0\nOk\nDone\\.\\.\\. Press any key\n",
                  0,
                  "",
                  6000,
                  5},
        // A flood without end: 100 tries of 10 full reads each, then the
        // bytes-but-no-reply outcome.
        LineFault{"FloodWithoutEnd",
                  {"--flood", "1000"},
                  {"--fast"},
                  0,
                  k100Bad,
                  2,
                  "wrong length or checksum",
                  60000,
                  100},
        // Every reply mis-summed. --fast ends each reply once its length is
        // in, so the 100 tries take seconds; the default mode's 100 tries of
        // about 1.1 s run on simulated time in the unit tests.
        LineFault{"BadChecksumEveryTry",
                  {"--corrupt", "1"},
                  {"--fast"},
                  0,
                  k100Bad,
                  2,
                  "wrong length or checksum",
                  30000,
                  100}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the image files ---

struct FileFault {
  const char* name;
  bool asUser;  // a permission case: root would get past it
  std::function<void(const std::string& folder)> prepare;
  std::vector<std::string> wrap;  // before the loader's command
  const char* why;                // in the loader's standard error
};

void PrintTo(const FileFault& c, std::ostream* os) { *os << c.name; }

void put(const std::string& path, std::size_t size, std::uint32_t seed = 7) {
  ASSERT_TRUE(e2e::writeFile(path, e2e::sampleBytes(size, seed))) << path;
}

const Bytes kOldImage = {'o', 'l', 'd'};

class ImageFault : public Load, public ::testing::WithParamInterface<FileFault> {};

// Nothing is sent (the port is never opened), an old image stays as it was,
// no temporary file is left, one line says what is wrong, and the exit code
// is 4.
TEST_P(ImageFault, SendsNothingAndSaysWhy) {
  const FileFault& c = GetParam();
  if (c.asUser) {
    if (Config::get().comMode) GTEST_SKIP() << "the Linux permission model only";
    dropPrivileges();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  if (Config::get().comMode && !c.wrap.empty())
    GTEST_SKIP() << "a file size limit ends Wine itself (SIGXFSZ) instead of failing the write";
  const std::string port = startSim({});
  const std::string in = folder("in");
  put(in + "/header.mgr", 100, 1);
  put(in + "/footer.mgr", 50, 2);
  ASSERT_TRUE(e2e::writeFile(in + "/r640_ext.mgr", kOldImage));
  c.prepare(in);
  wrap_ = c.wrap;
  const RunResult r = runLoader({}, port, 10000, "in");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, "Done... Press any key\n");
  EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  if (!std::filesystem::is_directory(in + "/r640_ext.mgr")) {
    EXPECT_EQ(e2e::readFile(in + "/r640_ext.mgr"), kOldImage);
  }
  for (const auto& entry : std::filesystem::directory_iterator(in))
    EXPECT_EQ(entry.path().filename().string().rfind("r640_ext.mgr.", 0), std::string::npos)
        << "temporary file left: " << entry.path();
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries + end.rejected, 0);
}

void replaceByFolder(const std::string& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, ImageFault,
    ::testing::Values(
        FileFault{"HeaderIsAFolder",
                  false,
                  [](const std::string& in) { replaceByFolder(in + "/header.mgr"); },
                  {},
                  "\"header.mgr\": it is not a regular file"},
        FileFault{"FooterIsAFolder",
                  false,
                  [](const std::string& in) { replaceByFolder(in + "/footer.mgr"); },
                  {},
                  "\"footer.mgr\": it is not a regular file"},
        FileFault{"HeaderUnreadable",
                  true,
                  [](const std::string& in) { chmod((in + "/header.mgr").c_str(), 0); },
                  {},
                  "\"header.mgr\": Permission denied"},
        FileFault{"Merged32001Bytes",
                  false,
                  [](const std::string& in) {
                    put(in + "/header.mgr", 20000, 1);
                    put(in + "/footer.mgr", 11999, 2);
                  },
                  {},
                  "more than 32000 bytes (\"header.mgr\" 20000 bytes, \"footer.mgr\" 11999"},
        FileFault{"ImageNameIsAFolder",
                  false,
                  [](const std::string& in) { replaceByFolder(in + "/r640_ext.mgr"); },
                  {},
                  "Cannot replace \"r640_ext.mgr\""},
        // The folder stays root's: an ordinary user cannot create files in it.
        FileFault{"ReadOnlyFolder",
                  true,
                  [](const std::string& in) { ASSERT_EQ(chown(in.c_str(), 0, 0), 0); },
                  {},
                  "Cannot create a temporary file for \"r640_ext.mgr\" in this folder: "
                  "Permission denied"},
        // A file size limit below the image: the write fails part way (the
        // signal it raises must not end the loader).
        FileFault{"DiskFull",
                  false,
                  [](const std::string& in) { put(in + "/header.mgr", 5000, 1); },
                  {"prlimit", "--fsize=1024", "--"},
                  "Cannot write \"r640_ext.mgr\" whole (is the disk full?)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty inputs count as missing ones: the six-byte image goes out.
TEST_F(Load, ZeroByteInputsSendTheSixByteImage) {
  const std::string in = folder("in");
  ASSERT_TRUE(e2e::writeFile(in + "/header.mgr", {}));
  ASSERT_TRUE(e2e::writeFile(in + "/footer.mgr", {}));
  const std::string port = startSim({});
  const RunResult r = runLoader({"--fast"}, port, 10000, "in");
  EXPECT_EQ(r.out, e2e::successTranscript(6, {0}));
  EXPECT_EQ(r.exitCode, 0);
  expectDelivered({4, 0, 0, 0, 0, 0}, endSim(), "in");
}

class LeftoverTemporary : public Load, public ::testing::WithParamInterface<bool> {};

// A temporary file left by an interrupted run (here read-only, and larger
// than the new image) neither blocks the run nor leaks into the image.
TEST_P(LeftoverTemporary, IsReplacedAndGone) {
  if (GetParam()) {
    if (Config::get().comMode) GTEST_SKIP() << "the Linux permission model only";
    dropPrivileges();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  const Bytes image = makeInputs(kHeader, kFooter, "in");
  const std::string in = dir_ + "/in";
  put(in + "/r640_ext.mgr.tmp", 4000, 9);
  chmod((in + "/r640_ext.mgr.tmp").c_str(), 0444);
  ASSERT_TRUE(e2e::writeFile(in + "/r640_ext.mgr", kOldImage));
  const std::string port = startSim({});
  const RunResult r = runLoader({"--fast"}, port, 10000, "in");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  expectDelivered(image, endSim(), "in");
  EXPECT_FALSE(std::filesystem::exists(in + "/r640_ext.mgr.tmp"));
}

INSTANTIATE_TEST_SUITE_P(E2e, LeftoverTemporary, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "AsAnOrdinaryUser" : "AsInvoked");
                         });

}  // namespace
