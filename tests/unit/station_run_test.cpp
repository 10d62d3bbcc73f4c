// The station's slot loop on simulated time: a fake presence watch says
// when a unit is plugged in or pulled, each slot's line has a simulated
// device of its own, and the open retries run on a clock of the test's.
#include "station/station_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.h"
#include "fixtures.h"
#include "platform/simulated/simulated_station.h"
#include "station/slot_ports.h"
#include "try_pause.h"
#include "ui/station_view.h"
#include "ui/summary.h"

namespace {

using platform::BlockDevice;
using platform::SimulatedPlatform;
using platform::SimulatedStation;
using station::NextUnit;

// Presence as the test says it: each change is seen by the station's next wait.
class FakePresence final : public platform::PresenceWatch {
 public:
  // One entry for each slot, by index. The size stays fixed from here on, and at() throws for an
  // index outside it.
  explicit FakePresence(std::vector<bool> atStart) : present_(std::move(atStart)) {}
  void set(std::size_t index, bool present) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The change is only queued. present_ follows when the station takes it in wait(), so the
      // station sees presence change at that moment and not in between.
      pending_.push_back({index, present});
    }
    changed_.notify_all();
  }
  // What wait() last handed out; a change that is set but not yet taken does not show here.
  bool present(std::size_t index) const override { return present_.at(index); }
  // Returns at the first change, at a wake() or when the time is up, so the result may be empty.
  // Changes that came since the last call are handed over together, in the order they were set.
  std::vector<platform::PresenceChange> wait(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return !pending_.empty() || woken_; });
    // A wake-up counts for one wait. Left set, it would make the next calls return at once.
    woken_ = false;
    std::vector<platform::PresenceChange> changes;
    // The swap takes the whole batch and leaves pending_ empty, which is the condition waitTaken()
    // waits for.
    changes.swap(pending_);
    for (const auto& c : changes) present_.at(c.index) = c.present;
    lock.unlock();
    // The same condition variable serves the station waiting for changes and a test waiting for
    // them to be taken, hence notify_all and not notify_one.
    changed_.notify_all();
    return changes;
  }
  // Until the station has taken every change set; a guard, never a timing.
  bool waitTaken() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Taken means that wait() has picked the changes up, not that the station has acted on them
    // yet.
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return pending_.empty(); });
  }
  void wake() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The flag stays set until the next wait(), so a wake that comes while nobody is waiting is
      // not lost.
      woken_ = true;
    }
    changed_.notify_all();
  }
  platform::PresenceSource source() const override { return platform::PresenceSource::Polling; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> present_;
  std::vector<platform::PresenceChange> pending_;
  bool woken_ = false;
};

// The open retries' clock: a pause moves it on, and may do what the test
// says at that moment.
class FakeClock final : public platform::Time {
 public:
  // No real time passes: the clock jumps by the pause asked for, so two seconds of retries are
  // over at once. The callback gets the number of the pause, from 1, after the clock has moved,
  // and runs in the thread that asked to sleep.
  void sleepMs(std::uint32_t ms) override {
    now_ += ms;
    ++pauses;
    if (onPause) onPause(pauses);
  }
  std::uint64_t nowMs() override { return now_; }
  std::function<void(int)> onPause;
  int pauses = 0;

 private:
  // The fixture keeps one clock through all cases of a table, so tests compare differences and not
  // absolute times.
  std::uint64_t now_ = 1000;
};

// Where a listener or an observer stalls until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool waitReached() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [this] { return reached; });
  }
  void release() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Every event as a line ("present 0", "ended 1 loaded"), and a wait for one.
class Log : public station::StationListener {
 public:
  void present(std::size_t slot) override { add("present " + std::to_string(slot)); }
  void removed(std::size_t slot, long long unit) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      removedUnits.push_back(unit);
    }
    add("removed " + std::to_string(slot));
  }
  void started(std::size_t slot, long long unit) override {
    add("started " + std::to_string(slot) + " unit " + std::to_string(unit));
  }
  void ended(std::size_t slot, long long /*unit*/, const load::PortResult& r) override {
    add("ended " + std::to_string(slot) + " " + protocol::recordResult(r.outcome));
    results.push_back(r);
  }
  void quarantined(std::size_t slot, int n) override {
    add("quarantined " + std::to_string(slot) + " after " + std::to_string(n));
  }
  void cleared(std::size_t slot) override { add("cleared " + std::to_string(slot)); }
  void awaitingOperator(std::size_t slot) override { add("awaiting " + std::to_string(slot)); }
  void stopping() override { add("stopping"); }
  void scanned(std::size_t slot, const std::string& serial, const std::string& replaced) override {
    add("scanned " + std::to_string(slot) + " " + serial +
        (replaced.empty() ? "" : " replaces " + replaced));
  }
  void diagnostic(std::size_t slot, const std::string& text) override {
    add("diagnostic " + std::to_string(slot) + " " + text);
  }

  // Until `n` events of that text have come; a guard against a hang, never a timing.
  bool waitFor(const std::string& text, int n = 1) {
    // n is the total since the log was made, not the number still to come: to wait for a second
    // load of slot 0, ask for 2.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count(text) >= n; });
  }
  // Takes no lock, because waitFor() calls it with the mutex already held and a std::mutex cannot
  // be locked twice by one thread. Only whole texts match, not beginnings.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& e : events)
      if (e == text) ++n;
    return n;
  }
  // A copy made under the lock can be searched at leisure while the station goes on adding events.
  std::vector<std::string> copy() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events;
  }

  std::vector<std::string> events;
  std::vector<load::PortResult> results;
  std::vector<long long> removedUnits;  // each removed, the unit it took; 0: none
  // An event that does not return until the gate opens: a listener that stalls.
  std::string stallAt;
  Gate* stall = nullptr;

 private:
  // Called one at a time, in order; the test reads under its own lock.
  void add(const std::string& e) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      events.push_back(e);
    }
    changed_.notify_all();
    if (stall != nullptr && e == stallAt) stall->pass();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The 2 marks the reply as a refusal, so the unit ends as "refused" at its first block. The
// quarantine test uses this for units that fail.
BlockDevice::Reply refuseEvery(const BlockDevice::Request& rq) {
  BlockDevice::Reply r;
  r.pieces.push_back(BlockDevice::blockReply(rq, 2));
  return r;
}

// Answers until block 1 is asked for and then hangs up in place of a reply. The load has begun by
// then, so it ends as a failed transfer and not as a port that would not open.
BlockDevice::Reply hangUpAtBlock1(const BlockDevice::Request& rq) {
  BlockDevice::Reply r;
  if (rq.block == 1) {
    r.hangUp = true;
    r.delayUs = 0;
  } else {
    r.pieces.push_back(BlockDevice::blockReply(rq));
  }
  return r;
}

class StationRun : public ScratchFolder {
 protected:
  // `n` slots on lines /dev/slotN, none present at the start unless told.
  void make(std::size_t n, station::StationConfig config = {}, std::vector<bool> atStart = {}) {
    atStart.resize(n, false);
    presence_ = std::make_unique<FakePresence>(atStart);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = "/dev/slot" + std::to_string(i);
      lines_.push_back(&os_->addLine(name));
      unit(i);
      config.slots.push_back({"S" + std::to_string(i),
                              name,
                              [name] {
                                return load::PortRequest{PortId{0, name}, name, {}};
                              },
                              {}});
    }
    config.fast = true;
    config.stationRun = "run-id";
    std::string error;
    ASSERT_TRUE(report_->open(*os_, "records.jsonl", error)) << error;
    station_ = std::make_unique<station::Station>(*os_, clock_, *presence_, config, report_.get(),
                                                  image_, *log_);
  }

  // A fresh unit on slot i's line, answering as `respond` says.
  void unit(std::size_t i, BlockDevice::Responder respond = {}) {
    // Devices of earlier units stay alive until afresh(), so a line is never left with the address
    // of a destroyed one.
    devices_.push_back(std::make_unique<BlockDevice>(std::move(respond)));
    // Moves the hang-up to the largest time there is, so a line that the last unit left hung up
    // works for this one.
    lines_[i]->hangUpAt(UINT64_MAX);
    lines_[i]->attach(devices_.back().get());
  }

  void start() {
    // run() returns only when the station has ended, so it needs a thread of its own while the
    // test goes on.
    runner_ = std::thread([this] { station_->run(); });
  }
  // Ends the station (a stop when nothing loads) and waits for it.
  void finish() {
    // Does nothing if the station was not started or was joined already, so afresh() can be called
    // after a test that joined the runner itself.
    if (!runner_.joinable()) return;
    station_->interrupt(SIGINT);
    runner_.join();
  }
  // gtest calls this even after a failed ASSERT has left the test early. The runner must be joined
  // by then, since destroying a joinable std::thread ends the whole program. SIGTERM cancels a
  // load that is still going, where a single SIGINT would wait for its end.
  void TearDown() override {
    if (runner_.joinable()) {
      station_->interrupt(SIGTERM);
      runner_.join();
    }
    // Comes last, when the station no longer writes in the folder.
    ScratchFolder::TearDown();
  }

  static std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> all;
    std::istringstream in(readFile("records.jsonl"));
    for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
    return all;
  }

  // A new station for the next case of a table, its records file emptied.
  void afresh() {
    // The order matters: the thread ends first, then the station goes, and only then the presence
    // watch, lines, report, log and platform it worked with. The clock and the image stay.
    finish();
    station_.reset();
    presence_.reset();
    lines_.clear();
    devices_.clear();
    std::filesystem::remove("records.jsonl");
    report_ = std::make_unique<Report>();
    log_ = std::make_unique<Log>();
    os_ = std::make_unique<SimulatedStation>();
  }

  std::unique_ptr<SimulatedStation> os_ = std::make_unique<SimulatedStation>();
  FakeClock clock_;
  std::unique_ptr<FakePresence> presence_;
  std::vector<SimulatedPlatform*> lines_;
  std::vector<std::unique_ptr<BlockDevice>> devices_;
  std::unique_ptr<Report> report_ = std::make_unique<Report>();
  // Three full blocks of 64 make 192 bytes, and the last block holds the other 8.
  std::string image_ = std::string(200, 'x');  // 4 blocks
  std::unique_ptr<Log> log_ = std::make_unique<Log>();
  std::unique_ptr<station::Station> station_;
  std::thread runner_;
};

