// UUCP-style lock files for serial devices.
#include "platform/posix/port_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

Holder holderOf(const std::string& path, pid_t* holder = nullptr) {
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
  if (holder != nullptr) *holder = pid;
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

namespace {

// "picocom (pid 1234)", as a refusal names the holder.
std::string processName(long pid) {
  std::string name;
  if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
    std::fclose(comm);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return (name.empty() ? std::string("process") : name) + " (pid " + std::to_string(pid) + ")";
}

}  // namespace

std::string lockHolder(const std::string& dir, const std::string& device) {
  const std::string name = lockFileName(device);
  if (name.empty()) return {};
  pid_t pid = 0;
  if (holderOf(dir + "/" + name, &pid) != Holder::Alive) return {};
  return pid > 0 ? processName(pid) : std::string("a program whose lock file names no process");
}

std::vector<std::string> deviceHolders(const std::vector<std::string>& devices) {
  std::vector<std::string> found(devices.size());
  std::vector<dev_t> wanted(devices.size(), 0);
  std::size_t left = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    struct stat target {};
    if (::stat(devices[i].c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) continue;
    wanted[i] = target.st_rdev;
    ++left;
  }
  if (left == 0) return found;
  // One pass over every process for all the devices: a station asks for 64.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (left > 0) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or another user's: not ours to see
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fdDir + "/" + fd->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      for (std::size_t i = 0; i < devices.size(); ++i) {
        if (wanted[i] == 0 || wanted[i] != st.st_rdev || !found[i].empty()) continue;
        found[i] = processName(pid);
        --left;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::string deviceHolder(const std::string& device) { return deviceHolders({device}).front(); }

std::vector<std::string> flockHolders(const std::vector<std::string>& devices,
                                      const std::string& locksFile) {
  std::vector<std::string> found(devices.size());
  std::vector<std::pair<dev_t, ino_t>> nodes(devices.size(), {0, 0});
  bool any = false;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    struct stat st {};
    if (::stat(devices[i].c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    nodes[i] = {st.st_dev, st.st_ino};
    any = true;
  }
  if (!any) return found;
  std::FILE* locks = std::fopen(locksFile.c_str(), "re");
  if (locks == nullptr) return found;
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:117 0 EOF"; a waiter's line has "->".
    char kind[16] = {};
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (std::strstr(line, "->") != nullptr ||
        std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor, &inode) !=
            5 ||
        std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || pid == ::getpid())
      continue;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (nodes[i].second == 0 || !found[i].empty()) continue;
      if (nodes[i].first == makedev(major, minor) && nodes[i].second == inode)
        found[i] = processName(pid);
    }
  }
  std::fclose(locks);
  return found;
}

std::string claimFileName(const std::string& key) {
  std::string name = key;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  for (char& c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  name.insert(0, "LCK..baseloader-slot.");
  return name.size() > 255 || key.empty() ? "" : name;
}

namespace {

class FileClaim final : public PortClaim {
 public:
  FileClaim(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Unlinked while still locked, so that no other station finds it free
  // and then loses it to the unlink.
  ~FileClaim() override {
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;

 private:
  std::string path_;
  int fd_;
};

}  // namespace

ClaimResult takeClaim(const std::string& dir, const std::string& key) {
  ClaimResult result;
  const std::string name = claimFileName(key);
  if (name.empty()) return result;
  const std::string path = dir + "/" + name;
  // A few rounds: the file may be unlinked by its releasing owner between
  // our open and our lock.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat link {};
    const bool there = ::lstat(path.c_str(), &link) == 0;
    if (there && !S_ISREG(link.st_mode)) return result;
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    // Opened as it is first: a sticky folder refuses O_CREAT on another
    // user's file (protected_regular), and a read-only open still locks.
    int fd = there ? ::open(path.c_str(), O_RDWR | kFlags) : -1;
    if (fd < 0 && there && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0 && !there) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
    if (fd < 0) {
      if (errno == ENOENT || errno == EEXIST) continue;
      return result;  // no folder, no permission: no claim
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return result;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        result.refused = true;
        if (const pid_t pid = readLockPid(fd); pid > 0)
          result.holder = "pid " + std::to_string(pid);
      }
      ::close(fd);
      return result;
    }
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      ::close(fd);  // unlinked by its last owner: claim the file at the name now
      continue;
    }
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    // The pid is for the refusal's words only: a claim holds without it.
    if (::ftruncate(fd, 0) == 0 && ::write(fd, text, static_cast<std::size_t>(len)) == len)
      ::fchmod(fd, 0644);
    result.claim = std::make_unique<FileClaim>(path, fd);
    return result;
  }
  return result;
}

}  // namespace platform::posix
