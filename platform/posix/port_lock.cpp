// UUCP-style lock files for serial devices.
#include "platform/posix/port_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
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

// The pid in a lock file: optional spaces, digits, optional newline. 0 when
// the content says no pid.
pid_t readLockPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  if (n <= 0) return 0;
  const char* p = text;
  while (*p == ' ') ++p;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(p, &end, 10);
  if (end == p || errno != 0 || pid <= 0 || pid > INT_MAX) return 0;
  if (*end != '\0' && *end != '\n') return 0;
  return static_cast<pid_t>(pid);
}

enum class Holder { Alive, Gone, Absent };

Holder holderOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Holder::Absent : Holder::Alive;
  struct stat st {};
  const bool dated = ::fstat(fd, &st) == 0;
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

LockResult takeLock(const std::string& dir, const std::string& device, std::string& path) {
  path.clear();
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
    if (holderOf(lock) == Holder::Alive) break;
    // Stale: its process is gone. In the sticky lock folder only its owner
    // may remove it; one left by another user's killed loader must not keep
    // this one out, so the open goes on as without a lock.
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
      result = LockResult::Unavailable;
      break;
    }
  }
  ::unlink(temp.c_str());
  return result;
}

void releaseLock(const std::string& path) {
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const pid_t pid = readLockPid(fd);
  ::close(fd);
  if (pid == ::getpid()) ::unlink(path.c_str());
}

}  // namespace platform::posix