// A second listener, which also asks for each unit's load: the blocks
// accepted and the device it started on, by slot.
class Beside final : public Log {
 public:
  class Unit final : public load::PortObserver {
   public:
    Unit(Beside& beside, std::size_t slot) : beside_(beside), slot_(slot) {}
    void started(const std::string& device) override {
      const std::lock_guard<std::mutex> lock(beside_.unitMutex);
      beside_.devices[slot_].push_back(device);
    }
    void blockAccepted(int /*block*/) override {
      const std::lock_guard<std::mutex> lock(beside_.unitMutex);
      ++beside_.accepted[slot_];
    }

   private:
    Beside& beside_;
    std::size_t slot_;
  };
  std::unique_ptr<load::PortObserver> unitObserver(std::size_t slot, long long /*unit*/) override {
    return std::make_unique<Unit>(*this, slot);
  }
  std::mutex unitMutex;
  std::map<std::size_t, std::vector<std::string>> devices;
  std::map<std::size_t, int> accepted;
};

TEST_F(StationRun, EveryListenerHearsAllTheNewsInOneOrderAndEachUnitsLoadItAsksFor) {
  make(2, {}, {true, true});
  Beside beside;
  station_->subscribe(beside);
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
  finish();
  // The news is told to each listener, in the same order.
  EXPECT_EQ(beside.copy(), log_->copy());
  ASSERT_EQ(beside.results.size(), 2u);
  // Each unit's load reached the listener that asked for it, whole and once.
  for (const load::PortResult& r : beside.results) {
    const std::size_t slot = r.device == "/dev/slot0" ? 0 : 1;
    EXPECT_EQ(beside.devices[slot], std::vector<std::string>{r.device});
    EXPECT_EQ(beside.accepted[slot], r.blocksAccepted);
    EXPECT_EQ(r.blocksAccepted, 4);
  }
}

TEST_F(StationRun, APortPresentAtTheStartLoadsAtOnceAndTheNextUnitIsAReplug) {
  make(2, {}, {true, false});
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  // The unit stays plugged in: no second load of it.
  presence_->set(1, true);
  ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
  EXPECT_EQ(log_->count("started 0 unit 1") + log_->count("started 0 unit 2"), 1);
  // Pulled, then the next unit plugged in.
  presence_->set(0, false);
  ASSERT_TRUE(log_->waitFor("removed 0"));
  unit(0);
  presence_->set(0, true);
  ASSERT_TRUE(log_->waitFor("ended 0 loaded", 2));
  finish();

  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 3u);
  std::set<long long> units;
  for (const nlohmann::json& r : all) {
    EXPECT_EQ(r["result"], "loaded");
    EXPECT_EQ(r["station_run"], "run-id");
    EXPECT_EQ(r["image_blocks"], 4);
    units.insert(r["unit"].get<long long>());
  }
  EXPECT_EQ(units, (std::set<long long>{1, 2, 3}));
  EXPECT_EQ(all[0]["slot"], "S0");
  EXPECT_EQ(all[0]["port"], "/dev/slot0");
  EXPECT_EQ(all[2]["slot"], "S0");
  EXPECT_EQ(log_->removedUnits, std::vector<long long>{all[0]["unit"].get<long long>()});
  const std::vector<station::SlotTally> tallies = station_->tallies();
  EXPECT_EQ(tallies[0].loaded, 2);
  EXPECT_EQ(tallies[1].loaded, 1);
  EXPECT_EQ(station_->signal(), SIGINT);
}

TEST_F(StationRun, AUnitPulledMidLoadFailsAsHungUpAndTheSlotWaitsForTheNext) {
  make(1, {}, {true});
  // Takes the place of the device from make(). It must happen before start(), since the slot is
  // present and loads at once.
  unit(0, hangUpAtBlock1);
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 transfer-failed"));
  presence_->set(0, false);
  ASSERT_TRUE(log_->waitFor("removed 0"));
  unit(0);
  presence_->set(0, true);
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  finish();
  ASSERT_EQ(log_->results.size(), 2u);
  // The outcome is finer than the word in the record: a line that went away is written there as
  // "transfer-failed".
  EXPECT_EQ(log_->results[0].outcome, protocol::Outcome::LineGone);
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["result"], "transfer-failed");
  EXPECT_NE(all[0]["reason"].get<std::string>().find("hung up"), std::string::npos);
  // The failures of a tally are split by protocol::Kind, with the kind's number as the index.
  EXPECT_EQ(station_->tallies()[0].kinds[static_cast<int>(protocol::Kind::TransferFailed)], 1);
}

// The port goes while its unit's transfer runs: the unit's end is told
// first, then that it was taken away, as the line form prints them.
TEST_F(StationRun, APortGoneMidTransferIsToldAfterTheUnitsEnd) {
  make(1, {}, {true});
  unit(0, [this](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    if (rq.block == 1) {
      presence_->set(0, false);
      EXPECT_TRUE(presence_->waitTaken());
      r.hangUp = true;
      r.delayUs = 0;
    } else {
      r.pieces.push_back(BlockDevice::blockReply(rq));
    }
    return r;
  });
  start();
  ASSERT_TRUE(log_->waitFor("removed 0"));
  finish();
  const std::vector<std::string> events = log_->copy();
  const auto ended = std::find(events.begin(), events.end(), "ended 0 transfer-failed");
  const auto removed = std::find(events.begin(), events.end(), "removed 0");
  ASSERT_NE(ended, events.end());
  EXPECT_LT(ended, removed);
  EXPECT_EQ(log_->removedUnits, std::vector<long long>{1});
}

// A port that appeared refuses the open for a while; it is tried again
// for up to 2 s on the station's clock, and only the unit's end is recorded.
TEST_F(StationRun, APortThatRefusesTheOpenIsTriedAgainForTwoSeconds) {
  const struct {
    const char* name;
    int opensAfter;  // pauses before it opens; -1: never
    const char* result;
  } cases[] = {{"opens after 5 pauses", 5, "loaded"}, {"never opens", -1, "port-error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(1, {}, {true});
    // Presence says the port is there while the line has no device name to open, which is what
    // makes the open fail.
    lines_[0]->devices.clear();
    clock_.pauses = 0;
    // c is copied because the function is kept in clock_ and called later from the station. At the
    // fifth pause the name comes back, so the try after it succeeds.
    clock_.onPause = [&, c](int pauses) {
      if (pauses == c.opensAfter) lines_[0]->devices = {"/dev/slot0"};
    };
    const std::uint64_t before = clock_.nowMs();
    start();
    ASSERT_TRUE(log_->waitFor(std::string("ended 0 ") + c.result));
    finish();
    const std::vector<nlohmann::json> all = records();
    ASSERT_EQ(all.size(), 1u) << "one record for the unit, whatever its tries";
    EXPECT_EQ(all[0]["result"], c.result);
    if (c.opensAfter < 0) {
      // The tries go on until the full time has passed and stop less than one pause after it.
      EXPECT_GE(clock_.nowMs() - before, station::kOpenRetryMs);
      EXPECT_LT(clock_.nowMs() - before, station::kOpenRetryMs + station::kOpenRetryPauseMs);
      EXPECT_NE(all[0]["reason"].get<std::string>().find("does not exist"), std::string::npos);
    } else {
      // Once the open has worked there is no further pause, so the count is exactly 5.
      EXPECT_EQ(clock_.pauses, c.opensAfter);
    }
    // The next case starts afresh.
    afresh();
  }
}

TEST_F(StationRun, APortGoneDuringTheOpenRetriesEndsTheUnitThere) {
  make(1, {}, {true});
  lines_[0]->devices.clear();
  clock_.onPause = [&](int pauses) {
    // Called at each pause; the port is pulled once, at the second.
    if (pauses != 2) return;
    presence_->set(0, false);
    // Seen by the station before the next try.
    log_->waitFor("removed 0");
  };
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 port-error"));
  finish();
  // A loose limit: the port goes at pause 2, and the test does not fix how many pauses may still
  // follow.
  EXPECT_LT(clock_.pauses, 20) << "no tries after the port went";
}

TEST_F(StationRun, ASlotIsQuarantinedAfterNFailedUnitsInARowUntilCleared) {
  const struct {
    int quarantine;
    int failuresBeforeIt;  // 0: never
  } cases[] = {{3, 3}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quarantine);
    station::StationConfig config;
    config.quarantine = c.quarantine;
    make(1, config);
    start();
    const int units = c.failuresBeforeIt == 0 ? 4 : c.failuresBeforeIt;
    for (int u = 1; u <= units; ++u) {
      unit(0, refuseEvery);
      presence_->set(0, true);
      ASSERT_TRUE(log_->waitFor("ended 0 refused", u));
      presence_->set(0, false);
      ASSERT_TRUE(log_->waitFor("removed 0", u));
    }
    if (c.failuresBeforeIt == 0) {
      EXPECT_EQ(log_->count("quarantined 0 after 4"), 0);
      finish();
    } else {
      ASSERT_TRUE(log_->waitFor("quarantined 0 after " + std::to_string(c.failuresBeforeIt)));
      // Plugged in while quarantined: never loaded.
      unit(0);
      presence_->set(0, true);
      ASSERT_TRUE(log_->waitFor("present 0", units + 1));
      EXPECT_EQ(station_->view().slots[0].state, ui::SlotView::State::Quarantined);
      EXPECT_EQ(station_->view().quarantined, 1);
      EXPECT_EQ(station_->view().slots[0].why, "Invalid data");
      EXPECT_TRUE(station_->tallies()[0].quarantined);
      presence_->set(0, false);
      ASSERT_TRUE(log_->waitFor("removed 0", units + 1));
      station_->clear(0);
      ASSERT_TRUE(log_->waitFor("cleared 0"));
      EXPECT_FALSE(station_->tallies()[0].quarantined);
      presence_->set(0, true);
      ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
      finish();
      EXPECT_EQ(log_->count("started 0 unit " + std::to_string(units + 1)), 1);
      EXPECT_EQ(records().size(), static_cast<std::size_t>(units + 1));
    }
    // Each removal names the unit that went; the one plugged in while
    // quarantined was never loaded.
    std::vector<long long> removed;
    for (int u = 1; u <= units; ++u) removed.push_back(u);
    if (c.failuresBeforeIt > 0) removed.push_back(0);
    EXPECT_EQ(log_->removedUnits, removed);
    afresh();
  }
}

