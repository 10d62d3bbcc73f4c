// UUCP-style lock files (/run/lock/LCK..ttyUSB0 holding the owner's pid as
// ten ASCII digits and a newline), the convention other serial programs
// honour too. Taken before the device is opened, so that a refused program
// never opens it: the kernel raises DTR and RTS at every open, and root
// passes TIOCEXCL.
#pragma once

#include <string>
#include <vector>

#include "platform/claims.h"

namespace platform::posix {

// The lock file's name for a device: its real path without "/dev/", every
// '/' made '_' (/dev/pts/3 gives LCK..pts_3), so a symlink locks the same
// file as its target. Empty when the device cannot be resolved.
std::string lockFileName(const std::string& device);

enum class LockResult {
  Taken,        // the lock file is ours; `path` names it
  InUse,        // a live process holds it
  Unavailable,  // no lock can be made here (no folder, no permission): go on without
};

// Takes the lock for `device` in `dir`. A lock whose process is gone is
// removed and taken over, and so is anything at the lock's name that is not a
// regular file. When such a thing cannot be removed and so keeps the device
// from being locked, `obstacle` (if given) says so.
LockResult takeLock(const std::string& dir, const std::string& device, std::string& path,
                    std::string* obstacle = nullptr);

// Removes the lock file at `path` if it still holds this process's pid.
void releaseLock(const std::string& path);

// Another process that has `device` open, found through /proc, as
// "picocom (pid 1234)"; empty when none is seen. For where no lock can be made.
std::string deviceHolder(const std::string& device);
// The same for several devices at once, in one look at /proc; "" for each
// that no other process is seen holding.
std::vector<std::string> deviceHolders(const std::vector<std::string>& devices);

// The live process whose lock file in `dir` claims `device`, as
// "minicom (pid 1234)"; empty when there is none, or it is stale.
std::string lockHolder(const std::string& dir, const std::string& device);

// The other processes that hold an flock on each device, from a file in the
// form of /proc/locks; "" for a device none holds.
std::vector<std::string> flockHolders(const std::vector<std::string>& devices,
                                      const std::string& locksFile = "/proc/locks");

// The name of a station's claim file for the port of same-port key `key`:
// LCK..baseloader-slot.<key, every '/' made '_'>; empty when no file can
// be so named.
std::string claimFileName(const std::string& key);

// A station's claim in `dir`: an flock'd file holding its pid, unlinked and
// closed at the claim's end. Nothing at the claim's name that is not a
// regular file is opened; without a folder to claim in, no claim is made.
ClaimResult takeClaim(const std::string& dir, const std::string& key);

}  // namespace platform::posix
