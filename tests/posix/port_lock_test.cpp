// The UUCP lock file that the POSIX open takes before it opens the device,
// on pty pairs, with a lock folder of the test's own.
#include "platform/posix/port_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.h"
#include "platform/posix/posix_platform.h"
#include "test_support.h"
#include "ui/output.h"

using platform::Handle;
using platform::kInvalidHandle;
using platform::PosixPlatform;
using platform::posix::LockResult;
using posix_test::HelperRun;
using posix_test::Pty;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string pidText(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// The old binary form: the pid as four bytes in the machine's order.
std::string binaryPid(std::int32_t pid) {
  std::string text(sizeof pid, '\0');
  std::memcpy(text.data(), &pid, sizeof pid);
  return text;
}

// A pid no process has: a child that has already been reaped.
pid_t goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Counts inotify events of one file or folder from the moment it is made.
class Watch {
 public:
  Watch(const std::string& path, std::uint32_t mask)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), mask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  bool valid() const { return fd_ >= 0; }
  // Events so far; in a folder, only those about the entry `name` if given.
  int count(const std::string& name = "") const {
    alignas(inotify_event) char buffer[4096];
    int n = 0;
    ssize_t got = 0;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (name.empty() || (e->len > 0 && name == e->name)) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

class PortLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.open()) << std::strerror(errno);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);  // as /run/lock
    lock_ = dir_ + "/" + platform::posix::lockFileName(pty_.path);
  }
  void TearDown() override {
    if (handle_ != kInvalidHandle) os_.close(handle_);
    std::filesystem::remove_all(dir_);
  }

  Pty pty_;
  std::string dir_ = posix_test::scratchDir("port_lock");
  std::string lock_;
  PosixPlatform os_{dir_};
  Handle handle_ = kInvalidHandle;
};

TEST_F(PortLock, NameIsTheDevicesRealPathBelowDev) {
  const std::string number = pty_.path.substr(std::strlen("/dev/pts/"));
  EXPECT_EQ(platform::posix::lockFileName(pty_.path), "LCK..pts_" + number);
  const std::string link = dir_ + "/my-adapter";
  ASSERT_EQ(::symlink(pty_.path.c_str(), link.c_str()), 0);
  EXPECT_EQ(platform::posix::lockFileName(link), "LCK..pts_" + number);
  EXPECT_EQ(platform::posix::lockFileName(dir_ + "/no-such-device"), "");
}

// A several-port run takes the locks of its ports on threads at once: each
// port gets its own lock, none goes without.
TEST_F(PortLock, ThreadsOfOneProcessTakeTheirLocksAtOnce) {
  constexpr int kPorts = 8;
  Pty ptys[kPorts];
  for (Pty& p : ptys) ASSERT_TRUE(p.open()) << std::strerror(errno);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ready{0};
    LockResult results[kPorts];
    std::string paths[kPorts];
    std::vector<std::thread> threads;
    threads.reserve(kPorts);
    for (int i = 0; i < kPorts; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kPorts) {
        }
        results[i] = platform::posix::takeLock(dir_, ptys[i].path, paths[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kPorts; ++i) {
      ASSERT_EQ(results[i], LockResult::Taken) << "round " << round << ", port " << i;
      EXPECT_EQ(readFile(paths[i]), pidText(::getpid()));
      platform::posix::releaseLock(paths[i]);
    }
  }
}

