// The key wait on the controlling terminal: one key, no echo, no Enter.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {

using posix::pollWithWake;
using posix::Wait;

namespace {

// Takes the rest of a key that arrives as several bytes (an escape sequence
// or a UTF-8 character), as far as it is already there.
void consumeRestOfKey(int fd, unsigned char first) {
  auto next = [fd](unsigned char& c) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5) == 1 && (p.revents & POLLIN) != 0 && ::read(fd, &c, 1) == 1;
  };
  unsigned char c = 0;
  if (first == 0x1b) {
    if (!next(c)) return;
    if (c == '[') {
      for (int i = 0; i < 16 && next(c); ++i) {
        if (c >= 0x40 && c <= 0x7e) return;
      }
    } else if (c == 'O') {
      next(c);
    }
    return;
  }
  int continuation = first >= 0xf0 ? 3 : first >= 0xe0 ? 2 : first >= 0xc0 ? 1 : 0;
  while (continuation-- > 0 && next(c)) {
  }
}

bool inForeground(int terminal) { return ::tcgetpgrp(terminal) == ::getpgrp(); }

// Standard output goes to this terminal (and not to a file, a pipe or
// another terminal).
bool outputIsTerminal() {
  struct stat out {};
  if (::isatty(STDOUT_FILENO) == 0 || ::fstat(STDOUT_FILENO, &out) != 0) return false;
  const auto terminal = posix::controllingTerminal();
  return !terminal || *terminal == out.st_rdev;
}

}  // namespace

KeyWait PosixPlatform::waitForKey() { return finalWait(std::string()); }

KeyWait PosixPlatform::finalWait(const std::string& prompt) {
  // The terminal itself, not standard input: a redirected stdin must not answer.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return KeyWait::NoConsole;
  termios saved{};
  // Started in the background (&, nohup): nobody is at the terminal for us,
  // and setting its mode would stop us (SIGTTOU).
  if (::tcgetattr(fd, &saved) != 0 || !inForeground(fd)) {
    ::close(fd);
    return KeyWait::NoConsole;
  }
  if (!prompt.empty() && !outputIsTerminal()) {
    // The prompt went to a file or a pipe: say on the terminal why it waits.
    const std::string line = prompt + "\n";
    const ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
  }
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW, not TCSAFLUSH: a key typed during the run must end the wait.
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    ::close(fd);
    return KeyWait::NoConsole;
  }
  bool isRaw = true;
  posix::catchStops(true);

  KeyWait result = KeyWait::NoConsole;
  while (true) {
    if (posix::takeStopRequest()) {
      // Ctrl-Z: give the terminal back as it was, stop, and on `fg` take it again.
      // The rest of the job may have stopped already, and the shell taken the
      // terminal back: then it is not ours to set, and setting it stops us
      // (SIGTTOU) until `fg`. Continued meanwhile, we are in the foreground
      // again and must not stop a second time, with nobody to continue us.
      if (inForeground(fd)) ::tcsetattr(fd, TCSANOW, &saved);
      isRaw = false;
      if (!posix::takeContinued()) {
        posix::catchStops(false);
        ::kill(::getpid(), SIGTSTP);  // returns once continued
        posix::catchStops(true);
      }
      posix::takeContinued();
      if (!inForeground(fd)) break;  // continued with `bg`: nobody to wait for
      ::tcgetattr(fd, &saved);
      isRaw = ::tcsetattr(fd, TCSANOW, &raw) == 0;
      if (!isRaw) break;
      continue;
    }
    if (posix::takeContinued()) {
      // Stopped by something else; the shell may have reset the terminal meanwhile.
      if (!inForeground(fd)) {
        isRaw = false;  // not ours to touch from the background
        break;
      }
      termios now{};
      if (::tcgetattr(fd, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) != 0) {
        saved = now;
        ::tcsetattr(fd, TCSANOW, &raw);
      }
    }
    short revents = 0;
    const Wait w = pollWithWake(fd, POLLIN, -1, revents);
    if (w == Wait::Interrupted) {
      result = KeyWait::Interrupted;
      break;
    }
    if (w == Wait::Error) break;
    if (w == Wait::Nothing) continue;
    if ((revents & POLLIN) == 0) break;  // the terminal hung up
    unsigned char key = 0;
    const ssize_t n = ::read(fd, &key, 1);
    if (n == 1) {
      consumeRestOfKey(fd, key);
      result = KeyWait::Key;
      break;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  posix::catchStops(false);
  if (isRaw) ::tcsetattr(fd, TCSANOW, &saved);
  ::close(fd);
  return result;
}

bool PosixPlatform::startKeys() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (::tcgetattr(fd, &keysSaved_) != 0 || !inForeground(fd)) {
    ::close(fd);
    return false;
  }
  keysRaw_ = keysSaved_;
  keysRaw_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keysRaw_.c_cc[VMIN] = 0;
  keysRaw_.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &keysRaw_) != 0) {
    ::close(fd);
    return false;
  }
  keysFd_ = fd;
  posix::catchStops(true);
  return true;
}

