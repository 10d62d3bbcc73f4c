// The serial line on termios: exclusive open, settings, purge, and reads and
// writes governed by the Win32 timeout rules on a monotonic clock.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/posix/port_lock.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {

using posix::Clock;
using posix::msUntil;
using posix::pollWithWake;
using posix::typeFileSaysNoUart;
using posix::Wait;

namespace {
// Each port's thread asks about its own last open.
thread_local OpenError openError;

struct SpeedEntry {
  std::uint32_t baud;
  speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

std::optional<speed_t> speedFor(std::uint32_t baud) {
  for (const auto& entry : kSpeeds) {
    if (entry.baud == baud) return entry.speed;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parseDecimal(const std::string& text, std::uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

OpenError permissionReason(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return OpenError::of(name, ": ", "permission denied");
  // Joining the group helps only when the group may read and write.
  const bool groupMayOpen = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (groupMayOpen && st.st_gid != 0) {
    if (const group* g = ::getgrgid(st.st_gid); g != nullptr && g->gr_name != nullptr) {
      return OpenError::of(
          name, ": ",
          std::string("permission denied: add your user to the group '") + g->gr_name + "'");
    }
  }
  std::string who = "root";
  if (st.st_uid != 0) {
    const passwd* p = ::getpwuid(st.st_uid);
    who = (p != nullptr && p->pw_name != nullptr ? std::string(p->pw_name)
                                                 : "user " + std::to_string(st.st_uid)) +
          " and root";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return OpenError::of(name, ": ",
                       "permission denied: only " + who + " may open it (mode " + mode + ")");
}

OpenError openErrorReason(const std::string& name, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
      return OpenError::of(name, " ", "does not exist");
    case EBUSY:
      return OpenError::of(name, " is ", "in use by another program");
    case EACCES:
    case EPERM:
      return permissionReason(name);
    case EISDIR:
      return OpenError::of(name, " is ", "not a terminal device");
    default:
      return OpenError::of(name, ": ", std::strerror(error));
  }
}

bool hasNoUart(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return typeFileSaysNoUart("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev)) + "/type");
}

}  // namespace

OpenError ownTerminalReason(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  // TTYAUX_MAJOR: 5:0 is /dev/tty, 5:2 is /dev/ptmx (also as /dev/pts/ptmx).
  if (st.st_rdev == makedev(5, 0))
    return OpenError::of(name, " is ", "this program's own terminal, not a serial port");
  if (st.st_rdev == makedev(5, 2))
    return OpenError::of(name, " ", "makes new pseudo-terminals; it is not a serial port");
  if (const auto ctty = posix::controllingTerminal(); ctty && *ctty == st.st_rdev)
    return OpenError::of(name, " is ", "the terminal this program runs in, not a serial port");
  const char* const streams[] = {"input", "output", "error"};
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat s {};
    if (::isatty(fd) != 0 && ::fstat(fd, &s) == 0 && s.st_rdev == st.st_rdev)
      return OpenError::of(name, " is ",
                           std::string("the terminal of this program's standard ") + streams[fd] +
                               ", not a serial port");
  }
  return {};
}

std::string PosixPlatform::comDeviceName(int portNumber) const {
  if (portNumber < 1 || portNumber > 255) return "";
  return "/dev/ttyS" + std::to_string(portNumber - 1);
}

bool PosixPlatform::buildSettings(const char* text, LineSettings& out) {
  if (text == nullptr) return false;
  LineSettings s;
  s.dataBits = 8;
  s.parity = Parity::None;
  s.stopBits = 1;
  s.dtr = LineControl::Enable;
  s.rts = LineControl::Enable;
  bool haveBaud = false;

  const std::string all(text);
  std::size_t pos = 0;
  while (true) {
    pos = all.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) break;
    const std::size_t end = std::min(all.find_first_of(" \t", pos), all.size());
    const std::string token = all.substr(pos, end - pos);
    pos = end;
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = lower(token.substr(0, eq));
    const std::string value = token.substr(eq + 1);
    if (key == "baud") {
      if (!parseDecimal(value, s.baud) || !speedFor(s.baud)) return false;
      haveBaud = true;
    } else if (key == "parity") {
      if (value.size() != 1) return false;
      switch (std::toupper(static_cast<unsigned char>(value[0]))) {
        case 'N':
          s.parity = Parity::None;
          break;
        case 'O':
          s.parity = Parity::Odd;
          break;
        case 'E':
          s.parity = Parity::Even;
          break;
        case 'M':
          s.parity = Parity::Mark;
          break;
        case 'S':
          s.parity = Parity::Space;
          break;
        default:
          return false;
      }
    } else if (key == "data") {
      if (value.size() != 1 || value[0] < '5' || value[0] > '8') return false;
      s.dataBits = static_cast<std::uint8_t>(value[0] - '0');
    } else if (key == "stop") {
      if (value != "1" && value != "2") return false;
      s.stopBits = static_cast<std::uint8_t>(value[0] - '0');
    } else {
      return false;
    }
  }
  if (!haveBaud) return false;
  out = s;
  return true;
}

Timeouts PosixPlatform::timeoutsOf(Handle h) const {
  const std::lock_guard<std::mutex> lock(timeoutsMutex_);
  const auto it = timeouts_.find(h);
  return it != timeouts_.end() ? it->second : Timeouts{};
}

void PosixPlatform::setTimeoutsOf(Handle h, const Timeouts& t) {
  const std::lock_guard<std::mutex> lock(timeoutsMutex_);
  timeouts_[h] = t;
}

Handle PosixPlatform::openDevice(const std::string& name) {
  openError = {};
  if (name.empty()) {
    openError = {"no serial device has that port number here",
                 "no serial device has that port number here"};
    return kInvalidHandle;
  }
  // Taken as the port, the user's own terminal would be set raw under them,
  // filled with frames, and left broken.
  if (OpenError own = ownTerminalReason(name); !own.empty()) {
    openError = std::move(own);
    return kInvalidHandle;
  }
  // The lock comes before the open: the open alone raises DTR and RTS on a
  // line that another program may be using. Where no lock can be made, the
  // flock and TIOCEXCL below still keep a second program out.
  std::string lockPath;
  if (posix::takeLock(lockDir_, name, lockPath) == posix::LockResult::InUse) {
    openError = OpenError::of(name, " is ", "in use by another program");
    return kInvalidHandle;
  }
  // O_NOCTTY: the line must never become our controlling terminal.
  // O_NONBLOCK: do not wait for carrier; every wait goes through poll.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    openError = openErrorReason(name, errno);
    posix::releaseLock(lockPath);
    return kInvalidHandle;
  }
  // The kernel raised DTR and RTS in the open (unless the speed was B0):
  // drop them before anything else. A pty refuses this, which is no failure.
  int modemLines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &modemLines);
  auto fail = [&](OpenError reason) {
    openError = std::move(reason);
    ::close(fd);
    posix::releaseLock(lockPath);
    return kInvalidHandle;
  };
  if (::isatty(fd) == 0) return fail(OpenError::of(name, " is ", "not a terminal device"));
  if (hasNoUart(fd))
    return fail(OpenError::of(name, " ", "does not exist (no serial port hardware behind it)"));
  // Root ignores TIOCEXCL, so the lock is what keeps a second instance out then.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return fail(OpenError::of(name, " is ", "in use by another program"));
    return fail(OpenError::of(name, ": ", std::string("cannot lock it: ") + std::strerror(e)));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    return fail(OpenError::of(name, ": ",
                              std::string("cannot take it exclusively: ") + std::strerror(errno)));
  }
  setTimeoutsOf(fd, Timeouts{});
  if (!lockPath.empty()) {
    const std::lock_guard<std::mutex> lock(timeoutsMutex_);
    lockFiles_[fd] = lockPath;
  }
  return fd;
}