TEST_F(PortLock, OpenHoldsALockWithItsPidAndCloseRemovesIt) {
  handle_ = os_.openDevice(pty_.path);
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  EXPECT_EQ(readFile(lock_), pidText(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "others must be able to read the pid";

  PosixPlatform other(dir_);
  EXPECT_EQ(other.openDevice(pty_.path), kInvalidHandle);
  EXPECT_EQ(other.lastOpenError().named, pty_.path + " is in use by another program");

  ASSERT_TRUE(os_.close(handle_));
  handle_ = kInvalidHandle;
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 0)
      << "no temporary file left behind";
}

TEST_F(PortLock, ALockOfAnotherProgramDecidesBeforeTheDeviceIsOpened) {
  const pid_t alive = 1;  // init
  const struct {
    const char* what;
    std::string content;
    int ageSeconds;
    bool refused;
  } cases[] = {
      {"a live process", pidText(alive), 0, true},
      {"a live process that started after the lock was written (its pid reused)",
       pidText(::getpid()), 3600, false},
      {"a live process, pid unpadded", "1\n", 0, true},
      {"a live process, blanks after the pid, a minute old", "         1   \n", 60, true},
      {"a live process, the four-byte binary form, a minute old", binaryPid(1), 60, true},
      {"a process that is gone", pidText(goneProcess()), 0, false},
      {"no pid, just written", "", 0, true},
      {"no pid, a minute old", "garbage", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(lock_, c.content);
    if (c.ageSeconds > 0) {
      const auto t = std::filesystem::last_write_time(lock_) - std::chrono::seconds(c.ageSeconds);
      std::filesystem::last_write_time(lock_, t);
    }
    const Watch opens(pty_.path, IN_OPEN);
    ASSERT_TRUE(opens.valid());
    const Handle h = os_.openDevice(pty_.path);
    if (c.refused) {
      EXPECT_EQ(h, kInvalidHandle);
      EXPECT_EQ(os_.lastOpenError().named, pty_.path + " is in use by another program");
      EXPECT_EQ(opens.count(), 0) << "the device was opened";
      EXPECT_EQ(readFile(lock_), c.content) << "another program's lock was touched";
    } else {
      ASSERT_NE(h, kInvalidHandle) << os_.lastOpenError().named;
      EXPECT_EQ(readFile(lock_), pidText(::getpid())) << "the stale lock was not taken over";
      os_.close(h);
      EXPECT_FALSE(std::filesystem::exists(lock_));
    }
    std::filesystem::remove(lock_);
  }
}

// Anyone may plant something at the lock's name in the shared folder: a FIFO
// (whose open would wait for a writer forever), a symbolic link, a folder.
// None of them is a lock: the open neither hangs nor is refused for good.
TEST_F(PortLock, NothingButARegularFileIsALock) {
  const std::string elsewhere = dir_ + "/elsewhere";
  const struct {
    const char* what;
    std::function<int()> plant;
    bool lockTaken;  // false: it cannot be removed, and the open goes on without a lock
  } cases[] = {
      {"a FIFO", [&] { return ::mkfifo(lock_.c_str(), 0666); }, true},
      {"a link to a live process's lock",
       [&] {
         writeFile(elsewhere, pidText(1));
         return ::symlink(elsewhere.c_str(), lock_.c_str());
       },
       true},
      {"a dangling link", [&] { return ::symlink("/nonexistent", lock_.c_str()); }, true},
      {"a folder", [&] { return ::mkdir(lock_.c_str(), 0755); }, false},
  };
  // Nothing else holds the device: the test's own end of it is closed.
  ::close(pty_.slave);
  pty_.slave = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
    // In a child: an open that hangs is killed, and fails the case.
    const posix_test::ChildResult run = posix_test::runChild(
        [&] {
          PosixPlatform os(dir_);
          const Handle h = os.openDevice(pty_.path);
          if (h == kInvalidHandle) return 1;
          const bool ours = readFile(lock_) == pidText(::getpid());
          os.close(h);
          return ours ? 0 : 4;
        },
        5000);
    EXPECT_TRUE(run.finished) << "the open hung";
    EXPECT_EQ(run.exitCode, c.lockTaken ? 0 : 4);
    std::error_code ec;
    std::filesystem::remove_all(lock_, ec);
    std::filesystem::remove(elsewhere, ec);
  }
}

// A station's claim on a port: a file in the lock folder named from the
// port's key, flock'd and holding the pid for a refusal's words, gone with
// the claim. A claim file whose station died holds no lock and is taken.
TEST_F(PortLock, AStationsClaimRefusesASecondOneUntilItEnds) {
  const std::string file = dir_ + "/LCK..baseloader-slot.dev_serial_by-path_x";
  EXPECT_EQ(platform::posix::claimFileName("/dev/serial/by-path/x"),
            "LCK..baseloader-slot.dev_serial_by-path_x");
  writeFile(file, pidText(1));  // left by a station that died
  platform::ClaimResult first = os_.claimPort("/dev/serial/by-path/x");
  ASSERT_NE(first.claim, nullptr);
  EXPECT_EQ(readFile(file), pidText(::getpid()));
  // flock goes by the open file: a second open in this process is refused too.
  const platform::ClaimResult second = os_.claimPort("/dev/serial/by-path/x");
  EXPECT_EQ(second.claim, nullptr);
  EXPECT_TRUE(second.refused);
  EXPECT_EQ(second.holder, "pid " + std::to_string(::getpid()));
  first.claim.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NE(os_.claimPort("/dev/serial/by-path/x").claim, nullptr);
}

// Nothing but a regular file at the claim's name is opened (a FIFO would
// hang the open); such a thing, or no lock folder, makes no claim and no
// refusal: the station goes on as a load goes on without its lock.
TEST_F(PortLock, WhereNoClaimCanBeMadeTheStationGoesOnWithout) {
  const std::string file = dir_ + "/" + platform::posix::claimFileName("/dev/ttyS7");
  const struct {
    const char* what;
    std::function<int()> plant;
  } cases[] = {
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0666); }},
      {"a link", [&] { return ::symlink("/nonexistent", file.c_str()); }},
      {"a folder", [&] { return ::mkdir(file.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
    const platform::ClaimResult claimed = os_.claimPort("/dev/ttyS7");
    EXPECT_EQ(claimed.claim, nullptr);
    EXPECT_FALSE(claimed.refused);
    std::error_code ec;
    std::filesystem::remove_all(file, ec);
  }
  PosixPlatform nowhere(dir_ + "/missing");
  const platform::ClaimResult claimed = nowhere.claimPort("/dev/ttyS7");
  EXPECT_EQ(claimed.claim, nullptr);
  EXPECT_FALSE(claimed.refused);
}

// Where no lock file can be made, another process that holds the device open
// (root passes TIOCEXCL, and its open would raise DTR and RTS on that line)
// is found in /proc and named.
TEST_F(PortLock, WithoutALockFolderAProcessHoldingTheDeviceRefusesIt) {
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(pty_.path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) ::_exit(1);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  // Until the child is the sleep that holds the line.
  const std::string comm = "/proc/" + std::to_string(holder) + "/comm";
  for (int i = 0; i < 500 && readFile(comm) != "sleep\n"; ++i) ::usleep(2000);
  ASSERT_EQ(readFile(comm), "sleep\n");
  const Watch opens(pty_.path, IN_OPEN);
  ASSERT_TRUE(opens.valid());
  PosixPlatform noLocks(dir_ + "/missing");
  handle_ = noLocks.openDevice(pty_.path);
  EXPECT_EQ(handle_, kInvalidHandle);
  EXPECT_EQ(noLocks.lastOpenError().named,
            pty_.path + " is in use by sleep (pid " + std::to_string(holder) + ")");
  EXPECT_EQ(opens.count(), 0) << "the device was opened";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  if (handle_ != kInvalidHandle) noLocks.close(handle_);
  handle_ = noLocks.openDevice(pty_.path);
  EXPECT_NE(handle_, kInvalidHandle) << "once it is let go: " << noLocks.lastOpenError().named;
  if (handle_ != kInvalidHandle) noLocks.close(handle_);
  handle_ = kInvalidHandle;
}

// The same as the installed program sees it: a system without /run/lock (a
// private mount namespace whose /run is an empty tmpfs) and the default folder.
TEST_F(PortLock, WithoutRunLockTheInstalledDefaultFindsTheHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ::close(pty_.slave);  // the sleep below is the only holder
  pty_.slave = -1;
  const std::string command =
      "unshare -m sh -c 'mount -t tmpfs -o size=64k none /run && "
      "test ! -e /run/lock && sleep 30 <>" +
      pty_.path + " & sleep 0.3; " + POSIX_OPEN_HELPER + " " + pty_.path + "; kill $!' 2>&1";
  std::string output;
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) output += buffer;
  ::pclose(p);
  EXPECT_EQ(output.rfind(pty_.path + " is in use by sleep (pid ", 0), 0u) << output;
}

