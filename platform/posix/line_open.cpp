// Opening a serial device on POSIX: the lock before the open, the exclusive
// open itself, and why a device would not open, in words; and closing it again.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/port_lock.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {

using posix::typeFileSaysNoUart;

namespace {
// Each port's thread asks about its own last open.
thread_local OpenError openError;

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
