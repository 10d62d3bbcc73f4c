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
  // flock and TIOCEXCL below still keep a second program out, except root:
  // for it, a process seen holding the device in /proc is what refuses.
  std::string lockPath;
  bool lockHeld = false;  // kept from an earlier open of this hold
  {
    const std::lock_guard<std::mutex> lock(timeoutsMutex_);
    if (auto it = held_.find(name); it != held_.end() && !it->second.lockPath.empty()) {
      lockPath = it->second.lockPath;
      lockHeld = true;
    }
  }
  std::string obstacle;
  // Why no lock could be made, after the reason, in both its forms.
  auto withObstacle = [&] {
    if (obstacle.empty()) return;
    openError.named += " (" + obstacle + ")";
    openError.alone += " (" + obstacle + ")";
  };
  if (!lockHeld) {
    const posix::LockResult locked = posix::takeLock(lockDir_, name, lockPath, &obstacle);
    if (locked == posix::LockResult::InUse) {
      openError = OpenError::of(name, " is ", "in use by another program");
      return kInvalidHandle;
    }
    if (locked == posix::LockResult::Unavailable) {
      if (const std::string holder = posix::deviceHolder(name); !holder.empty()) {
        openError = OpenError::of(name, " is ", "in use by " + holder);
        withObstacle();
        return kInvalidHandle;
      }
    }
  }
  auto dropLock = [&] {
    if (!lockHeld) posix::releaseLock(lockPath);
    withObstacle();
  };
  // O_NOCTTY: the line must never become our controlling terminal.
  // O_NONBLOCK: do not wait for carrier; every wait goes through poll.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    openError = openErrorReason(name, errno);
    dropLock();
    return kInvalidHandle;
  }
  // The kernel raised DTR and RTS in the open (unless the speed was B0):
  // drop them before anything else. A pty refuses this, which is no failure.
  int modemLines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &modemLines);
  auto fail = [&](OpenError reason) {
    openError = std::move(reason);
    ::close(fd);
    dropLock();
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
  {
    const std::lock_guard<std::mutex> lock(timeoutsMutex_);
    openDevices_[fd] = OpenDevice{name, lockPath};
    if (auto it = held_.find(name); it != held_.end()) it->second.lockPath.clear();
  }
  return fd;
}

bool PosixPlatform::close(Handle h) {
  if (h < 0) return false;
  const int fd = static_cast<int>(h);
  // Taken out of the books while the descriptor is still ours: once closed,
  // its number may go to another port's open on another thread at once.
  std::string lockPath;
  {
    const std::lock_guard<std::mutex> lock(timeoutsMutex_);
    timeouts_.erase(h);
    stops_.erase(h);
    if (auto it = openDevices_.find(h); it != openDevices_.end()) {
      lockPath = it->second.lockPath;
      if (auto held = held_.find(it->second.name); held != held_.end() && !lockPath.empty()) {
        held->second.lockPath = lockPath;  // kept for the next open of the hold
        lockPath.clear();
      }
      openDevices_.erase(it);
    }
  }
  // A flag left set would keep ordinary users out while anyone still holds the tty.
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  const bool closed = ::close(fd) == 0 || errno == EINTR;
  // Only once the line is closed may another program take it.
  if (!lockPath.empty()) posix::releaseLock(lockPath);
  return closed;
}

void PosixPlatform::holdDevice(const std::string& name) {
  const std::lock_guard<std::mutex> lock(timeoutsMutex_);
  ++held_[name].holds;
}

void PosixPlatform::releaseDevice(const std::string& name) {
  std::string lockPath;
  {
    const std::lock_guard<std::mutex> lock(timeoutsMutex_);
    const auto it = held_.find(name);
    if (it == held_.end() || --it->second.holds > 0) return;
    lockPath = it->second.lockPath;  // empty while the device is open: its close lets go
    held_.erase(it);
  }
  if (!lockPath.empty()) posix::releaseLock(lockPath);
}

ClaimResult PosixPlatform::claimPort(const std::string& key) {
  return posix::takeClaim(lockDir_, key);
}

OpenError PosixPlatform::lastOpenError() const { return openError; }

}  // namespace platform