// The platform of a whole run, which looks at the lock file after each close
// and ends the load (as Ctrl-C would) once the load's open has happened.
class WatchedPlatform : public PosixPlatform {
 public:
  WatchedPlatform(const std::string& dir, std::string lock)
      : PosixPlatform(dir), lock_(std::move(lock)) {}
  Handle openDevice(const std::string& name) override {
    const Handle h = PosixPlatform::openDevice(name);
    if (h != kInvalidHandle) ++opens_;
    return h;
  }
  bool close(Handle h) override {
    const bool closed = PosixPlatform::close(h);
    heldAfterClose.push_back(readFile(lock_) == pidText(::getpid()));
    return closed;
  }
  platform::SignalCount signalCount() const override {
    return opens_ >= 2 ? platform::SignalCount{1, 0} : PosixPlatform::signalCount();
  }

  std::vector<bool> heldAfterClose;

 private:
  std::string lock_;
  std::atomic<int> opens_{0};
};

// Between the probe's close and the load's open another loader must not take
// the port: the lock stays this run's from the probe's open to the load's close.
TEST_F(PortLock, TheRunHoldsItsLockFromTheProbeToTheLoadsClose) {
  const std::filesystem::path old = std::filesystem::current_path();
  const std::string work = dir_ + "/work";
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  std::string out, err;
  ui::CapturedOutput output(out, err);
  WatchedPlatform os(dir_, lock_);
  const std::string port = pty_.path;
  const char* args[] = {"baseloader", "--no-wait", port.c_str()};
  const int code = runLoader(os, output, 3, const_cast<char**>(args));
  std::filesystem::current_path(old);
  EXPECT_EQ(code, 130) << out << err;
  ASSERT_EQ(os.heldAfterClose.size(), 2u) << out << err;
  EXPECT_TRUE(os.heldAfterClose[0]) << "the lock was let go after the probe";
  EXPECT_FALSE(std::filesystem::exists(lock_)) << "the lock outlived the run";
}

