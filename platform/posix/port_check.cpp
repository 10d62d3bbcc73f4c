// Looking at serial devices without opening them: an open raises DTR and
// RTS, and a check must leave a device that another program uses alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/port_lock.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {

namespace {

// The kernel's class of a character device ("tty", "mem", ...); empty when
// sysfs does not say (ptys are not in it).
std::string deviceClass(dev_t rdev) {
  const std::string link = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" +
                           std::to_string(minor(rdev)) + "/subsystem";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  const std::string path(target);
  return path.substr(path.rfind('/') + 1);
}

// Why the device would not open whoever asked, or empty.
std::string absentReason(const std::string& name, const struct stat& st) {
  if (!S_ISCHR(st.st_mode)) return OpenError::of(name, " is ", "not a terminal device").named;
  if (const std::string kind = deviceClass(st.st_rdev); !kind.empty() && kind != "tty")
    return OpenError::of(name, " is ", "not a terminal device").named;
  if (posix::typeFileSaysNoUart("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev)) + "/type"))
    return OpenError::of(name, " ", "does not exist (no serial port hardware behind it)").named;
  return ownTerminalReason(name).named;
}

}  // namespace

std::vector<PortCheck> PosixPlatform::checkDevices(const std::vector<std::string>& devices) {
  std::vector<PortCheck> checks(devices.size());
  // An open makes its lock file in the lock folder; where it cannot, what
  // keeps it off a device in use is a process seen holding it in /proc.
  struct stat folder {};
  const bool locksHere = ::stat(lockDir_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
                         ::faccessat(AT_FDCWD, lockDir_.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  std::vector<std::string> toScan(devices.size());
  bool scan = false;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string& name = devices[i];
    PortCheck& check = checks[i];
    if (name.empty()) {
      check.problems.emplace_back("no serial device has that port number here");
      continue;
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      check.problems.push_back(OpenError::of(name, " ", "does not exist").named);
      continue;
    }
    check.present = true;
    if (const std::string reason = absentReason(name, st); !reason.empty()) {
      check.problems.push_back(reason);
      continue;
    }
    if (::faccessat(AT_FDCWD, name.c_str(), R_OK | W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM))
      check.problems.push_back(permissionReason(name).named);
    if (const std::string holder = posix::lockHolder(lockDir_, name); !holder.empty()) {
      check.problems.push_back(OpenError::of(name, " is ", "in use by " + holder).named);
    } else if (!locksHere) {
      toScan[i] = name;
      scan = true;
    }
  }
  const std::vector<std::string> flocks = posix::flockHolders(devices);
  const std::vector<std::string> holders =
      scan ? posix::deviceHolders(toScan) : std::vector<std::string>(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    PortCheck& check = checks[i];
    if (!check.present) continue;
    // One program is named once, whichever way it was seen.
    const std::string& holder = !holders[i].empty() ? holders[i] : flocks[i];
    bool named = false;
    for (const std::string& problem : check.problems)
      named = named || problem.find(" is in use by ") != std::string::npos;
    if (!holder.empty() && !named)
      check.problems.push_back(OpenError::of(devices[i], " is ", "in use by " + holder).named);
  }
  return checks;
}

}  // namespace platform
