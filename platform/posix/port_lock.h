// UUCP-style lock files (/run/lock/LCK..ttyUSB0 holding the owner's pid as
// ten ASCII digits and a newline), the convention other serial programs
// honour too. Taken before the device is opened, so that a refused program
// never opens it: the kernel raises DTR and RTS at every open, and root
// passes TIOCEXCL.
#pragma once

#include <string>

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
// removed and taken over.
LockResult takeLock(const std::string& dir, const std::string& device, std::string& path);

// Removes the lock file at `path` if it still holds this process's pid.
void releaseLock(const std::string& path);

}  // namespace platform::posix