TEST_F(PortLock, CloseLeavesALockThatIsNoLongerOurs) {
  handle_ = os_.openDevice(pty_.path);
  ASSERT_NE(handle_, kInvalidHandle) << os_.lastOpenError().named;
  writeFile(lock_, pidText(1));
  ASSERT_TRUE(os_.close(handle_));
  handle_ = kInvalidHandle;
  EXPECT_EQ(readFile(lock_), pidText(1));
}

TEST_F(PortLock, WithoutALockFolderTheOpenGoesOnAndStaysExclusive) {
  PosixPlatform noLocks(dir_ + "/missing");
  handle_ = noLocks.openDevice(pty_.path);
  ASSERT_NE(handle_, kInvalidHandle) << noLocks.lastOpenError().named;
  PosixPlatform other(dir_ + "/missing");
  EXPECT_EQ(other.openDevice(pty_.path), kInvalidHandle);
  EXPECT_EQ(other.lastOpenError().named, pty_.path + " is in use by another program");
  EXPECT_TRUE(noLocks.close(handle_));
  handle_ = kInvalidHandle;
}

// An ordinary user: the lock of root's process counts (kill says EPERM), a
// lock folder it may not write in is no obstacle, and its own lock goes at close.
class PortLockAsOrdinaryUser : public PortLock {
 protected:
  void SetUp() override {
    PortLock::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    if (::system("setpriv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
    ASSERT_EQ(::fchmod(pty_.slave, 0666), 0);
  }

  HelperRun openAsNobody(const std::string& lockDir) const {
    return posix_test::openAsNobody(pty_.path + " " + lockDir);
  }
};

TEST_F(PortLockAsOrdinaryUser, ALockOfRootsProcessRefusesWithoutOpening) {
  // Nothing holds the device itself, so only the lock can stop the open; and
  // without the sticky bit nobody could remove root's lock if it looked stale.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  writeFile(lock_, pidText(1));
  const Watch opens(pty_.path, IN_OPEN);
  ASSERT_TRUE(opens.valid());
  const HelperRun busy = openAsNobody(dir_);
  EXPECT_EQ(busy.exitCode, 1) << busy.output;
  EXPECT_EQ(busy.output, pty_.path + " is in use by another program\n");
  EXPECT_EQ(opens.count(), 0) << "the device was opened";
  EXPECT_EQ(readFile(lock_), pidText(1));
}

// A root loader that was killed leaves its lock in the sticky lock folder,
// where nobody else may remove it: stale as it is, it must not keep every
// ordinary user out; the open goes on as without a lock.
TEST_F(PortLockAsOrdinaryUser, AStaleLockItMayNotRemoveIsNoObstacle) {
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  writeFile(lock_, pidText(goneProcess()));
  const HelperRun run = openAsNobody(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "opened\n");
}

TEST_F(PortLockAsOrdinaryUser, TakesAndRemovesItsOwnLock) {
  const Watch made(dir_, IN_CREATE);
  ASSERT_TRUE(made.valid());
  const HelperRun run = openAsNobody(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(made.count(lock_.substr(dir_.size() + 1)), 1) << "no lock file was made";
  EXPECT_FALSE(std::filesystem::exists(lock_));
}

// Root's claim file is 0644 in the sticky folder: an ordinary user's station
// locks it through a read-only open, and is refused while root's lives; its
// own claim afterwards is made and removed by itself.
TEST_F(PortLockAsOrdinaryUser, ARootStationsClaimRefusesAnOrdinaryUsersStation) {
  const auto asNobody = [&] {
    return posix_test::runChild(
        [&] {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 9;
          PosixPlatform os(dir_);
          const platform::ClaimResult claimed = os.claimPort("/dev/ttyS8");
          return claimed.refused ? 1 : claimed.claim ? 0 : 2;
        },
        5000);
  };
  platform::ClaimResult root = os_.claimPort("/dev/ttyS8");
  ASSERT_NE(root.claim, nullptr);
  EXPECT_EQ(asNobody().exitCode, 1);
  root.claim.reset();
  EXPECT_EQ(asNobody().exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + platform::posix::claimFileName("/dev/ttyS8")));
}

TEST_F(PortLockAsOrdinaryUser, ALockFolderItMayNotWriteInIsNoObstacle) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const HelperRun run = openAsNobody(dir_);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "opened\n");
}

