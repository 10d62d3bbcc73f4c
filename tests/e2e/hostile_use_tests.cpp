// A user or a device that does what nobody meant: late and repeated replies,
// loaders run side by side, output that goes away, descriptors closed at
// start. Each case has a bound on its time and must never end in a false
// success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

// --- late replies sent twice ---

struct DuplicateCase {
  const char* name;
  std::vector<std::string> faults;
  std::string tail;  // how the console output ends
  int exitCode;
  int blocksSent;
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class DuplicateReply : public Load, public ::testing::WithParamInterface<DuplicateCase> {};

// Each reply comes 25 ms after its request (after the loader's 20 ms reply
// delay) and again 10 ms later, inside the next try's 30 ms pause. The copy
// must never be taken as the next block's reply: the outcome is the device's
// own answer to every block.
TEST_P(DuplicateReply, FastEndsWithTheDevicesRealAnswer) {
  const DuplicateCase& c = GetParam();
  const Bytes image = makeInputs(kHeader, kFooter);
  std::vector<std::string> faults = {"--think", "25", "--duplicate-reply", "10"};
  faults.insert(faults.end(), c.faults.begin(), c.faults.end());
  const std::string port = startSim(faults);
  const RunResult r = runLoader({"--fast"}, port, 20000);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
  ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
  EXPECT_EQ(e2e::triesInOutput(r.out), std::vector<int>(c.blocksSent, 0)) << r.out;
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries, c.blocksSent) << end.log;
  if (c.exitCode == 0) expectDelivered(image, end);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, DuplicateReply,
    ::testing::Values(
        DuplicateCase{"LastBlockRefused",
                      {"--refuse", "0:2"},
                      "Error code:0\nInvalid data\nDone... Press any key\n",
                      3,
                      3},
        DuplicateCase{"MiddleBlockRefused",
                      {"--refuse", "1:3"},
                      "Block 1\n-\rWrite code:0, try=0\nError code:0\nNo access\n"
                      "Done... Press any key\n",
                      3,
                      2},
        DuplicateCase{"EveryBlockAccepted", {}, "Error code:0\nOk\nDone... Press any key\n", 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a line that echoes ---

// A loopback plug instead of the device: every request comes straight back,
// well formed but not a reply. The load fails, and the reason says why.
TEST_F(Load, LoopbackPlugIsNamed) {
  if (Config::get().comMode) GTEST_SKIP() << "a pseudo-terminal of the test's own";
  makeInputs(2, 2);
  int master = -1, slave = -1;
  char name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  close(slave);
  std::atomic<bool> stop{false};
  std::thread plug([&] {
    char buf[256];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20) != 1 || (p.revents & POLLIN) == 0) continue;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0 && write(master, buf, static_cast<std::size_t>(n)) != n) break;
    }
  });
  const RunResult r = runLoader({"--fast"}, name, 10000);
  stop = true;
  plug.join();
  close(master);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out,
            "6 bytes\n1 blocks\nBlock 0\n/\rWrite code:0, try=0\nError code:4\n"
            "Done... Press any key\n");
  EXPECT_EQ(r.err,
            "The reply to block 0 was the request itself: the line echoes what is sent (a "
            "loopback plug, or a half-duplex adapter?).\n");
}

// --- run in the wrong folder ---

// No inputs there: the six-byte image is still loaded as it always was, but
// standard error names each missing input and the folder.
TEST_F(Load, WrongFolderWarnsOfEachMissingInput) {
  const std::string empty = folder("empty");
  const std::string port = startSim({});
  const RunResult r = runLoader({"--fast"}, port, 10000, "empty");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, e2e::successTranscript(6, {0}));
  const std::string real = std::filesystem::canonical(empty).string();
  if (Config::get().comMode) {
    // Wine names the folder its own way (Z:\\...).
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_NE(r.err.find("\"header.mgr\" is missing in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"footer.mgr\" is missing in "), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, "Warning: \"header.mgr\" is missing in " + real +
                         "; it becomes two zero bytes of the image.\n"
                         "Warning: \"footer.mgr\" is missing in " +
                         real + "; it becomes two zero bytes of the image.\n");
  }
  expectDelivered({4, 0, 0, 0, 0, 0}, endSim(), "empty");
}

// --- options mistyped ---

// A single-dash word is bad usage (64) and touches nothing; -h is the help.
TEST_F(Load, DashArgumentsTouchNothing) {
  makeInputs(kHeader, kFooter);
  const std::string port = startSim({});
  for (const char* arg : {"-v", "-fast", "-x", "-"}) {
    SCOPED_TRACE(arg);
    const RunResult r = runLoader({arg}, port, 5000);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    // One line of error and one to the usage, not the whole usage (CR LF under Wine).
    std::string err = r.err;
    std::erase(err, '\r');
    EXPECT_EQ(err,
              std::string("baseloader: unknown option: ") + arg + "\nTry 'baseloader --help'.\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/r640_ext.mgr"));
  }
  const RunResult help = runLoader({"-h"}, port, 5000);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: baseloader", 0), 0u) << help.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/r640_ext.mgr"));
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries + end.rejected, 0);
}