TEST_F(StationRun, NextKeyLoadsOnlyWhenTheOperatorSaysSo) {
  station::StationConfig config;
  config.next = NextUnit::Key;
  make(2, config, {true, true});
  start();
  ASSERT_TRUE(log_->waitFor("awaiting 0"));
  ASSERT_TRUE(log_->waitFor("awaiting 1"));
  EXPECT_EQ(station_->view().slots[0].state, ui::SlotView::State::PressKey);
  station_->next(1);
  ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
  ASSERT_TRUE(log_->waitFor("awaiting 1", 2));
  EXPECT_EQ(log_->count("started 0 unit 1") + log_->count("started 0 unit 2"), 0)
      << "slot 0 was never told";
  // The same unit again, on the operator's word: the line stays plugged in.
  station_->next(1);
  ASSERT_TRUE(log_->waitFor("ended 1 loaded", 2));
  finish();
  EXPECT_EQ(records().size(), 2u);
}

station::Command scanOf(std::size_t slot, const std::string& serial) {
  station::Command c;
  c.kind = station::Command::Kind::Scan;
  c.slot = slot;
  c.serial = serial;
  return c;
}

// --next scan: a unit there loads once it has a serial, and only then; a
// scan that would bind wrongly is refused with its one line.
TEST_F(StationRun, ScanModeLoadsAUnitOnlyOnceItHasASerial) {
  using Status = station::CommandResult::Status;
  constexpr std::size_t kAny = station::Command::kAnySlot;
  station::StationConfig config;
  config.next = NextUnit::Scan;
  std::string error;
  ASSERT_TRUE(config.serialRules.setPattern("SN[0-9]+", error)) << error;
  config.serialRefusal = [](const std::string& serial) {
    return serial == "SN666" ? std::string("serial SN666: no product has it") : std::string();
  };
  make(4, config, {true, true, false, true});
  start();
  ASSERT_TRUE(log_->waitFor("present 3"));
  const auto expect = [&](const station::Command& c, Status status, const std::string& reason) {
    const station::CommandResult r = station_->submit(c);
    EXPECT_EQ(r.status, status) << c.serial;
    EXPECT_EQ(r.reason, reason) << c.serial;
  };
  EXPECT_EQ(station_->view().slots[0].state, ui::SlotView::State::ScanSerial);
  EXPECT_EQ(station_->view().slots[0].key, "") << "a scanner's digits are no slot keys";
  expect(scanOf(kAny, "SN1"), Status::Refused,
         "serial \"SN1\": 3 slots have a unit waiting for its serial (S0, S1, S3): scan SLOT "
         "SERIAL");
  expect(scanOf(0, "SN 1"), Status::Refused,
         "serial \"SN 1\": a serial is 1 to 64 printable characters without blanks");
  expect(scanOf(0, "XN1"), Status::Refused,
         "serial \"XN1\" does not match --serial-pattern SN[0-9]+");
  expect(scanOf(9, "SN1"), Status::NoSuchSlot, "no slot has that name");
  expect(scanOf(0, "SN666"), Status::Refused, "serial SN666: no product has it");
  expect(scanOf(0, "SN1"), Status::Accepted, "");
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  // Slot 2 has no unit yet: its serial waits for it, and a new scan replaces it.
  expect(scanOf(2, "SN2"), Status::Accepted, "");
  expect(scanOf(2, "SN3"), Status::Accepted, "");
  EXPECT_EQ(station_->view().slots[2].serial, "SN3");
  expect(scanOf(1, "SN3"), Status::Refused, "serial \"SN3\" is bound to slot S2 already");
  expect(scanOf(kAny, "SN3"), Status::Refused, "serial \"SN3\" is bound to slot S2 already");
  expect(scanOf(3, "SN4"), Status::Accepted, "");
  ASSERT_TRUE(log_->waitFor("ended 3 loaded"));
  // Slot 1's unit is the one that waits now.
  expect(scanOf(kAny, "SN5"), Status::Accepted, "");
  ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
  expect(scanOf(kAny, "SN6"), Status::Refused,
         "serial \"SN6\": no slot has a unit waiting for its serial");
  presence_->set(2, true);
  ASSERT_TRUE(log_->waitFor("ended 2 loaded"));
  EXPECT_EQ(station_->view().slots[2].serial, "SN3") << "the unit shown keeps its serial";
  finish();
  const std::vector<std::string> events = log_->copy();
  EXPECT_NE(std::ranges::find(events, "scanned 2 SN3 replaces SN2"), events.end());
  EXPECT_NE(std::ranges::find(events, "scanned 1 SN5"), events.end());
  std::map<std::string, std::string> serials;
  for (const nlohmann::json& r : records()) {
    EXPECT_EQ(r["result"], "loaded");
    EXPECT_EQ(r["reload"], false);
    serials[r["slot"].get<std::string>()] = r["unit_serial"].get<std::string>();
  }
  EXPECT_EQ(serials, (std::map<std::string, std::string>{
                         {"S0", "SN1"}, {"S1", "SN5"}, {"S2", "SN3"}, {"S3", "SN4"}}));
}

// A serial that went with its unit before the load is never the next unit's.
TEST_F(StationRun, AScannedUnitPulledBeforeItsLoadTakesItsSerialAlong) {
  station::StationConfig config;
  config.next = NextUnit::Scan;
  config.quarantine = 1;
  make(1, config, {true});
  unit(0, refuseEvery);
  start();
  ASSERT_TRUE(log_->waitFor("present 0"));
  ASSERT_TRUE(station_->submit(scanOf(0, "SN1")).accepted());
  ASSERT_TRUE(log_->waitFor("quarantined 0 after 1"));
  presence_->set(0, false);
  ASSERT_TRUE(log_->waitFor("removed 0"));
  unit(0);
  presence_->set(0, true);
  ASSERT_TRUE(log_->waitFor("present 0", 2));
  // Scanned on the unit that is there, in quarantine: it goes when the unit goes.
  ASSERT_TRUE(station_->submit(scanOf(0, "SN2")).accepted());
  presence_->set(0, false);
  ASSERT_TRUE(log_->waitFor("diagnostic 0 serial SN2 dropped: its unit went before its load"));
  presence_->set(0, true);
  ASSERT_TRUE(log_->waitFor("present 0", 3));
  ASSERT_TRUE(station_->submit({station::Command::Kind::Clear, 0, {}, {}, {}}).accepted());
  ASSERT_TRUE(log_->waitFor("cleared 0"));
  EXPECT_EQ(station_->view().slots[0].state, ui::SlotView::State::ScanSerial);
  ASSERT_TRUE(station_->submit(scanOf(0, "SN3")).accepted());
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  finish();
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["unit_serial"], "SN1");
  EXPECT_EQ(all[0]["result"], "refused");
  EXPECT_EQ(all[1]["unit_serial"], "SN3");
}

// --unique-serial: a serial loaded before, in the history or by this
// station a moment ago, is refused naming when and where; reload lets it once.
TEST_F(StationRun, UniqueSerialRefusesALoadedSerialUnlessReloadedOnce) {
  using Kind = station::Command::Kind;
  station::StationConfig config;
  config.next = NextUnit::Scan;
  config.uniqueSerial = true;
  config.loaded["SN1"] = {"2026-12-01T08:00:00.000Z", "bench-1", "A3"};
  make(1, config, {true});
  start();
  ASSERT_TRUE(log_->waitFor("present 0"));
  station::CommandResult r = station_->submit(scanOf(0, "SN1"));
  EXPECT_EQ(r.reason,
            "serial \"SN1\" was loaded at 2026-12-01T08:00:00.000Z on bench-1 slot A3 (reload SN1 "
            "to load it again)");
  ASSERT_TRUE(station_->submit({Kind::Reload, 0, {}, {}, "SN1"}).accepted());
  ASSERT_TRUE(station_->submit(scanOf(0, "SN1")).accepted());
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  // Its own record counts at once, and the reload was used up.
  presence_->set(0, false);
  ASSERT_TRUE(log_->waitFor("removed 0"));
  unit(0);
  presence_->set(0, true);
  ASSERT_TRUE(log_->waitFor("present 0", 2));
  r = station_->submit(scanOf(0, "SN1"));
  EXPECT_TRUE(r.reason.starts_with("serial \"SN1\" was loaded at 20")) << r.reason;
  EXPECT_TRUE(
      r.reason.ends_with("Z on " + os_->hostName() + " slot S0 (reload SN1 to load it again)"))
      << r.reason;
  ASSERT_TRUE(station_->submit(scanOf(0, "SN2")).accepted());
  ASSERT_TRUE(log_->waitFor("ended 0 loaded", 2));
  finish();
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["unit_serial"], "SN1");
  EXPECT_EQ(all[0]["reload"], true);
  EXPECT_EQ(all[1]["unit_serial"], "SN2");
  EXPECT_EQ(all[1]["reload"], false);
}