// --- looking at a device without opening it (--check) ---

std::string ownName() {
  std::string name = readFile("/proc/self/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// A child that holds the device open (and with `flockIt` an flock on it)
// until the test ends; ready once its pid is returned.
class Holder {
 public:
  Holder(const std::string& device, bool flockIt) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
      const bool ok = fd >= 0 && (!flockIt || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
      const char byte = ok ? '1' : '0';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == '1';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST_F(PortLock, CheckTellsWhoHoldsTheDeviceWithoutOpeningIt) {
  const std::string inUse = pty_.path + " is in use by " + ownName() + " (pid ";
  const Watch opens(pty_.path, IN_OPEN);
  ASSERT_TRUE(opens.valid());
  auto problems = [this](PosixPlatform& os) {
    const platform::PortCheck check = os.checkDevices({pty_.path}).front();
    EXPECT_TRUE(check.present);
    EXPECT_TRUE(check.accessKnown);
    return check.problems;
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(problems(os_), Lines{}) << "free";

  writeFile(lock_, pidText(::getpid()));
  EXPECT_EQ(problems(os_), Lines{inUse + std::to_string(::getpid()) + ")"}) << "a live lock";
  writeFile(lock_, pidText(goneProcess()));
  const std::string stale = readFile(lock_);
  EXPECT_EQ(problems(os_), Lines{}) << "a stale lock: the open would take it over";
  EXPECT_EQ(readFile(lock_), stale) << "and the check leaves it as it was";
  std::filesystem::remove(lock_);
  EXPECT_EQ(opens.count(), 0) << "the device was opened";

  {
    const Holder flocked(pty_.path, true);
    ASSERT_TRUE(flocked.ok());
    opens.count();
    EXPECT_EQ(problems(os_), Lines{inUse + std::to_string(flocked.pid()) + ")"}) << "an flock";
    EXPECT_EQ(opens.count(), 0) << "the device was opened";
  }
  {
    // Merely open elsewhere: the open would go ahead (the lock is what keeps
    // programs apart), unless no lock can be made; then it refuses, as here.
    const Holder open(pty_.path, false);
    ASSERT_TRUE(open.ok());
    opens.count();
    EXPECT_EQ(problems(os_), Lines{});
    PosixPlatform noLocks(dir_ + "/missing");
    EXPECT_EQ(problems(noLocks), Lines{inUse + std::to_string(open.pid()) + ")"});
    EXPECT_EQ(noLocks.openDevice(pty_.path), kInvalidHandle);
    EXPECT_EQ(noLocks.lastOpenError().named, inUse + std::to_string(open.pid()) + ")")
        << "the check says what the open says";
  }
  EXPECT_FALSE(std::filesystem::exists(lock_)) << "no lock was taken";
}

TEST_F(PortLock, CheckOfWhatIsNoSerialPort) {
  const std::string file = dir_ + "/plain-file";
  writeFile(file, "");
  struct Case {
    std::string device;
    bool present;
    std::string problem;
  } cases[] = {
      {dir_ + "/no-such-device", false, dir_ + "/no-such-device does not exist"},
      {file, true, file + " is not a terminal device"},
      {dir_, true, dir_ + " is not a terminal device"},
      {"/dev/null", true, "/dev/null is not a terminal device"},
      {"/dev/tty", true, "/dev/tty is this program's own terminal, not a serial port"},
      {"", false, "no serial device has that port number here"},
  };
  for (const Case& c : cases) {
    const platform::PortCheck check = os_.checkDevices({c.device}).front();
    EXPECT_EQ(check.present, c.present) << c.device;
    EXPECT_EQ(check.problems, std::vector<std::string>{c.problem}) << c.device;
  }
}

// One look at /proc serves 64 devices, each told its own holder.
TEST_F(PortLock, CheckOfManyDevicesTellsEachItsOwn) {
  constexpr int kPorts = 64;
  std::vector<std::unique_ptr<Pty>> ptys;
  std::vector<std::string> devices;
  for (int i = 0; i < kPorts; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->open()) << std::strerror(errno);
    devices.push_back(ptys.back()->path);
  }
  const Holder first(devices[7], true);
  const Holder second(devices[40], true);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::vector<platform::PortCheck> checks = os_.checkDevices(devices);
  ASSERT_EQ(checks.size(), devices.size());
  for (int i = 0; i < kPorts; ++i) {
    const pid_t holder = i == 7 ? first.pid() : i == 40 ? second.pid() : 0;
    EXPECT_EQ(checks[i].problems,
              holder == 0 ? std::vector<std::string>{}
                          : std::vector<std::string>{devices[i] + " is in use by " + ownName() +
                                                     " (pid " + std::to_string(holder) + ")"})
        << devices[i];
  }
}

// An ordinary user is told what its open would be told.
TEST_F(PortLockAsOrdinaryUser, CheckAgreesWithTheOpen) {
  const struct {
    mode_t mode;
    int exitCode;
    std::string output;
  } cases[] = {
      {0600, 1, pty_.path + ": permission denied: only root may open it (mode 0600)\n"},
      {0666, 0, "ready\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::fchmod(pty_.slave, c.mode), 0);
    const Watch opens(pty_.path, IN_OPEN);
    const HelperRun check = posix_test::openAsNobody("--check " + pty_.path + " " + dir_);
    EXPECT_EQ(check.exitCode, c.exitCode) << check.output;
    EXPECT_EQ(check.output, c.output);
    EXPECT_EQ(opens.count(), 0) << "the check opened the device";
    const HelperRun open = openAsNobody(dir_);
    EXPECT_EQ(open.exitCode, c.exitCode) << open.output;
    EXPECT_EQ(open.output, c.exitCode == 0 ? "opened\n" : c.output);
  }
}

// The record file as --check looks at it: as the open would take it, and
// nothing made or written.
TEST_F(PortLock, RecordFileCheck) {
  const std::string there = dir_ + "/there.jsonl";
  writeFile(there, "{\"kept\":1}");
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: would be taken
  } cases[] = {
      {dir_ + "/new.jsonl", ""},
      {there, ""},
      {dir_ + "/no/new.jsonl", "its folder " + dir_ + "/no does not exist"},
      {dir_, "it is a folder, not a file"},
      {"/dev/null", "it is a device (a terminal, a serial port or the like), not a file"},
      {fifo, "it is a FIFO that no program reads"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(os_.checkAppendFile(c.path, error), c.error.empty()) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new.jsonl")) << "a check makes no file";
  EXPECT_EQ(readFile(there), "{\"kept\":1}");
}

TEST_F(PortLockAsOrdinaryUser, RecordFileCheckInAFolderItMayNotWrite) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const HelperRun run = posix_test::openAsNobody("--append-check " + dir_ + "/new.jsonl");
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.output,
            "it does not exist and cannot be made in " + dir_ + ": Permission denied\n");
}

}  // namespace