// --- output that goes away, descriptors closed at start ---

// `baseloader ... | head -4`: the pipe closes after four lines, and the load
// still runs to its end with its true exit code.
TEST_F(Load, OutputPipeClosedEarlyDoesNotStopTheLoad) {
  const Bytes image = makeInputs(500, 100);  // 602 bytes, 10 blocks
  const std::string port = startSim({});
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   R"({ "$0" "$@"; echo "exit=$?" >&2; } | head -n 4)"};
  argv.insert(argv.end(), Config::get().loaderCommand.begin(), Config::get().loaderCommand.end());
  argv.insert(argv.end(), {"--fast", "--no-wait", port});
  Process p;
  ASSERT_TRUE(p.start(argv, dir_));
  const RunResult r = p.wait(20000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "602 bytes\n10 blocks\nBlock 9\n/\rWrite code:0, try=0\n");
  EXPECT_EQ(r.err, "exit=0\n") << "the loader must carry on when its output goes away";
  expectDelivered(image, endSim());
}

// Started with standard input, output and error closed: the loader runs as
// with them sent nowhere, without spinning.
TEST_F(Load, ClosedStandardDescriptors) {
  if (Config::get().comMode) GTEST_SKIP() << "POSIX descriptors";
  const Bytes image = makeInputs(kHeader, kFooter);
  const std::string port = startSim({"--noise", "--runs", "2"});
  for (const char* closing : {">&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string(R"(exec "$0" "$@" )") + closing};
    argv.insert(argv.end(), Config::get().loaderCommand.begin(), Config::get().loaderCommand.end());
    // --trace: standard error is written all the time.
    argv.insert(argv.end(), {"--fast", "--trace", "--no-wait", port});
    Process p;
    ASSERT_TRUE(p.start(argv, dir_));
    const RunResult r = p.wait(20000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.cpuMs, 0.2 * r.wallMs + 200) << "CPU time " << r.cpuMs << " ms of " << r.wallMs;
    if (std::string(closing) == ">&- 2>&-") continue;
    expectDelivered(image, endSim());
  }
}

// --- a person at a real terminal: a shell with job control under tmux ---

// A tmux server of our own (its own socket) running an interactive bash.
class Tmux {
 public:
  ~Tmux() {
    if (!socket_.empty()) tmux({"kill-server"});
  }
  bool start(const std::string& dir) {
    static int count = 0;
    socket_ = "baseloader-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    return tmux({"-f",   "/dev/null", "new-session", "-d",          "-s",
                 "t",    "-x",        "160",         "-y",          "50",
                 "-c",   dir,         "env",         "PS1=$ ",      "TERM=xterm",
                 "bash", "--norc",    "--noprofile", "--noediting", "-i"});
  }
  // Types a line into the shell.
  bool line(const std::string& text) {
    return tmux({"send-keys", "-t", "t", "-l", text}) && tmux({"send-keys", "-t", "t", "Enter"});
  }
  bool key(const std::string& name) { return tmux({"send-keys", "-t", "t", name}); }
  std::string screen() { return output({"capture-pane", "-p", "-J", "-t", "t", "-S", "-"}); }
  bool screenShows(const std::string& text, std::uint64_t timeoutMs) {
    const std::uint64_t until = e2e::nowMs() + timeoutMs;
    while (screen().find(text) == std::string::npos) {
      if (e2e::nowMs() >= until) return false;
      usleep(50000);
    }
    return true;
  }
  // The terminal's mode as the programs on it see it.
  termios mode() {
    termios t{};
    std::string tty = output({"display-message", "-p", "-t", "t", "#{pane_tty}"});
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      tcgetattr(fd, &t);
      close(fd);
    }
    return t;
  }

 private:
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"tmux", "-L", socket_};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  bool tmux(const std::vector<std::string>& args) const {
    Process p;
    return p.start(argv(args), "/") && p.wait(10000).exitCode == 0;
  }
  std::string output(const std::vector<std::string>& args) const {
    Process p;
    if (!p.start(argv(args), "/")) return {};
    return p.wait(10000).out;
  }
  std::string socket_;
};