TEST_F(StationRun, CountEndsTheStationOnceThatManyLoaded) {
  station::StationConfig config;
  config.count = 2;
  make(3, config, {true, false, false});
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  presence_->set(1, true);
  // The second loaded unit ends the station by itself.
  runner_.join();
  EXPECT_EQ(log_->count("stopping"), 1);
  // The station has ended, so nobody takes this change and the records stay at two.
  presence_->set(2, true);
  EXPECT_EQ(records().size(), 2u);
  // No signal was sent, so 0 tells an end by count from one by Ctrl-C.
  EXPECT_EQ(station_->signal(), 0);
}

// A device that holds its reply to block `at` until the test lets it go:
// the load is in progress for as long as the test needs.
struct HeldReply {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  BlockDevice::Responder responder(int at) {
    return [this, at](const BlockDevice::Request& rq) {
      if (rq.block == at) {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      }
      BlockDevice::Reply r;
      r.pieces.push_back(BlockDevice::blockReply(rq));
      return r;
    };
  }
  // Held at the first request, then never an answer.
  BlockDevice::Responder silentAfterFirst() {
    return [this](const BlockDevice::Request& rq) {
      if (rq.tryNumber == 0) {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      }
      return BlockDevice::Reply{};
    };
  }
  void waitReached() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [this] { return reached; });
  }
  void release() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

TEST_F(StationRun, TheFirstCtrlCLetsLoadsEndAndTheSecondOrSigtermCancelsThem) {
  const struct {
    const char* name;
    std::vector<int> signals;
    const char* result;
    int signal;
  } cases[] = {{"one Ctrl-C", {SIGINT}, "loaded", SIGINT},
               {"two Ctrl-C", {SIGINT, SIGINT}, "interrupted", SIGINT},
               {"SIGTERM", {SIGTERM}, "interrupted", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, since released stays true once it is set.
    HeldReply held;
    make(2, {}, {true, false});
    unit(0, held.responder(1));
    start();
    // The signals are meant for a load in progress, so they are sent only once block 1 has been
    // asked for.
    held.waitReached();
    for (int s : c.signals) station_->interrupt(s);
    ASSERT_TRUE(log_->waitFor("stopping"));
    // No new load starts once stopping.
    presence_->set(1, true);
    ASSERT_TRUE(log_->waitFor("present 1"));
    // Let go only after the signals and the second plug-in were seen, so both happened during the
    // load. From here the device answers as usual, and the result depends on the signals alone.
    held.release();
    // No finish() here: the station must end by itself when its last load is over.
    runner_.join();
    ASSERT_EQ(log_->results.size(), 1u);
    EXPECT_EQ(protocol::recordResult(log_->results[0].outcome), std::string(c.result));
    EXPECT_EQ(station_->signal(), c.signal);
    const std::vector<nlohmann::json> all = records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["result"], c.result);
    // Slot 0 had unit 1, so a load on slot 1 would have been unit 2.
    EXPECT_EQ(log_->count("started 1 unit 2"), 0);

    afresh();
  }
}

// The stop and cancel commands are the first and the second Ctrl-C, but no
// signal: the station ends as a stopped one, not as one a signal ended.
TEST_F(StationRun, StopAndCancelCommandsActAsTheFirstAndSecondCtrlC) {
  using Kind = station::Command::Kind;
  const struct {
    const char* name;
    std::vector<Kind> commands;
    const char* result;
  } cases[] = {{"stop", {Kind::Stop}, "loaded"},
               {"stop, cancel", {Kind::Stop, Kind::Cancel}, "interrupted"},
               {"cancel", {Kind::Cancel}, "interrupted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReply held;
    make(2, {}, {true, false});
    unit(0, held.responder(1));
    start();
    held.waitReached();
    for (Kind k : c.commands) EXPECT_TRUE(station_->submit({k, 0, {}, {}, {}}).accepted());
    ASSERT_TRUE(log_->waitFor("stopping"));
    presence_->set(1, true);
    ASSERT_TRUE(log_->waitFor("present 1"));
    held.release();
    runner_.join();
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0]["result"], c.result);
    EXPECT_EQ(station_->signal(), 0);
    EXPECT_EQ(log_->count("started 1 unit 2"), 0);
    afresh();
  }
}