bool termiosFor(const LineSettings& settings, termios& tio) {
  const auto speed = speedFor(settings.baud);
  if (!speed) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
  tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
  switch (settings.dataBits) {
    case 5:
      tio.c_cflag |= CS5;
      break;
    case 6:
      tio.c_cflag |= CS6;
      break;
    case 7:
      tio.c_cflag |= CS7;
      break;
    case 8:
      tio.c_cflag |= CS8;
      break;
    default:
      return false;
  }
  switch (settings.parity) {
    case Parity::None:
      break;
    case Parity::Odd:
      tio.c_cflag |= PARENB | PARODD;
      break;
    case Parity::Even:
      tio.c_cflag |= PARENB;
      break;
#ifdef CMSPAR
    case Parity::Mark:
      tio.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case Parity::Space:
      tio.c_cflag |= PARENB | CMSPAR;
      break;
#endif
    default:
      return false;
  }
  if (settings.stopBits == 2) {
    tio.c_cflag |= CSTOPB;
  } else if (settings.stopBits != 1) {
    return false;
  }
  // Termios has no DTR flow control; RTS handshake is RTS/CTS.
  if (settings.dtr == LineControl::Handshake) return false;
  if (settings.rts == LineControl::Handshake) tio.c_cflag |= CRTSCTS;
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return ::cfsetispeed(&tio, *speed) == 0 && ::cfsetospeed(&tio, *speed) == 0;
}