// A shell word for any text.
std::string shellWord(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class AtATerminal : public Load {
 protected:
  void SetUp() override {
    Load::SetUp();
    if (Config::get().comMode) GTEST_SKIP() << "a Linux shell's terminal";
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux not installed";
    image_ = makeInputs(kHeader, kFooter, "in");
    port_ = startSim({"--idle", "600000"});
    ASSERT_TRUE(tmux_.start(dir_ + "/in"));
    loader_ = shellWord(Config::get().loaderCommand.at(0)) + " --fast " + shellWord(port_);
  }
  // The shell has written the exit code of the command line to status.
  std::string status(std::uint64_t timeoutMs) {
    const std::string path = dir_ + "/in/status";
    const std::uint64_t until = e2e::nowMs() + timeoutMs;
    while (e2e::nowMs() < until) {
      std::string text = e2e::readText(path);
      if (!text.empty() && text.back() == '\n') return text;
      usleep(50000);
    }
    return {};
  }
  void expectLoaded() {
    EXPECT_EQ(e2e::readText(dir_ + "/in/out"), e2e::successTranscript(image_.size(), {0, 0, 0}));
    const SimEnd end = endSim(false, 5000);
    EXPECT_NE(end.log.find("the loader closed the line"), std::string::npos) << end.log;
    expectDelivered(image_, end, "in");
  }

  Bytes image_;
  std::string port_;
  std::string loader_;
  Tmux tmux_;
};

bool rawMode(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }

// Standard output to a file: the prompt shows on the terminal as well, and a
// key typed there ends the wait.
TEST_F(AtATerminal, OutputToAFileShowsThePromptOnTheTerminal) {
  ASSERT_TRUE(tmux_.line(loader_ + " > out; echo \"exit=$?\" > status"));
  ASSERT_TRUE(tmux_.screenShows("Done... Press any key", 15000)) << tmux_.screen();
  EXPECT_EQ(status(300), "") << "ended without a key";
  tmux_.key("k");
  EXPECT_EQ(status(5000), "exit=0\n") << tmux_.screen();
  expectLoaded();
}

// Started in the background, it is not stopped by the terminal and does not
// wait for a key: it ends as with --no-wait.
TEST_F(AtATerminal, InTheBackgroundItDoesNotWait) {
  for (const char* prefix : {"", "nohup "}) {
    SCOPED_TRACE(prefix);
    std::filesystem::remove(dir_ + "/in/status");
    ASSERT_TRUE(
        tmux_.line(prefix + loader_ + " > out 2> err & wait $!; echo \"exit=$?\" > status"));
    EXPECT_EQ(status(15000), "exit=0\n") << tmux_.screen();
    EXPECT_EQ(tmux_.screen().find("Stopped"), std::string::npos) << tmux_.screen();
    EXPECT_EQ(e2e::readText(dir_ + "/in/out"), e2e::successTranscript(image_.size(), {0, 0, 0}));
    if (*prefix == '\0') expectLoaded();
    if (*prefix != '\0') break;
    // Another device for the second run.
    port_ = startSim({"--idle", "600000"});
    loader_ = shellWord(Config::get().loaderCommand.at(0)) + " --fast " + shellWord(port_);
  }
}

// Ctrl-Z during the key wait gives the terminal back as it was; after `fg`
// the wait takes one key without echo again.
TEST_F(AtATerminal, CtrlZAndFgDuringTheWait) {
  // One job of two processes, so the status is the loader's real end.
  ASSERT_TRUE(tmux_.line("sh -c " + shellWord(loader_ + "; echo \"exit=$?\" > status")));
  ASSERT_TRUE(tmux_.screenShows("Done... Press any key", 15000)) << tmux_.screen();
  std::uint64_t until = e2e::nowMs() + 3000;
  while (!rawMode(tmux_.mode()) && e2e::nowMs() < until) usleep(20000);
  ASSERT_TRUE(rawMode(tmux_.mode())) << "the wait never took the terminal";
  tmux_.key("C-z");
  ASSERT_TRUE(tmux_.screenShows("Stopped", 5000)) << tmux_.screen();
  EXPECT_FALSE(rawMode(tmux_.mode())) << "the terminal was left without echo";
  ASSERT_TRUE(tmux_.line("fg"));
  until = e2e::nowMs() + 3000;
  while (!rawMode(tmux_.mode()) && e2e::nowMs() < until) usleep(20000);
  EXPECT_TRUE(rawMode(tmux_.mode())) << "after fg the wait is not one key without echo";
  EXPECT_EQ(status(300), "");
  tmux_.key("x");
  EXPECT_EQ(status(5000), "exit=0\n") << tmux_.screen();
  EXPECT_FALSE(rawMode(tmux_.mode())) << "terminal not restored";
}

// The state letter of a process ('T' when stopped), or 0 when it is gone.
char processState(pid_t pid) {
  const std::string stat = e2e::readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Ctrl-Z reaches the loader only after the rest of its job has stopped and
// the shell has taken the terminal back (a slow machine): the loader must
// stop without touching the terminal, and after `fg` wait for a key again
// instead of stopping a second time with nobody to continue it.
TEST_F(AtATerminal, CtrlZAfterTheShellTookTheTerminalBack) {
  ASSERT_TRUE(tmux_.line("sh -c " +
                         shellWord("echo $$ > shell; " + loader_ + "; echo \"exit=$?\" > status")));
  ASSERT_TRUE(tmux_.screenShows("Done... Press any key", 15000)) << tmux_.screen();
  std::uint64_t until = e2e::nowMs() + 3000;
  while (!rawMode(tmux_.mode()) && e2e::nowMs() < until) usleep(20000);
  ASSERT_TRUE(rawMode(tmux_.mode())) << "the wait never took the terminal";
  const pid_t shell = std::stoi(e2e::readText(dir_ + "/in/shell"));
  std::string children = e2e::readText("/proc/" + std::to_string(shell) + "/task/" +
                                       std::to_string(shell) + "/children");
  const pid_t loader = std::atoi(children.c_str());
  ASSERT_GT(loader, 0) << "no loader under the shell";

  ASSERT_EQ(kill(shell, SIGSTOP), 0);
  ASSERT_TRUE(tmux_.screenShows("Stopped", 5000)) << tmux_.screen();
  ASSERT_EQ(kill(loader, SIGTSTP), 0);
  until = e2e::nowMs() + 3000;
  while (processState(loader) != 'T' && e2e::nowMs() < until) usleep(20000);
  EXPECT_EQ(processState(loader), 'T') << "the loader went on in the background";
  EXPECT_FALSE(rawMode(tmux_.mode())) << "the shell's terminal was changed from the background";

  ASSERT_TRUE(tmux_.line("fg"));
  until = e2e::nowMs() + 3000;
  while (!rawMode(tmux_.mode()) && e2e::nowMs() < until) usleep(20000);
  EXPECT_TRUE(rawMode(tmux_.mode())) << "after fg the wait is not one key without echo";
  EXPECT_NE(processState(loader), 'T') << "the loader stopped again after fg";
  tmux_.key("x");
  EXPECT_EQ(status(5000), "exit=0\n") << tmux_.screen();
  EXPECT_FALSE(rawMode(tmux_.mode())) << "terminal not restored";
}

// --- loaders side by side ---

// The temporary image files a run may have left in a folder.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("r640_ext.mgr.", 0) == 0) names.push_back(name);
  }
  return names;
}

