// The presence watch on pseudo-terminals and links in a folder of its own:
// ports appear and go as links are made and removed and as lines are closed,
// with the system's events and with the timer alone, and no port is ever
// opened on the way.
#include "platform/presence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::PresenceChange;
using platform::PresenceSource;

namespace {

// A line that nobody has open: its device node goes when the master closes.
struct Line {
  int master = -1;
  std::string path;
  Line() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) path = ptsname(master);
  }
  ~Line() { unplug(); }
  void unplug() {
    if (master >= 0) close(master);
    master = -1;
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
};

std::string describe(const std::vector<PresenceChange>& changes) {
  std::string text;
  for (const auto& c : changes)
    text += std::to_string(c.index) + (c.present ? " came" : " went") + "; ";
  return text;
}

class Presence : public ::testing::TestWithParam<PresenceSource> {
 protected:
  void SetUp() override {
    dir_ = posix_test::scratchDir(std::string("presence_") +
                                  (GetParam() == PresenceSource::Events ? "events" : "polling"));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::unique_ptr<platform::PresenceWatch> watch(std::vector<platform::WatchedPort> ports) {
    auto w = platform::watchPresence(std::move(ports), GetParam(), 50ms);
    if (GetParam() == PresenceSource::Events && w->source() != PresenceSource::Events)
      ADD_FAILURE() << "no system events here (inotify)";
    EXPECT_EQ(w->source(), GetParam());
    return w;
  }

  // The next changes, waiting at most a bound that only a fault reaches.
  static std::vector<PresenceChange> next(platform::PresenceWatch& w) { return w.wait(5s); }

  std::string dir_;
};

TEST_P(Presence, LinksAndLinesComeAndGoAndNoneIsOpened) {
  Line a, b, foreign;
  ASSERT_FALSE(a.path.empty());
  ASSERT_FALSE(b.path.empty());
  // Every open of the lines is seen: the watch must make none.
  const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  for (const std::string& p : {a.path, b.path, foreign.path})
    ASSERT_GE(inotify_add_watch(opens, p.c_str(), IN_OPEN), 0);

  const std::string slot1 = dir_ + "/slot1";
  const std::string slot3 = dir_ + "/later/deeper/slot3";  // its folders come later
  fs::create_symlink(a.path, slot1);
  auto w = watch({{slot1, {}}, {dir_ + "/slot2", {}}, {slot3, {}}});
  EXPECT_TRUE(w->present(0)) << "present at the start";
  EXPECT_FALSE(w->present(1));
  EXPECT_FALSE(w->present(2));

  // A link no slot names changes nothing.
  fs::create_symlink(foreign.path, dir_ + "/foreign");
  EXPECT_EQ(describe(w->wait(300ms)), "");

  fs::create_symlink(b.path, dir_ + "/slot2");
  EXPECT_EQ(describe(next(*w)), "1 came; ");
  EXPECT_TRUE(w->present(1));

  // Made under another name and renamed, as udev and the rehearsal do; through
  // a node of this folder's own, which stands in for the device's, so that no
  // other program's new line can take its place when it goes.
  const std::string node = dir_ + "/node-a";
  fs::create_symlink(a.path, node);
  fs::create_directories(dir_ + "/later/deeper");
  fs::create_symlink(node, dir_ + "/later/deeper/.slot3.new");
  fs::rename(dir_ + "/later/deeper/.slot3.new", slot3);
  std::vector<PresenceChange> changes = next(*w);
  EXPECT_EQ(describe(changes), "2 came; ");

  fs::remove(slot1);
  EXPECT_EQ(describe(next(*w)), "0 went; ");

  // The device goes and its link stays behind, pointing at nothing: gone as well.
  fs::remove(node);
  EXPECT_EQ(describe(next(*w)), "2 went; ");
  EXPECT_FALSE(w->present(2));
  EXPECT_TRUE(w->present(1));

  // The same slot again with a new device: came again.
  Line again;
  fs::create_symlink(again.path, slot1);
  EXPECT_EQ(describe(next(*w)), "0 came; ");

  alignas(inotify_event) char buf[4096];
  const ssize_t n = read(opens, buf, sizeof buf);
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
    EXPECT_EQ(event->mask & IN_OPEN, 0u) << "a line was opened";
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  close(opens);
}

// usb: and loc: ports are checked by the caller's own probe.
TEST_P(Presence, ProbedPortsAndAWakeFromAnotherThread) {
  std::atomic<bool> there{false};
  auto w = watch({{"", [&there](const std::string&) { return there ? "unit" : ""; }}});
  EXPECT_FALSE(w->present(0));
  there = true;
  // With events, nothing here sends one: the slow check beside them finds it.
  EXPECT_EQ(describe(w->wait(10s)), "0 came; ");
  there = false;
  EXPECT_EQ(describe(w->wait(10s)), "0 went; ");

  const auto start = posix_test::Clock::now();
  std::thread waker([&w] {
    std::this_thread::sleep_for(100ms);
    w->wake();
  });
  EXPECT_EQ(describe(w->wait(60s)), "");
  waker.join();
  EXPECT_LT(posix_test::msSince(start), 30000) << "the wake did not end the wait";
}

INSTANTIATE_TEST_SUITE_P(Sources, Presence,
                         ::testing::Values(PresenceSource::Events, PresenceSource::Polling),
                         [](const auto& info) {
                           return info.param == PresenceSource::Events ? "Events" : "Polling";
                         });

// Where inotify cannot be had (here: no file descriptor left), the watch
// polls instead, and still sees a port come.
TEST(PresenceFallback, PollsWhenTheSystemsEventsCannotBeHad) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks need descriptors (a pipe to probe memory).
  GTEST_SKIP() << "not with every descriptor taken under the sanitizers";
#endif
  const std::string dir = posix_test::scratchDir("presence_fallback");
  fs::remove_all(dir);
  fs::create_directories(dir);
  Line line;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every descriptor number up to the limit is taken, so nothing new opens.
    const rlimit none{static_cast<rlim_t>(dup(0)), static_cast<rlim_t>(1024)};
    if (none.rlim_cur < 3 || setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(10);
    auto w = platform::watchPresence({{dir + "/slot", {}}}, PresenceSource::Events, 20ms);
    if (w->source() != PresenceSource::Polling) _exit(11);
    if (symlink(line.path.c_str(), (dir + "/slot").c_str()) != 0) _exit(12);
    const auto changes = w->wait(5s);
    _exit(changes.size() == 1 && changes[0].present ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: not polling, 12: no link, 13: not seen";
  fs::remove_all(dir);
}

TEST(DevicePresent, FollowsLinksAndNeverTakesNothingForADevice) {
  const std::string dir = posix_test::scratchDir("device_present");
  fs::remove_all(dir);
  fs::create_directories(dir);
  Line line;
  fs::create_symlink(line.path, dir + "/link");
  fs::create_symlink(dir + "/missing", dir + "/dangling");
  EXPECT_TRUE(platform::devicePresent(line.path));
  EXPECT_TRUE(platform::devicePresent(dir + "/link"));
  EXPECT_FALSE(platform::devicePresent(dir + "/dangling"));
  EXPECT_FALSE(platform::devicePresent(dir + "/missing"));
  EXPECT_FALSE(platform::devicePresent(""));
  fs::remove_all(dir);
}

}  // namespace