// Every refusal has its reason, in the words each front shows.
TEST_F(StationRun, ACommandThatCannotBeTakenIsRefusedWithItsReason) {
  using Kind = station::Command::Kind;
  using Status = station::CommandResult::Status;
  make(1);
  start();
  const struct {
    station::Command command;
    Status status;
    const char* reason;
  } cases[] = {
      {{Kind::Next, 0, {}, {}, {}},
       Status::Refused,
       "slot S0: its next unit starts when its port appears (--next unplug)"},
      {{Kind::Clear, 0, {}, {}, {}}, Status::Refused, "slot S0 is not quarantined"},
      {{Kind::Clear, 5, {}, {}, {}}, Status::NoSuchSlot, "no slot has that name"},
      {{Kind::Unknown, 0, "Unknown command \"x\"", {}, {}},
       Status::Refused,
       "Unknown command \"x\""},
      {{Kind::Scan, 0, {}, {}, "SN1"},
       Status::Refused,
       "this station takes no scans (--next scan)"},
      {{Kind::Stop, 0, {}, {}, {}}, Status::Accepted, ""},
      {{Kind::Stop, 0, {}, {}, {}}, Status::Refused, "the station is already stopping"},
  };
  for (const auto& c : cases) {
    const station::CommandResult r = station_->submit(c.command);
    EXPECT_EQ(r.status, c.status) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
  runner_.join();
}

// A unit whose block 1 goes unanswered on its first try: one retry, as a
// sound load may have.
BlockDevice::Reply block1RetriedOnce(const BlockDevice::Request& rq) {
  BlockDevice::Reply r;
  if (rq.block != 1 || rq.tryNumber != 0) r.pieces.push_back(BlockDevice::blockReply(rq));
  return r;
}

// The coordinator of a station run, as runWatch's loop: the signals so far
// handed to the station at each look, on a thread of its own.
class Coordinator {
 public:
  Coordinator(platform::Interrupts& os, station::Station& station)
      : thread_([this, &os, &station] {
          while (!done_) {
            station.interrupt(os.signalCount());
            os.waitForSignal(1);
          }
        }) {}
  ~Coordinator() {
    done_ = true;
    thread_.join();
  }
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The metrics' figures: every unit's retries, and each loaded unit counted
// once by its load time, on the slot it loaded on; the page's unit number.
TEST_F(StationRun, TheTallyCountsRetriesAndLoadTimesAndTheViewNamesEachSlotsLastUnit) {
  make(2, {}, {true, true});
  unit(0, block1RetriedOnce);
  unit(1, hangUpAtBlock1);
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  ASSERT_TRUE(log_->waitFor("ended 1 transfer-failed"));
  finish();
  const std::vector<station::SlotTally> tallies = station_->tallies();
  std::map<std::string, int> retries;
  std::map<std::string, long long> units;
  for (const nlohmann::json& r : records()) {
    retries[r["slot"]] += r["retries"].get<int>();
    units[r["slot"]] = r["unit"].get<long long>();
  }
  // The board's view names each slot's last unit, as its record does.
  const ui::StationView view = station_->view();
  EXPECT_EQ(view.slots[0].unit, units["S0"]);
  EXPECT_EQ(view.slots[1].unit, units["S1"]);
  EXPECT_NE(units["S0"], units["S1"]);
  EXPECT_EQ(tallies[0].retries, retries["S0"]);
  EXPECT_EQ(tallies[0].retries, 1);
  EXPECT_EQ(tallies[1].retries, retries["S1"]);
  ASSERT_EQ(log_->results.size(), 2u);
  const load::PortResult& loaded =
      log_->results[0].outcome == protocol::Outcome::Loaded ? log_->results[0] : log_->results[1];
  for (std::size_t b = 0; b < ui::kLoadTimeBuckets; ++b) {
    EXPECT_EQ(tallies[0].loadedByTime[b], b == ui::loadTimeBucket(loaded.seconds()) ? 1 : 0) << b;
    EXPECT_EQ(tallies[1].loadedByTime[b], 0) << "a failed unit has no load time: " << b;
  }
}

// A Ctrl-C while two units load: each ends with exactly the frames and the
// retries it has without the signal, and the station stops after them.
TEST_F(StationRun, TheFirstCtrlCLeavesTheLoadsInProgressAsTheyWouldHaveBeen) {
  const auto loadBoth = [this](std::uint64_t ctrlCAtUs) {
    make(2, {}, {true, true});
    for (std::size_t i = 0; i < 2; ++i) unit(i, block1RetriedOnce);
    lines_[0]->interruptSignal = SIGINT;
    lines_[0]->interruptAtUs = ctrlCAtUs;
    {
      const Coordinator coordinator(*os_, *station_);
      start();
      EXPECT_TRUE(log_->waitFor("ended 0 loaded"));
      EXPECT_TRUE(log_->waitFor("ended 1 loaded"));
      if (ctrlCAtUs != UINT64_MAX) runner_.join();  // stopped by the Ctrl-C alone
    }
    std::map<std::string, std::pair<int, int>> sent;  // slot: requests and retries
    for (const nlohmann::json& r : records()) sent[r["slot"]] = {r["requests_sent"], r["retries"]};
    return sent;
  };
  const auto without = loadBoth(UINT64_MAX);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without.at("S0"), std::make_pair(5, 1));
  // Halfway through slot 0's load, on its clock.
  const SimulatedPlatform::Event& last = lines_[0]->events.back();
  const std::uint64_t halfwayUs = (last.atUs + last.lengthUs) / 2;
  afresh();

  EXPECT_EQ(loadBoth(halfwayUs), without);
  EXPECT_EQ(station_->signal(), SIGINT);
  EXPECT_FALSE(station_->cancelled());
  EXPECT_EQ(log_->count("stopping"), 1);
}

// A second Ctrl-C, or SIGTERM, while one unit waits to send its next try and
// another waits for a reply: neither line sends anything more.
TEST_F(StationRun, AfterASecondCtrlCOrSigtermNoLineStartsATry) {
  // Inside slot 0's third try pause: tries 0 and 1 are out, try 2 is not.
  const std::uint64_t inPauseUs = tryPauseAtUs(3) + 10'000;
  ASSERT_NE(inPauseUs, UINT64_MAX);
  const struct {
    const char* name;
    bool firstCtrlC;  // raised while both load, before the one in the pause
    int inPause;
  } cases[] = {{"second Ctrl-C", true, SIGINT}, {"SIGTERM", false, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReply first, second;
    os_->holdAtSignal = true;
    make(2, {}, {true, true});
    unit(0, first.silentAfterFirst());
    unit(1, second.responder(2));
    lines_[0]->interruptSignal = c.inPause;
    lines_[0]->interruptAtUs = inPauseUs;
    {
      const Coordinator coordinator(*os_, *station_);
      start();
      first.waitReached();
      second.waitReached();
      if (c.firstCtrlC) {
        os_->raise(SIGINT);
        ASSERT_TRUE(log_->waitFor("stopping"));
        EXPECT_FALSE(station_->cancelled());
      }
      first.release();
      ASSERT_TRUE(log_->waitFor("ended 0 interrupted"));
      second.release();
      runner_.join();
    }
    EXPECT_TRUE(station_->cancelled());
    EXPECT_EQ(station_->signal(), c.inPause);
    EXPECT_EQ(devices_[2]->requests.size(), 2u) << "slot 0: no third try";
    for (const SimulatedPlatform::Event& e : lines_[0]->events) {
      if (e.kind == SimulatedPlatform::Event::Write) {
        EXPECT_LT(e.atUs, inPauseUs) << "a write after the signal";
      }
    }
    EXPECT_EQ(devices_[3]->requests.size(), 2u) << "slot 1: blocks 3 and 2, then nothing";
    for (const nlohmann::json& r : records()) EXPECT_EQ(r["result"], "interrupted") << r;
    afresh();
  }
}

// Signals that come between two looks are all taken: two Ctrl-C in one look
// cancel as two one by one do.
TEST_F(StationRun, EverySignalSinceTheLastLookCounts) {
  const struct {
    platform::SignalCount seen;
    bool stopping;
    bool cancelled;
    int signal;
  } cases[] = {{{0, 0}, false, false, 0},
               {{1, 0}, true, false, SIGINT},
               {{2, 0}, true, true, SIGINT},
               {{0, SIGTERM}, true, true, SIGTERM},
               {{1, SIGHUP}, true, true, SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seen.interrupts) + " " + std::to_string(c.seen.ending));
    HeldReply held;
    make(1, {}, {true});
    unit(0, held.responder(1));
    start();
    held.waitReached();
    station_->interrupt(c.seen);
    station_->interrupt(c.seen);  // the same totals again: nothing new
    EXPECT_EQ(station_->cancelled(), c.cancelled);
    EXPECT_EQ(station_->signal(), c.signal);
    held.release();
    ASSERT_TRUE(log_->waitFor(c.cancelled ? "ended 0 interrupted" : "ended 0 loaded"));
    // News is told in order on the station's own thread: a stop comes before the end.
    EXPECT_EQ(log_->count("stopping"), c.stopping ? 1 : 0);
    afresh();
  }
}

// Two Ctrl-C raised in quick succession, on a real signal's path through the
// platform's count: the coordinator's next look sees both and cancels.
TEST_F(StationRun, TwoCtrlCInQuickSuccessionAreBothCounted) {
  HeldReply held;
  make(1, {}, {true});
  unit(0, held.responder(1));
  start();
  held.waitReached();
  os_->raise(SIGINT);
  os_->raise(SIGINT);
  EXPECT_EQ(os_->signalCount(), (platform::SignalCount{2, 0}));
  {
    const Coordinator coordinator(*os_, *station_);
    ASSERT_TRUE(log_->waitFor("stopping"));
    // Taken in the same look as the stop, under the station's lock.
    EXPECT_TRUE(station_->cancelled());
    held.release();
    runner_.join();
  }
  ASSERT_EQ(log_->results.size(), 1u);
  EXPECT_EQ(log_->results[0].outcome, protocol::Outcome::Interrupted);
}

// ---- Every unit once: the open retry, a port another program holds, a usb:
// match that is ambiguous for a while ----

// Pulled, and the next unit plugged in, within one pause of the open retry:
// the retry ends there. The first unit is a port error, the second a unit of
// its own, loaded once.
TEST_F(StationRun, TheNextUnitPluggedDuringTheOpenRetryIsLoadedOnceAsItsOwnUnit) {
  make(1, {}, {true});
  lines_[0]->devices.clear();  // the first unit never opens
  clock_.onPause = [&](int pauses) {
    if (pauses != 2) return;
    presence_->set(0, false);
    ASSERT_TRUE(log_->waitFor("removed 0"));
    unit(0);
    lines_[0]->devices = {"/dev/slot0"};
    presence_->set(0, true);
    // Seen by the station before the pause ends.
    ASSERT_TRUE(log_->waitFor("present 0", 2));
  };
  start();
  ASSERT_TRUE(log_->waitFor("started 0 unit 2"));
  finish();
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["unit"], 1);
  EXPECT_EQ(all[0]["result"], "port-error");
  EXPECT_EQ(all[1]["unit"], 2);
  EXPECT_EQ(all[1]["result"], "loaded");
  EXPECT_TRUE(devices_[0]->requests.empty());
  EXPECT_EQ(devices_[1]->requests.size(), 4u) << "the image once: 4 blocks, one request each";
  EXPECT_EQ(log_->count("started 0 unit 3"), 0);
}

// Held by another program: no retry, and the unit's reason names the holder.
TEST_F(StationRun, APortHeldByAnotherProgramIsAPortErrorNamingItWithoutRetries) {
  make(1, {}, {true});
  lines_[0]->heldDevices["/dev/slot0"] = "picocom (pid 1234)";
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 port-error"));
  finish();
  EXPECT_EQ(clock_.pauses, 0) << "no retry";
  EXPECT_TRUE(lines_[0]->opened.empty());
  ASSERT_EQ(log_->results.size(), 1u);
  EXPECT_EQ(log_->results[0].failure, "in use by picocom (pid 1234)");
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["result"], "port-error");
  EXPECT_EQ(all[0]["reason"], "/dev/slot0 is in use by picocom (pid 1234)");
}

// Slots by usb: on a port list the test changes, through the real watch (its
// timer set short); slot 0's unit on /dev/slot0, slot 1's on /dev/slot1.
class StationUsbSlots : public StationRun {
 protected:
  static platform::PortInfo adapter(const char* name, const char* ids, const char* serial,
                                    const char* location) {
    platform::PortInfo p;
    p.name = name;
    p.vendorId = std::string(ids, 4);
    p.productId = std::string(ids + 5, 4);
    p.serialNumber = serial;
    p.location = location;
    return p;
  }

  void makeWatched(const std::vector<std::string>& slotPorts,
                   std::vector<platform::PortInfo> atStart) {
    list_.ports = std::move(atStart);
    std::vector<platform::WatchedPort> watched;
    station::StationConfig config;
    for (std::size_t i = 0; i < slotPorts.size(); ++i) {
      const std::string device = "/dev/slot" + std::to_string(i);
      lines_.push_back(&os_->addLine(device));
      unit(i);
      platform::WatchedPort port;
      std::string error;
      ASSERT_TRUE(station::watchedPortFor(list_, slotPorts[i], port, error)) << error;
      // Each look counted, and never while the test changes the list.
      port.probe = [this, i, inner = port.probe](const auto&... last) {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto seen = inner(last...);
        ++looks_[i];
        looked_.notify_all();
        return seen;
      };
      watched.push_back(std::move(port));
      config.slots.push_back({"S" + std::to_string(i),
                              slotPorts[i],
                              [device, p = slotPorts[i]] {
                                return load::PortRequest{PortId{0, device}, p, {}};
                              },
                              {}});
    }
    config.fast = true;
    config.stationRun = "run-id";
    watch_ = platform::watchPresence(watched, platform::PresenceSource::Polling,
                                     std::chrono::milliseconds(1));
    std::string error;
    ASSERT_TRUE(report_->open(*os_, "records.jsonl", error)) << error;
    station_ = std::make_unique<station::Station>(*os_, clock_, *watch_, config, report_.get(),
                                                  image_, *log_);
  }

  // The list changed, then looked at again for slot 0.
  void change(const std::function<void(std::vector<platform::PortInfo>&)>& how) {
    std::unique_lock<std::mutex> lock(mutex_);
    how(list_.ports);
    const int before = looks_[0];
    ASSERT_TRUE(
        looked_.wait_for(lock, std::chrono::seconds(20), [&] { return looks_[0] > before; }));
  }

