// UUCP-style lock files for serial devices.
#include "platform/posix/port_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace platform::posix {

namespace {

// A lock that says no pid may still be being written by its owner; past this
// age it is taken for a leftover.
constexpr std::time_t kUnreadableLockGraceS = 10;
// A process that started this long after the lock was written cannot be its
// owner: its pid was reused. The margin covers clock steps while a lock is held.
constexpr double kPidReuseMarginS = 60;

// When a process started, in seconds of the wall clock; 0 if unknown.
double processStart(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (stat == nullptr) return 0;
  char line[1024] = {};
  const bool got = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  // After the name in parentheses (which may hold anything): the state, then
  // 18 more fields, then the start time in clock ticks after boot.
  const char* p = got ? std::strrchr(line, ')') : nullptr;
  if (p == nullptr) return 0;
  unsigned long long ticks = 0;
  if (std::sscanf(
          p + 1,
          " %*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
          &ticks) != 1) {
    return 0;
  }
  std::FILE* all = std::fopen("/proc/stat", "re");
  if (all == nullptr) return 0;
  unsigned long long bootTime = 0;
  while (std::fgets(line, sizeof line, all) != nullptr) {
    if (std::sscanf(line, "btime %llu", &bootTime) == 1) break;
  }
  std::fclose(all);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (bootTime == 0 || hz <= 0) return 0;
  return static_cast<double>(bootTime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The pid in a lock file: the ASCII form (blanks around the digits, as
// programs of every age write it), or the old binary form of four bytes in
// the machine's order. 0 when the content says no pid.
pid_t readLockPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  if (n <= 0) return 0;
  const char* p = text;
  while (isBlank(*p)) ++p;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(p, &end, 10);
  if (end != p && errno == 0 && pid > 0 && pid <= INT_MAX) {
    while (isBlank(*end)) ++end;
    if (end == text + n) return static_cast<pid_t>(pid);
  }
  if (n == 4) {
    std::int32_t binary = 0;
    std::memcpy(&binary, text, sizeof binary);
    if (binary > 0) return static_cast<pid_t>(binary);
  }
  return 0;
}

// NotALock: a FIFO, a device, a folder or a symbolic link where the lock file
// goes. Never opened blocking, never read as a lock: anyone may plant one.
enum class Holder { Alive, Gone, Absent, NotALock };

Holder holderOf(const std::string& path) {
  // Looked at before it is opened: opening a device planted here would act on it.
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return errno == ENOENT ? Holder::Absent : Holder::Alive;
  if (!S_ISREG(link.st_mode)) return Holder::NotALock;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Holder::Absent : Holder::Alive;
  struct stat st {};
  const bool dated = ::fstat(fd, &st) == 0;
  if (dated && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Holder::NotALock;
  }
  const bool young = dated && std::time(nullptr) - st.st_mtime < kUnreadableLockGraceS;
  const pid_t pid = readLockPid(fd);
  ::close(fd);
  if (pid == 0) return young ? Holder::Alive : Holder::Gone;
  // EPERM: the process exists but belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return Holder::Gone;
  const double started = processStart(pid);
  const bool reused =
      dated && started > 0 && started > static_cast<double>(st.st_mtime) + kPidReuseMarginS;
  return reused ? Holder::Gone : Holder::Alive;
}

}  // namespace

std::string lockFileName(const std::string& device) {
  char* real = ::realpath(device.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string name(real);
  std::free(real);
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name.empty() ? "" : "LCK.." + name;
}

std::string notALockText(const std::string& path) {
  struct stat st {};
  const char* kind = "not a regular file";
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISFIFO(st.st_mode)) kind = "a FIFO";
    if (S_ISLNK(st.st_mode)) kind = "a symbolic link";
    if (S_ISDIR(st.st_mode)) kind = "a folder";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) kind = "a device";
    if (S_ISSOCK(st.st_mode)) kind = "a socket";
  }
  return path + " is " + kind + ", not a lock file, and cannot be removed";
}

LockResult takeLock(const std::string& dir, const std::string& device, std::string& path,
                    std::string* obstacle) {
  path.clear();
  if (obstacle != nullptr) obstacle->clear();
  const std::string name = lockFileName(device);
  if (name.empty()) return LockResult::Unavailable;
  const std::string lock = dir + "/" + name;

  // Written in full under a name of our own, then linked into place, so
  // nobody ever reads a half-written lock. The device is in the name: the
  // ports of one run take their locks on threads at once.
  const std::string temp = dir + "/LTMP." + std::to_string(::getpid()) + "." + name.substr(5);
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return holderOf(lock) == Holder::Alive ? LockResult::InUse : LockResult::Unavailable;
  // The temporary name itself may be planted as a FIFO or a link: O_EXCL and
  // O_NOFOLLOW never open one.
  char text[16];
  const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::fchmod(fd, 0644);  // readable by all whatever the umask: others must see the pid
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return LockResult::Unavailable;
  }

  LockResult result = LockResult::InUse;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::link(temp.c_str(), lock.c_str()) == 0) {
      result = LockResult::Taken;
      path = lock;
      break;
    }
    if (errno != EEXIST) {
      result = LockResult::Unavailable;
      break;
    }
    const Holder holder = holderOf(lock);
    if (holder == Holder::Alive) break;
    // Stale: its process is gone, or it is no lock at all. In the sticky lock
    // folder only its owner may remove it; one left by another user's killed
    // loader must not keep this one out, so the open goes on as without a lock.
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
      if (holder == Holder::NotALock && obstacle != nullptr) *obstacle = notALockText(lock);
      result = LockResult::Unavailable;
      break;
    }
  }
  ::unlink(temp.c_str());
  return result;
}

void releaseLock(const std::string& path) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readLockPid(fd) == ::getpid();
  ::close(fd);
  if (ours) ::unlink(path.c_str());
}

std::string deviceHolder(const std::string& device) {
  struct stat target {};
  if (::stat(device.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return {};
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  std::string found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's: not ours to see
    bool holds = false;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == target.st_rdev) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    std::string name;
    if (std::FILE* comm =
            std::fopen((std::string("/proc/") + entry->d_name + "/comm").c_str(), "re")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
      std::fclose(comm);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    found = (name.empty() ? std::string("process") : name) + " (pid " + std::to_string(pid) + ")";
    break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace platform::posix