// A station runs one loader per port, all started at once in the same
// folder: every one builds the image, loads it and succeeds, the image is
// always whole, and no temporary file is left.
TEST_F(Load, EightLoadersAtOnceInOneFolder) {
  constexpr int kLoaders = 8, kRounds = 4;
  const Bytes image = makeInputs(3000, 1000, "in");  // 4002 bytes, 63 blocks
  const std::string in = dir_ + "/in";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Process>> sims, loaders;
    std::vector<std::string> ports;
    for (int i = 0; i < kLoaders; ++i) {
      sims.push_back(std::make_unique<Process>());
      const std::string tag = std::to_string(round) + "-" + std::to_string(i);
      ports.push_back(
          startSim(*sims.back(), {}, "received-" + tag + ".bin", "sim-" + tag + ".log"));
    }
    for (int i = 0; i < kLoaders; ++i) {
      loaders.push_back(std::make_unique<Process>());
      startLoader(*loaders.back(), {"--fast"}, ports[static_cast<std::size_t>(i)], "in");
    }
    for (int i = 0; i < kLoaders; ++i) {
      RunResult r = loaders[static_cast<std::size_t>(i)]->wait(60000);
      if (Config::get().comMode && r.exitCode == 1 && r.out.empty() && r.err.empty()) {
        // Wine's launcher, not the loader: it printed nothing, not even the
        // image size, and its device saw nothing. Once more, on its own.
        Process again;
        startLoader(again, {"--fast"}, ports[static_cast<std::size_t>(i)], "in");
        r = again.wait(60000);
      }
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 0) << "loader " << i << ": " << r.err;
      EXPECT_EQ(r.out, e2e::successTranscript(image.size(), std::vector<int>(63, 0)))
          << "loader " << i;
    }
    for (int i = 0; i < kLoaders; ++i) {
      sims[static_cast<std::size_t>(i)]->signal(SIGTERM);
      EXPECT_FALSE(sims[static_cast<std::size_t>(i)]->wait(10000).timedOut);
      const std::string tag = std::to_string(round) + "-" + std::to_string(i);
      const Bytes got = e2e::readFile(dir_ + "/received-" + tag + ".bin");
      ASSERT_GE(got.size(), image.size()) << "device " << i;
      EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin())) << "device " << i;
    }
    EXPECT_EQ(e2e::readFile(in + "/r640_ext.mgr"), image);
    EXPECT_EQ(leftovers(in), std::vector<std::string>{});
  }
}

}  // namespace