  void TearDown() override {
    StationRun::TearDown();
    station_.reset();  // before the watch it waits on
  }

  platform::SimulatedPlatform list_;
  std::mutex mutex_;
  std::condition_variable looked_;
  std::map<std::size_t, int> looks_;
  std::unique_ptr<platform::PresenceWatch> watch_;
};

TEST_F(StationUsbSlots, ASecondAdapterWithTheSameIdsTakesNothingAwayFromTheUnit) {
  makeWatched({"usb:0403:6001", "usb:067b:2303"},
              {adapter("/dev/ttyUSB0", "0403:6001", "A1", "1-1:1.0")});
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  // Plugged in elsewhere and pulled again: two match for a while.
  change(
      [](auto& ports) { ports.push_back(adapter("/dev/ttyUSB1", "0403:6001", "B2", "1-2:1.0")); });
  change([](auto& ports) { ports.pop_back(); });
  // Slot 1's unit: it is looked at after slot 0, so its news comes after any of slot 0's.
  change(
      [](auto& ports) { ports.push_back(adapter("/dev/ttyUSB2", "067b:2303", "C3", "1-3:1.0")); });
  ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
  finish();
  EXPECT_EQ(log_->count("removed 0"), 0);
  EXPECT_EQ(log_->count("present 0"), 1);
  EXPECT_EQ(devices_[0]->requests.size(), 4u) << "the unit that never moved, loaded once";
  EXPECT_EQ(records().size(), 2u);
}

// Another baseloader on a slot's port refuses the station at its start;
// another program's hold is a unit's port error later, as above.
TEST(StationStart, ASlotHeldByAnotherLoaderIsNamed) {
  const struct {
    const char* name;
    const char* holder;  // of /dev/b; nullptr: none
    const char* line;
  } cases[] = {
      {"another baseloader", "baseloader (pid 9)",
       "slot B: /dev/b is in use by baseloader (pid 9)"},
      {"another program", "picocom (pid 1234)", ""},
      {"none", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SimulatedStation os;
    os.addLine("/dev/a");
    if (c.holder != nullptr) os.addLine("/dev/b").heldDevices["/dev/b"] = c.holder;
    const auto at = [](const std::string& device) {
      return [device] { return load::PortRequest{PortId{0, device}, device, {}}; };
    };
    const std::vector<station::SlotConfig> slots = {
        {"A", "/dev/a", at("/dev/a"), {}},
        {"U",
         "usb:0403:6001",
         [] {
           return load::PortRequest{{}, "usb:0403:6001", "no USB serial port is present"};
         },
         {}},
        {"B", "/dev/b", at("/dev/b"), {}}};
    EXPECT_EQ(station::slotHeldByAnotherLoader(os, slots), c.line);
    EXPECT_TRUE(os.line("/dev/a").opened.empty());
  }
}

// A station claims its slots for its whole run: a second one that names a
// claimed port however spelled is refused and keeps none of its claims, and
// the port is free again once the first station's claims are gone.
TEST(StationClaims, ASecondStationOnAClaimedPortIsRefusedAndKeepsNoClaim) {
  SimulatedStation first;
  SimulatedStation second;
  const auto slot = [](const std::string& name, const std::string& port) {
    return station::SlotConfig{name,
                               port,
                               [port] {
                                 return load::PortRequest{PortId{0, port}, port, {}};
                               },
                               {}};
  };
  std::string refusal;
  const auto claimSlots = [&refusal](platform::Platform& os,
                                     std::vector<station::SlotConfig> slots) {
    return station::claimSlots(os, slots, refusal);
  };
  auto held = claimSlots(first, {slot("A1", "/dev/claim-a")});
  EXPECT_EQ(refusal, "");
  EXPECT_EQ(held.size(), 1u);
  auto refused = claimSlots(second, {slot("B1", "/dev/claim-b"), slot("B2", "/dev/./claim-a")});
  EXPECT_EQ(refusal, "slot B2: /dev/./claim-a is claimed by another station");
  EXPECT_TRUE(refused.empty());
  // B1's claim went with the refusal.
  EXPECT_EQ(claimSlots(first, {slot("C1", "/dev/claim-b")}).size(), 1u);
  EXPECT_EQ(refusal, "");
  held.clear();
  EXPECT_EQ(claimSlots(second, {slot("B2", "/dev/./claim-a")}).size(), 1u);
  EXPECT_EQ(refusal, "");
}

TEST_F(ScratchFolder, AStationOnAPortAnotherLoaderHoldsIsRefusedWithNothingOpened) {
  writeFile("header.mgr", "h");
  writeFile("footer.mgr", "f");
  platform::SimulatedStation os;
  os.addLine("/dev/a");
  os.addLine("/dev/b").heldDevices["/dev/b"] = "baseloader (pid 9)";
  std::vector<std::string> args = {"baseloader", "--watch",  "--no-wait", "--report",
                                   "r.jsonl",    "A=/dev/a", "B=/dev/b"};
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (std::string& a : args) argv.push_back(a.data());
  EXPECT_EQ(runLoader(os, output_, static_cast<int>(argv.size()), argv.data()),
            protocol::kExitPortError);
  EXPECT_EQ(err_,
            "baseloader: slot B: /dev/b is in use by baseloader (pid 9): another station loads on "
            "that port; nothing was sent.\n");
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(std::filesystem::exists("r.jsonl"));
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os.line("/dev/a").opened.empty());
  EXPECT_TRUE(os.line("/dev/b").opened.empty());
}

// ---- end of every unit once ----

// A unit's observer that stalls on the unit's first frame (a --trace whose
// standard error nobody reads).
class StallingObserver final : public load::PortObserver {
 public:
  explicit StallingObserver(Gate& gate) : gate_(gate) {}
  void trySent(const load::TrySent& /*sent*/) override {
    if (!passed_) gate_.pass();
    passed_ = true;
  }

 private:
  Gate& gate_;
  bool passed_ = false;
};

// The gates on simulated programs: the test's script says how each gate's
// run ends; the station holds, loads or fails the unit by it.
class StationGates : public StationRun {
 protected:
  static platform::SimulatedProgram ends(int code, std::string output = {}) {
    platform::SimulatedProgram p;
    p.ends.end = platform::ProcessResult::End::Exited;
    p.ends.code = code;
    p.ends.output = std::move(output);
    return p;
  }
  static std::string env(const platform::ProcessRequest& rq, const std::string& name) {
    for (const auto& [key, value] : rq.environment)
      if (key == name) return value;
    return "(unset)";
  }
  static station::StationConfig gated() {
    station::StationConfig config;
    config.gates.before = {"release", "--line", "B"};
    config.gates.after = {"check"};
    return config;
  }
};

