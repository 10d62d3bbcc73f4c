// The final key wait on a real terminal: a pty that is the child's controlling terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <ostream>
#include <string>

#include "platform/posix/posix_platform.h"
#include "test_support.h"

using platform::KeyWait;
using platform::PosixPlatform;
using posix_test::Clock;
using posix_test::msSince;
using posix_test::Pty;
using posix_test::runChild;

namespace {

// Child exit codes.
constexpr int kWrongResult = 1;
constexpr int kModeNotRestored = 2;
constexpr int kWrongRest = 3;
constexpr int kSetupFailed = 4;

// Compares the four flag words and, of the control characters, only VMIN and VTIME; a change to
// another c_cc entry or to the line speed would not show here.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// What is left on the terminal after the wait, read without waiting for a line.
std::string leftOver(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  // Without ICANON, bytes that no newline follows can be read too. The new mode stays on the
  // terminal, so this function may run only after the mode left by the wait has been captured.
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &t);
  std::string rest;
  pollfd p{fd, POLLIN, 0};
  // The rest counts as complete once 50 ms pass with no input; a timeout (0) or an error (-1) from
  // poll ends the loop.
  while (::poll(&p, 1, 50) == 1) {
    char c[64];
    const ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) break;
    rest.append(c, static_cast<std::size_t>(n));
  }
  return rest;
}

struct KeyCase {
  const char* what;
  std::string typedBefore;  // already waiting when the wait starts
  std::string typedDuring;  // typed once the child is waiting
  bool catchInterrupts;
  KeyWait expected;
  std::string rest;  // what the wait must leave unread
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of the
// raw escape bytes.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.what; }

class PosixKeyWait : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PosixKeyWait, TakesOneKeyFromTheTerminalAndRestoresItsMode) {
  const KeyCase& c = GetParam();
  Pty pty;
  ASSERT_TRUE(pty.open());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Typed before the child starts, so these bytes are queued on the terminal before the wait can
  // begin.
  if (!c.typedBefore.empty()) {
    ASSERT_EQ(::write(pty.master, c.typedBefore.data(), c.typedBefore.size()),
              static_cast<ssize_t>(c.typedBefore.size()));
  }
  bool stillWaiting = false;
  std::string echoed;

  const auto child = runChild(
      [&] {
        ::close(pty.master);
        // TIOCSCTTY needs a session leader that has no controlling terminal yet, hence setsid
        // first.
        if (::setsid() < 0 || ::ioctl(pty.slave, TIOCSCTTY, 0) != 0) return kSetupFailed;
        PosixPlatform os;
        if (c.catchInterrupts) os.catchInterrupts();
        termios before{};
        if (::tcgetattr(pty.slave, &before) != 0) return kSetupFailed;
        // Sent only after the mode is saved, so nothing the parent does on this signal can come
        // before that snapshot.
        if (::write(ready[1], "r", 1) != 1) return kSetupFailed;
        const KeyWait result = os.waitForKey();
        termios after{};
        if (::tcgetattr(pty.slave, &after) != 0) return kSetupFailed;
        if (result != c.expected) return kWrongResult;
        if (!sameMode(before, after)) return kModeNotRestored;
        // Comes last because leftOver changes the terminal's mode itself.
        if (leftOver(pty.slave) != c.rest) return kWrongRest;
        return 0;
      },
      5000,
      [&](pid_t pid) {
        // If the child never reports ready, this returns early and stillWaiting stays false, which
        // fails the cases that type during the wait.
        char r = 0;
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1 || ::read(ready[0], &r, 1) != 1) return;
        if (c.typedDuring.empty()) return;
        ::usleep(150 * 1000);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child still runs, 150 ms after it reported ready
        // and before any key was typed.
        stillWaiting = ::waitpid(pid, &status, WNOHANG) == 0;
        // Drop the echo of anything typed before, then type.
        pollfd m{pty.master, POLLIN, 0};
        char drop[256];
        while (::poll(&m, 1, 0) == 1 && ::read(pty.master, drop, sizeof drop) > 0) {
        }
        if (::write(pty.master, c.typedDuring.data(), c.typedDuring.size()) < 0) return;
        ::usleep(100 * 1000);
        while (::poll(&m, 1, 0) == 1) {
          const ssize_t n = ::read(pty.master, drop, sizeof drop);
          if (n <= 0) break;
          echoed.append(drop, static_cast<std::size_t>(n));
        }
      });
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(child.finished) << c.what << ": the wait did not end";
  EXPECT_EQ(child.signal, 0) << c.what;
  EXPECT_EQ(child.exitCode, 0) << c.what;
  if (!c.typedDuring.empty()) {
    EXPECT_TRUE(stillWaiting) << c.what << ": returned before the key";
    EXPECT_EQ(echoed, "") << c.what << ": the key was echoed";
  }
}

// A key may be several bytes and must be taken whole: for "\x1b[Az" the arrow is the three bytes
// ESC [ A, so only "z" may remain; "\xc3\xa9" is one character in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Keys, PosixKeyWait,
    ::testing::Values(KeyCase{"typed before", "ab", "", false, KeyWait::Key, "b"},
                      KeyCase{"arrow before", "\x1b[Az", "", false, KeyWait::Key, "z"},
                      KeyCase{"function key before", "\x1bOPq", "", false, KeyWait::Key, "q"},
                      KeyCase{"two-byte character before", "\xc3\xa9z", "", false, KeyWait::Key,
                              "z"},
                      KeyCase{"typed during", "", "x", false, KeyWait::Key, ""},
                      KeyCase{"Ctrl-C during", "", "\x03", true, KeyWait::Interrupted, ""}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        // Test names may not hold spaces or hyphens, so "Ctrl-C during" becomes "Ctrl_C_during".
        // The cast keeps bytes above 0x7f from reaching isalnum as negative values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(PosixKeyWaitNoTerminal, NoControllingTerminalMeansNoWait) {
  const auto child = runChild(
      [] {
        // The new session starts without a controlling terminal, which is the condition under
        // test.
        if (::setsid() < 0) return kSetupFailed;
        PosixPlatform os;
        const auto start = Clock::now();
        const KeyWait result = os.waitForKey();
        // Here kWrongRest stands for a wait that took more than 500 ms, even if its result was
        // right.
        if (msSince(start) > 500) return kWrongRest;
        return result == KeyWait::NoConsole ? 0 : kWrongResult;
      },
      5000);
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exitCode, 0);
}

}  // namespace