std::string PosixPlatform::readKeys(std::uint32_t ms) {
  if (keysFd_ < 0) {
    short none = 0;
    pollWithWake(-1, 0, static_cast<int>(ms), none, nullptr, posix::SignalCut::New);
    return {};
  }
  if (posix::takeStopRequest()) {
    // Ctrl-Z: the terminal as it was while stopped, the board's mode after `fg`.
    if (inForeground(keysFd_)) ::tcsetattr(keysFd_, TCSANOW, &keysSaved_);
    if (!posix::takeContinued()) {
      posix::catchStops(false);
      ::kill(::getpid(), SIGTSTP);
      posix::catchStops(true);
    }
    posix::takeContinued();
    if (inForeground(keysFd_)) ::tcsetattr(keysFd_, TCSANOW, &keysRaw_);
  }
  short revents = 0;
  const Wait w =
      pollWithWake(keysFd_, POLLIN, static_cast<int>(ms), revents, nullptr, posix::SignalCut::New);
  if (w != Wait::Ready || (revents & POLLIN) == 0) {
    // A terminal that hung up would wake every poll at once: keep the pause.
    if (w == Wait::Error || (w == Wait::Ready && (revents & POLLIN) == 0)) {
      endKeys();
      return readKeys(ms);
    }
    return {};
  }
  char bytes[64];
  const ssize_t n = ::read(keysFd_, bytes, sizeof bytes);
  return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
}

void PosixPlatform::endKeys() {
  if (keysFd_ < 0) return;
  posix::catchStops(false);
  if (inForeground(keysFd_)) ::tcsetattr(keysFd_, TCSANOW, &keysSaved_);
  ::close(keysFd_);
  keysFd_ = -1;
}

long PosixPlatform::writeStandard(StandardStream stream, std::string_view bytes, std::uint32_t ms,
                                  std::string& error) {
  const int fd = stream == StandardStream::Out ? STDOUT_FILENO : STDERR_FILENO;
  if (bytes.empty()) return 0;
  // Standard output is shared with the shell and the programs beside us: it
  // cannot be made non-blocking, so room is waited for first.
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(ms));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0 || (p.revents & POLLNVAL) != 0) {
    error = ready < 0 ? std::strerror(errno) : "it is not open";
    return -1;
  }
  // Room is said for a pipe's one piece, not for more.
  const std::size_t size = std::min<std::size_t>(bytes.size(), PIPE_BUF);
  const ssize_t n = ::write(fd, bytes.data(), size);
  if (n >= 0) return static_cast<long>(n);
  if (errno == EINTR || errno == EAGAIN) return 0;
  error = std::strerror(errno);
  return -1;
}

InputRead PosixPlatform::readInput(std::uint32_t ms, std::string& bytes) {
  short revents = 0;
  const Wait w = pollWithWake(STDIN_FILENO, POLLIN, static_cast<int>(ms), revents);
  if (w == Wait::Error) return InputRead::End;
  if (w != Wait::Ready) return InputRead::Nothing;
  if ((revents & (POLLIN | POLLHUP)) == 0) return InputRead::End;
  char got[512];
  const ssize_t n = ::read(STDIN_FILENO, got, sizeof got);
  if (n > 0) {
    bytes.append(got, static_cast<std::size_t>(n));
    return InputRead::Bytes;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return InputRead::Nothing;
  return InputRead::End;
}

bool PosixPlatform::startLiveOutput() { return ::isatty(STDOUT_FILENO) == 1; }

int PosixPlatform::outputColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int PosixPlatform::outputRows() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_row;
  return 0;
}

}  // namespace platform