TEST_F(StationGates, ABeforeGateHoldsAUnitWithNothingSentAndTheAfterGateFailsALoadedOne) {
  make(3, gated(), {true, true, true});
  os_->programs.script = [](const platform::ProcessRequest& rq) {
    const bool before = rq.argv[0] == "release";
    const std::string slot = env(rq, "BASELOADER_SLOT");
    if (before && slot == "S0") return ends(1, "not released by the line\nsecond line\n");
    if (!before && slot == "S1") return ends(2, "checksum read back differs\n");
    return ends(0, "fine\n");
  };
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 held"));
  ASSERT_TRUE(log_->waitFor("ended 1 check-failed"));
  ASSERT_TRUE(log_->waitFor("ended 2 loaded"));
  finish();
  // Nothing at all reached the held unit's line; the others got the image.
  EXPECT_TRUE(lines_[0]->opened.empty());
  EXPECT_EQ(lines_[0]->countEvents(SimulatedPlatform::Event::Write), 0u);
  EXPECT_FALSE(lines_[1]->opened.empty());

  std::map<std::string, nlohmann::json> bySlot;
  for (const nlohmann::json& r : records()) bySlot[r["slot"]] = r;
  ASSERT_EQ(bySlot.size(), 3u);
  EXPECT_EQ(bySlot["S0"]["result"], "held");
  EXPECT_EQ(bySlot["S0"]["reason"], "not released by the line");
  EXPECT_EQ(bySlot["S0"]["requests_sent"], 0);
  EXPECT_EQ(bySlot["S0"]["exit_code"], protocol::kExitRefused);
  EXPECT_EQ(bySlot["S1"]["exit_code"], protocol::kExitTransferFailed);
  EXPECT_EQ(bySlot["S1"]["result"], "check-failed");
  EXPECT_EQ(bySlot["S1"]["reason"], "checksum read back differs");
  EXPECT_EQ(bySlot["S1"]["blocks_accepted"], 4);
  EXPECT_EQ(bySlot["S2"]["result"], "loaded");
  EXPECT_TRUE(bySlot["S2"]["reason"].is_null());

  // What each gate was told: the unit as JSON and in the environment before,
  // the record of its load after; the held unit got no after gate.
  std::map<std::string, std::vector<platform::ProcessRequest>> runs;
  for (const platform::ProcessRequest& rq : os_->programs.requests())
    runs[env(rq, "BASELOADER_SLOT")].push_back(rq);
  ASSERT_EQ(runs["S0"].size(), 1u);
  ASSERT_EQ(runs["S1"].size(), 2u);
  const platform::ProcessRequest& release = runs["S1"][0];
  EXPECT_EQ(release.argv, (std::vector<std::string>{"release", "--line", "B"}));
  EXPECT_EQ(release.timeoutMs, station::kGateTimeoutMs);
  const nlohmann::json unit = nlohmann::json::parse(release.input);
  EXPECT_EQ(unit["slot"], "S1");
  EXPECT_EQ(unit["unit"], bySlot["S1"]["unit"]);
  EXPECT_EQ(unit["station_run"], "run-id");
  EXPECT_TRUE(unit["unit_serial"].is_null());
  EXPECT_TRUE(unit["product"].is_null());
  EXPECT_TRUE(unit["tags"].is_object());
  EXPECT_EQ(env(release, "BASELOADER_UNIT"), std::to_string(unit["unit"].get<long long>()));
  EXPECT_EQ(env(release, "BASELOADER_STATION_RUN"), "run-id");
  EXPECT_EQ(env(release, "BASELOADER_SERIAL"), "");
  EXPECT_EQ(env(release, "BASELOADER_RESULT"), "(unset)");
  const platform::ProcessRequest& check = runs["S1"][1];
  EXPECT_EQ(check.argv, std::vector<std::string>{"check"});
  EXPECT_EQ(env(check, "BASELOADER_RESULT"), "loaded");
  const nlohmann::json loadRecord = nlohmann::json::parse(check.input);
  EXPECT_EQ(loadRecord["result"], "loaded");
  EXPECT_EQ(loadRecord["slot"], "S1");
  EXPECT_EQ(loadRecord["blocks_accepted"], 4);

  // Held apart from the loaded and the failed; the check's failure a failure.
  const std::vector<station::SlotTally> tallies = station_->tallies();
  EXPECT_EQ(tallies[0].held, 1);
  EXPECT_EQ(tallies[0].failed, 0);
  EXPECT_EQ(tallies[1].failed, 1);
  EXPECT_EQ(ui::slotSummaryLine("S0", tallies[0]), "S0: 0 loaded, 0 failed, 1 held");
  EXPECT_EQ(ui::slotSummaryLine("S1", tallies[1]), "S1: 0 loaded, 1 failed (1 check failed)");
  EXPECT_EQ(ui::stationTotalsLine(tallies, 0),
            "3 slots: 1 loaded, 1 failed, yield 50.0%, - units/h, 1 held");
  // The board says why the unit is held and what to do.
  const ui::StationView view = station_->view();
  ASSERT_EQ(view.slots.size(), 3u);
  const std::vector<std::string> board = ui::stationLines(view, 100, 0);
  const auto shows = [&board](const std::string& text) {
    return std::ranges::any_of(
        board, [&text](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(shows("held: not released by the line - remove"));
  EXPECT_TRUE(shows("failed: checksum read back differs - remove"));
}

TEST_F(StationGates, HeldAndCheckFailedUnitsNeverCountTowardTheCount) {
  station::StationConfig config = gated();
  config.count = 1;
  make(3, config, {true, false, false});
  os_->programs.script = [](const platform::ProcessRequest& rq) {
    const std::string slot = env(rq, "BASELOADER_SLOT");
    if (rq.argv[0] == "release" && slot == "S0") return ends(1);
    if (rq.argv[0] == "check" && slot == "S1") return ends(1);
    return ends(0);
  };
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 held"));
  presence_->set(1, true);
  ASSERT_TRUE(log_->waitFor("ended 1 check-failed"));
  EXPECT_EQ(log_->count("stopping"), 0);
  presence_->set(2, true);
  // The first unit loaded and checked ends the station by itself.
  runner_.join();
  EXPECT_EQ(log_->count("ended 2 loaded"), 1);
  EXPECT_EQ(log_->count("stopping"), 1);
}

TEST_F(StationGates, HeldUnitsDoNotQuarantineTheSlot) {
  station::StationConfig config = gated();
  config.quarantine = 1;
  make(1, config, {true});
  os_->programs.script = [](const platform::ProcessRequest& rq) {
    return ends(rq.argv[0] == "release" ? 1 : 0);
  };
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 held"));
  presence_->set(0, false);
  presence_->set(0, true);
  ASSERT_TRUE(log_->waitFor("ended 0 held", 2));
  finish();
  EXPECT_EQ(log_->count("quarantined 0 after 1"), 0);
}

TEST_F(StationGates, ACancelDuringAGateEndsItAndTheUnitAsInterruptedWithNothingSent) {
  make(1, gated(), {true});
  Gate inGate;
  os_->programs.script = [&inGate](const platform::ProcessRequest& /*rq*/) {
    inGate.pass();
    platform::SimulatedProgram p = ends(0);
    p.ms = 10'000;  // still running when the cancel comes
    return p;
  };
  start();
  ASSERT_TRUE(inGate.waitReached());
  EXPECT_EQ(station_->submit({station::Command::Kind::Cancel, 0, {}, {}, {}}).status,
            station::CommandResult::Status::Accepted);
  inGate.release();
  ASSERT_TRUE(log_->waitFor("ended 0 interrupted"));
  runner_.join();
  EXPECT_TRUE(lines_[0]->opened.empty());
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["result"], "interrupted");
  EXPECT_EQ(all[0]["reason"], "before-unit gate interrupted");
  EXPECT_EQ(os_->programs.requests().size(), 1u) << "no after gate for a unit never loaded";
}

TEST_F(StationGates, AGateInProgressHoldsNoOtherSlotNorTheStation) {
  make(2, gated(), {true, false});
  Gate slow;
  os_->programs.script = [&slow](const platform::ProcessRequest& rq) {
    if (rq.argv[0] == "release" && env(rq, "BASELOADER_SLOT") == "S0") slow.pass();
    return ends(0);
  };
  start();
  ASSERT_TRUE(slow.waitReached());
  // Slot 0's release still runs: slot 1's unit loads meanwhile, and the
  // station takes its commands and shows its board.
  presence_->set(1, true);
  ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
  EXPECT_EQ(station_->view().slots.at(0).state, ui::SlotView::State::BeforeGate);
  EXPECT_EQ(station_->submit({station::Command::Kind::Next, 0, {}, {}, {}}).status,
            station::CommandResult::Status::Refused);
  EXPECT_EQ(log_->count("ended 0 loaded"), 0);
  slow.release();
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  finish();
}

// The board names the gate a unit waits on, not a load of no blocks; the
// slot shows its load between them and its end after.
TEST_F(StationGates, TheBoardNamesTheGateAUnitWaitsOn) {
  make(1, gated(), {true});
  Gate before;
  Gate after;
  os_->programs.script = [&](const platform::ProcessRequest& rq) {
    (rq.argv[0] == "release" ? before : after).pass();
    return ends(0);
  };
  start();
  ASSERT_TRUE(before.waitReached());
  EXPECT_EQ(station_->view().slots.at(0).state, ui::SlotView::State::BeforeGate);
  EXPECT_TRUE(lines_[0]->opened.empty());
  before.release();
  ASSERT_TRUE(after.waitReached());
  EXPECT_EQ(station_->view().slots.at(0).state, ui::SlotView::State::AfterGate);
  EXPECT_FALSE(lines_[0]->opened.empty());
  after.release();
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  finish();
  EXPECT_EQ(station_->view().slots.at(0).state, ui::SlotView::State::Loaded);
}

// How a gate's end reads as its unit's reason: the program's first line
// when it said one, else how it ended.
TEST(GateVerdict, TheReasonIsTheFirstLineCutElseHowTheGateEnded) {
  using End = platform::ProcessResult::End;
  const struct {
    const char* which;
    End end;
    int code;
    std::string output;
    std::uint32_t timeoutMs;
    bool passed;
    std::string reason;
  } cases[] = {
      {"before-unit", End::Exited, 0, "", 30'000, true, ""},
      {"before-unit", End::Exited, 0, "ok, but chatty\n", 30'000, true, ""},
      {"before-unit", End::Exited, 3, "", 30'000, false, "before-unit gate exited 3"},
      {"after-unit", End::Exited, 1, "", 30'000, false, "after-unit gate exited 1"},
      {"before-unit", End::Signalled, 11, "", 30'000, false,
       "before-unit gate killed by signal 11"},
      {"after-unit", End::Signalled, 9, "", 30'000, false, "after-unit gate killed by signal 9"},
      {"before-unit", End::TimedOut, 0, "", 30'000, false, "before-unit gate timed out after 30 s"},
      {"after-unit", End::TimedOut, 0, "", 1'500, false, "after-unit gate timed out after 1.5 s"},
      {"before-unit", End::Exited, 4, "no release: rework\nline two\n", 30'000, false,
       "no release: rework"},
      {"before-unit", End::Exited, 4, "a line of its own\r\n", 30'000, false, "a line of its own"},
      {"before-unit", End::Exited, 4, "\nthe second line says nothing\n", 30'000, false,
       "before-unit gate exited 4"},
      {"before-unit", End::Exited, 4, std::string(300, 'x'), 30'000, false, std::string(200, 'x')},
      {"before-unit", End::Exited, 4, std::string(200, 'y') + "\n", 30'000, false,
       std::string(200, 'y')},
      {"after-unit", End::TimedOut, 0, "still checking\n", 30'000, false, "still checking"},
      {"after-unit", End::Signalled, 6, "aborted here\n", 30'000, false, "aborted here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    platform::ProcessResult ended;
    ended.end = c.end;
    ended.code = c.code;
    ended.output = c.output;
    const station::GateVerdict verdict = station::verdictOf(c.which, ended, c.timeoutMs);
    EXPECT_EQ(verdict.passed, c.passed);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.stopped, 0);
  }
  platform::ProcessResult missing;
  missing.error = "./gate: No such file or directory";
  const station::GateVerdict never = station::verdictOf("before-unit", missing, 30'000);
  EXPECT_FALSE(never.passed);
  EXPECT_EQ(never.reason, "before-unit gate could not start: ./gate: No such file or directory");
}

// Through the station: a gate that runs past its timeout holds its unit,
// the timeout's seconds in the reason.
TEST_F(StationGates, AGatePastItsTimeoutHoldsTheUnitAndSaysSo) {
  station::StationConfig config = gated();
  config.gates.timeoutMs = 2'000;
  make(1, config, {true});
  os_->programs.script = [](const platform::ProcessRequest& /*rq*/) {
    platform::SimulatedProgram p = ends(0);
    p.ms = 2'001;
    return p;
  };
  start();
  ASSERT_TRUE(log_->waitFor("ended 0 held"));
  finish();
  EXPECT_EQ(records().at(0)["reason"], "before-unit gate timed out after 2 s");
  EXPECT_TRUE(lines_[0]->opened.empty());
}

TEST_F(StationRun, AListenerOrObserverThatStallsHoldsNoSlotAndLosesNothing) {
  for (const bool listener : {true, false}) {
    SCOPED_TRACE(listener ? "the listener stalls" : "slot 1's unit observer stalls");
    Gate gate;
    station::StationConfig config;
    if (listener) {
      log_->stallAt = "present 1";
      log_->stall = &gate;
    } else {
      config.unitObserver = [&gate](std::size_t slot,
                                    long long /*unit*/) -> std::unique_ptr<load::PortObserver> {
        if (slot != 1) return nullptr;
        return std::make_unique<StallingObserver>(gate);
      };
    }
    HeldReply held;
    // On a failure, as much as on success, nothing is left waiting.
    const struct Guard {
      std::function<void()> end;
      ~Guard() { end(); }
    } guard{[&] {
      gate.release();
      held.release();
      if (runner_.joinable()) {
        station_->interrupt(SIGTERM);
        runner_.join();
      }
    }};
    make(2, config, {true, false});
    unit(0, held.responder(1));
    start();
    held.waitReached();
    presence_->set(1, true);
    ASSERT_TRUE(gate.waitReached());
    held.release();
    // Both units load and are recorded while it stalls.
    std::vector<nlohmann::json> all;
    for (int i = 0; i < 2000 && all.size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      all = records();
    }
    ASSERT_EQ(all.size(), 2u);
    for (const nlohmann::json& r : all) EXPECT_EQ(r["result"], "loaded");
    // Once it goes on, every event comes, in the order it happened.
    gate.release();
    ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
    finish();
    const std::vector<std::string> events = log_->copy();
    const auto at = [&](const std::string& e) {
      return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(at("present 1"), at("started 1 unit 2"));
    EXPECT_LT(at("started 1 unit 2"), at("ended 1 loaded"));
    EXPECT_LT(at("ended 1 loaded"), at("stopping"));
    EXPECT_LT(at("stopping"), static_cast<long>(events.size()));
    EXPECT_EQ(log_->count("ended 0 loaded"), 1);

    afresh();
  }
}

TEST(StationLines, SummaryAndTotalsAreWordedAsTheOperatorReadsThem) {
  station::SlotTally a;
  a.loaded = 37;
  a.failed = 2;
  a.kinds[static_cast<int>(protocol::Kind::Refused)] = 1;
  a.kinds[static_cast<int>(protocol::Kind::TransferFailed)] = 1;
  a.loadedSeconds = 37 * 25.9;
  station::SlotTally none;
  station::SlotTally bad;
  bad.failed = 3;
  bad.kinds[static_cast<int>(protocol::Kind::PortError)] = 3;
  station::SlotTally out;
  out.failed = 3;
  out.kinds[static_cast<int>(protocol::Kind::Refused)] = 3;
  out.quarantined = true;
  station::SlotTally outAfterSome = a;
  outAfterSome.quarantined = true;
  const struct {
    station::SlotTally tally;
    const char* line;
  } slots[] = {
      {a, "A1: 37 loaded, 2 failed (1 refused, 1 transfer failed), mean 25.9 s"},
      {none, "A1: 0 loaded, 0 failed"},
      {bad, "A1: 0 loaded, 3 failed (3 port error)"},
      {out, "A1: 0 loaded, 3 failed (3 refused), quarantined"},
      {outAfterSome,
       "A1: 37 loaded, 2 failed (1 refused, 1 transfer failed), mean 25.9 s, "
       "quarantined"},
  };
  for (const auto& s : slots) EXPECT_EQ(ui::slotSummaryLine("A1", s.tally), s.line);

  station::SlotTally many;
  many.loaded = 296;
  many.failed = 4;
  station::SlotTally manyOut = many;
  manyOut.quarantined = true;
  station::SlotTally one;
  one.loaded = 1;
  const struct {
    std::vector<station::SlotTally> tallies;
    std::uint64_t elapsedMs;
    const char* line;
  } totals[] = {
      // 296 loaded in 7.17 h.
      {{many}, 25800000, "1 slot: 296 loaded, 4 failed, yield 98.7%, 41.3 units/h"},
      {{many, out},
       25800000,
       "2 slots: 296 loaded, 7 failed, yield 97.7%, 41.3 units/h, 1 quarantined"},
      {{manyOut, out, none},
       25800000,
       "3 slots: 296 loaded, 7 failed, yield 97.7%, 41.3 units/h, 2 quarantined"},
      // Units per hour once a unit ended and a minute passed.
      {{none, none}, 0, "2 slots: 0 loaded, 0 failed, yield -, - units/h"},
      {{none, none}, 3600000, "2 slots: 0 loaded, 0 failed, yield -, - units/h"},
      {{one}, 59999, "1 slot: 1 loaded, 0 failed, yield 100.0%, - units/h"},
      {{one}, 60000, "1 slot: 1 loaded, 0 failed, yield 100.0%, 60.0 units/h"},
      {{out}, 60000, "1 slot: 0 loaded, 3 failed, yield 0.0%, 0.0 units/h, 1 quarantined"},
  };
  for (const auto& t : totals) EXPECT_EQ(ui::stationTotalsLine(t.tallies, t.elapsedMs), t.line);
}

TEST(StationRunId, IsSixteenHexDigitsAndNewEachTime) {
  const std::string a = station::newStationRunId();
  EXPECT_EQ(a.size(), 16u);
  // Lower-case digits only, so an id looks the same wherever it is written.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in one process must differ, so the id cannot come from something fixed for the
  // process.
  EXPECT_NE(a, station::newStationRunId());
}

}  // namespace

// The products' images by serial: a slot that names no product loads the one
// its unit's serial picks (exactly one pattern must match, else the scan is
// refused); a slot that names one loads it whatever the serial.
class ProductOf final : public Log {
 public:
  std::unique_ptr<load::PortObserver> unitObserverFor(std::size_t slot, long long /*unit*/,
                                                      const std::string& serial,
                                                      const std::string& product) override {
    const std::lock_guard<std::mutex> lock(mutex);
    told.push_back(std::to_string(slot) + " " + serial + " " + product);
    return nullptr;
  }
  std::mutex mutex;
  std::vector<std::string> told;
};

TEST_F(StationRun, AScannedSerialPicksItsUnitsProductAndImage) {
  using Status = station::CommandResult::Status;
  station::StationConfig config;
  config.next = NextUnit::Scan;
  const std::string six(100, '6');    // 2 blocks
  const std::string seven(300, '7');  // 5 blocks
  config.products = {{"p6", six, true, "R6-[0-9]+"}, {"p7", seven, true, "R7-.*"}};
  config.slotProducts = {std::nullopt, std::nullopt, 1};
  make(3, config, {true, true, true});
  ProductOf told;
  station_->subscribe(told);
  start();
  ASSERT_TRUE(log_->waitFor("present 2"));
  const auto expect = [&](std::size_t slot, const std::string& serial, Status status,
                          const std::string& reason) {
    const station::CommandResult r = station_->submit(scanOf(slot, serial));
    EXPECT_EQ(r.status, status) << serial;
    EXPECT_EQ(r.reason, reason) << serial;
  };
  expect(0, "X-1", Status::Refused, "serial \"X-1\" matches no product's serial_pattern");
  expect(0, "R7-1", Status::Accepted, "");
  ASSERT_TRUE(log_->waitFor("ended 0 loaded"));
  expect(1, "R6-2", Status::Accepted, "");
  ASSERT_TRUE(log_->waitFor("ended 1 loaded"));
  // Slot 2 names p7: its serial picks nothing.
  expect(2, "X-3", Status::Accepted, "");
  ASSERT_TRUE(log_->waitFor("ended 2 loaded"));
  finish();
  const auto got = [](const BlockDevice& device) {
    std::string bytes;
    for (const auto& block : device.blocks) bytes.append(block.begin(), block.end());
    return bytes;
  };
  EXPECT_EQ(got(*devices_[0]).substr(0, seven.size()), seven);
  EXPECT_EQ(got(*devices_[1]).substr(0, six.size()), six);
  EXPECT_EQ(got(*devices_[2]).substr(0, seven.size()), seven);
  std::map<std::string, std::string> products;
  for (const nlohmann::json& r : records()) {
    EXPECT_EQ(r["result"], "loaded");
    EXPECT_EQ(r["image_approved"], true);
    const bool p6 = r["product"] == "p6";
    EXPECT_EQ(r["image_bytes"], p6 ? six.size() : seven.size());
    EXPECT_EQ(r["image_sha256"], sha256Hex(*os_, p6 ? six : seven));
    products[r["unit_serial"].get<std::string>()] = r["product"].get<std::string>();
  }
  EXPECT_EQ(products,
            (std::map<std::string, std::string>{{"R7-1", "p7"}, {"R6-2", "p6"}, {"X-3", "p7"}}));
  const std::lock_guard<std::mutex> lock(told.mutex);
  EXPECT_EQ(told.told, (std::vector<std::string>{"0 R7-1 p7", "1 R6-2 p6", "2 X-3 p7"}));
}