bool PosixPlatform::setSettings(Handle h, const LineSettings& settings) {
  const int fd = static_cast<int>(h);
  if (h < 0) return false;
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0 || !termiosFor(settings, tio)) return false;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;

  // Only the speed is checked back: some USB CDC devices do not echo every flag.
  termios back{};
  if (::tcgetattr(fd, &back) != 0 || ::cfgetospeed(&back) != ::cfgetospeed(&tio)) return false;

  int dropBits = 0, raiseBits = 0;
  (settings.dtr == LineControl::Disable ? dropBits : raiseBits) |= TIOCM_DTR;
  if (settings.rts == LineControl::Disable) dropBits |= TIOCM_RTS;
  if (settings.rts == LineControl::Enable) raiseBits |= TIOCM_RTS;
  // A pseudo-terminal has no modem lines and refuses these; that is no failure.
  auto modem = [fd](unsigned long request, int bits) {
    if (bits == 0 || ::ioctl(fd, request, &bits) == 0) return true;
    return errno == ENOTTY || errno == EINVAL;
  };
  return modem(TIOCMBIC, dropBits) && modem(TIOCMBIS, raiseBits);
}

bool PosixPlatform::setTimeouts(Handle h, const Timeouts& timeouts) {
  if (h < 0) return false;
  setTimeoutsOf(h, timeouts);
  return true;
}

// A POSIX tty keeps no sticky error state that stops further transfers (as
// Win32 does after a line error), so there is nothing to clear.
void PosixPlatform::clearErrors(Handle /*h*/) {}

void PosixPlatform::purge(Handle h) {
  if (h >= 0) ::tcflush(static_cast<int>(h), TCIOFLUSH);
}

std::uint32_t PosixPlatform::write(Handle h, const std::uint8_t* bytes, std::uint32_t count) {
  if (h < 0 || count == 0) return 0;
  const int fd = static_cast<int>(h);
  const Timeouts t = timeoutsOf(h);
  const bool limited = t.writeTotalConstant != 0 || t.writeTotalMultiplier != 0;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::uint64_t{t.writeTotalConstant} +
                                               std::uint64_t{t.writeTotalMultiplier} * count);
  std::uint32_t written = 0;
  while (written < count) {
    const ssize_t n = ::write(fd, bytes + written, count - written);
    if (n > 0) {
      written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    const int timeoutMs = limited ? msUntil(deadline) : -1;
    if (timeoutMs == 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
  }
  return written;
}

ReadResult PosixPlatform::read(Handle h, std::uint8_t* into, std::uint32_t maxCount) {
  ReadResult result;
  if (h < 0 || maxCount == 0) return result;
  const int fd = static_cast<int>(h);
  const Timeouts t = timeoutsOf(h);

  const bool hasTotal = t.readTotalConstant != 0 || t.readTotalMultiplier != 0;
  // Win32: an interval of MAXDWORD with no total means "what is there, now".
  const bool immediate = !hasTotal && t.readInterval == UINT32_MAX;
  const bool hasInterval = t.readInterval != 0 && t.readInterval != UINT32_MAX;
  const auto total = std::chrono::milliseconds(std::uint64_t{t.readTotalConstant} +
                                               std::uint64_t{t.readTotalMultiplier} * maxCount);
  const auto deadline = Clock::now() + total;
  Clock::time_point lastByte{};

  while (true) {
    std::optional<Clock::time_point> until;
    if (hasTotal) until = deadline;
    if (result.count > 0 && hasInterval) {
      const auto silentEnd = lastByte + std::chrono::milliseconds(t.readInterval);
      until = until ? std::min(*until, silentEnd) : silentEnd;
    }
    const int timeoutMs = immediate ? 0 : until ? msUntil(*until) : -1;

    short revents = 0;
    const Wait w = pollWithWake(fd, POLLIN, timeoutMs, revents);
    if (w == Wait::Interrupted) return result;
    if (w == Wait::Error) {
      result.lineGone = true;
      return result;
    }
    if (w == Wait::Ready) {
      if ((revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd, into + result.count, maxCount - result.count);
        if (n > 0) {
          result.count += static_cast<std::uint32_t>(n);
          lastByte = Clock::now();
          if (result.count == maxCount) return result;
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Readable but nothing to read, or EIO: the line hung up.
        result.lineGone = true;
        return result;
      }
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        result.lineGone = true;
        return result;
      }
    }
    if (immediate || (until && Clock::now() >= *until)) return result;
  }
}

bool PosixPlatform::close(Handle h) {
  if (h < 0) return false;
  const int fd = static_cast<int>(h);
  {
    const std::lock_guard<std::mutex> lock(timeoutsMutex_);
    timeouts_.erase(h);
  }
  // A flag left set would keep ordinary users out while anyone still holds the tty.
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  const bool closed = ::close(fd) == 0 || errno == EINTR;
  // Only once the line is closed may another program take it.
  std::string lockPath;
  {
    const std::lock_guard<std::mutex> lock(timeoutsMutex_);
    if (auto it = lockFiles_.find(h); it != lockFiles_.end()) {
      lockPath = it->second;
      lockFiles_.erase(it);
    }
  }
  if (!lockPath.empty()) posix::releaseLock(lockPath);
  return closed;
}

OpenError PosixPlatform::lastOpenError() const { return openError; }

}  // namespace platform
