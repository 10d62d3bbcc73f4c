/*
 * Tells which ports have a unit present and reports arrivals and departures by comparing each look
 * with the one before. An event source only says when to look sooner: after any news, or none,
 * CheckingWatch checks every port again, so a missed event delays a change but does not lose the
 * state. A port's state is a key string, empty for none, which lets a swap of units show even when
 * the port was occupied at both looks. A wake ends the wait without a look.
 */
#include "platform/presence.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/presence_events.h"

namespace platform {

namespace presence_detail {
namespace {

// No events at all: only the time passes, or a wake.
class TimerEvents : public DeviceEvents {
 public:
  News wait(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag keeps a wake that came before the wait, which then returns at once. Several wakes
    // before one wait count as one.
    const bool woken = wake_.wait_for(lock, timeout, [this] { return woken_; });
    woken_ = false;
    return woken ? News::Woken : News::None;
  }
  void wake() override {
    {
      // Set under the mutex, or a wake could fall between the waiter's test of the flag and its
      // sleep and go unnoticed until the timeout.
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }
  void watchFolders(const std::vector<std::string>& /*folders*/) override {}

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

}  // namespace
}  // namespace presence_detail

namespace {

using presence_detail::DeviceEvents;
using presence_detail::News;

// With events, the ports are still checked now and then: an event can be
// missed (a folder made and filled between two looks at it).
constexpr std::chrono::milliseconds kCheckBesideEvents{2000};

// units_ has no lock, so wait() and present() belong on one thread; wake() touches only events_
// and is the way in from another.
class CheckingWatch : public PresenceWatch {
 public:
  CheckingWatch(std::vector<WatchedPort> ports, std::unique_ptr<DeviceEvents> events,
                PresenceSource source, std::chrono::milliseconds interval)
      : ports_(std::move(ports)),
        events_(std::move(events)),
        source_(source),
        interval_(interval),
        units_(ports_.size()) {
    // The first look is the baseline: units already there show through present(), not as changes
    // from wait().
    for (std::size_t i = 0; i < ports_.size(); ++i) units_[i] = check(i);
    refreshFolders();
  }

  bool present(std::size_t index) const override {
    return index < units_.size() && !units_[index].empty();
  }

  std::vector<PresenceChange> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
      // With 5000 ms to wait and an interval of 2000, the looks come at about 2000, 4000 and 5000
      // if nothing happens. A change pending at a wake stays unrecorded and is reported by the
      // next wait().
      if (events_->wait(std::min(left, interval_)) == News::Woken) return {};
      std::vector<PresenceChange> changes;
      for (std::size_t i = 0; i < ports_.size(); ++i) {
        std::string unit = check(i);
        if (unit == units_[i]) continue;
        // Another unit in its place: the one went, the next came.
        if (!units_[i].empty()) changes.push_back({i, false});
        if (!unit.empty()) changes.push_back({i, true});
        units_[i] = std::move(unit);
      }
      // Repeated after each look, since a link may now lead elsewhere or a missing folder may have
      // appeared.
      refreshFolders();
      if (!changes.empty() || std::chrono::steady_clock::now() >= deadline) return changes;
    }
  }

  void wake() override { events_->wake(); }
  PresenceSource source() const override { return source_; }

 private:
  // The unit's key; a device's own name while it is there.
  std::string check(std::size_t i) const {
    const WatchedPort& port = ports_[i];
    // The probe is given the last key, so it can stay with the same unit when several match.
    if (port.probe) return port.probe(units_[i]);
    return devicePresent(port.device) ? port.device : std::string();
  }

  void refreshFolders() {
    std::set<std::string> folders;
    for (const WatchedPort& port : ports_) {
      const std::vector<std::string> found =
          port.probe ? presence_detail::probeFolders() : presence_detail::foldersOf(port.device);
      folders.insert(found.begin(), found.end());
    }
    events_->watchFolders({folders.begin(), folders.end()});
  }

  // Must stay declared before units_, whose initializer takes its size from this member.
  std::vector<WatchedPort> ports_;
  std::unique_ptr<DeviceEvents> events_;
  PresenceSource source_;
  std::chrono::milliseconds interval_;
  std::vector<std::string> units_;  // each port's unit as last seen; empty: none
};

// Serial number A1 at location 1-2 gives "A1@1-2"; with the location alone it is "@1-2".
std::string unitKey(const PortInfo& port) {
  if (port.serialNumber.empty() && port.location.empty()) return port.name;
  return port.serialNumber + "@" + port.location;
}

}  // namespace

// A single match is taken even if it differs from the last unit. Among several only the last unit
// is accepted, and otherwise the result is empty instead of a guess.
std::string unitAmong(const std::vector<PortInfo>& matches, const std::string& last) {
  if (matches.size() == 1) return unitKey(matches.front());
  for (const PortInfo& port : matches)
    if (!last.empty() && unitKey(port) == last) return last;
  return {};
}

// Falls back to polling when there is no event source, and source() then says Polling whatever was
// asked for. pollInterval counts only in that case.
std::unique_ptr<PresenceWatch> watchPresence(std::vector<WatchedPort> ports, PresenceSource source,
                                             std::chrono::milliseconds pollInterval) {
  std::unique_ptr<DeviceEvents> events;
  if (source == PresenceSource::Events) events = presence_detail::systemDeviceEvents();
  if (events == nullptr) {
    return std::make_unique<CheckingWatch>(std::move(ports),
                                           std::make_unique<presence_detail::TimerEvents>(),
                                           PresenceSource::Polling, pollInterval);
  }
  return std::make_unique<CheckingWatch>(std::move(ports), std::move(events),
                                         PresenceSource::Events, kCheckBesideEvents);
}

}  // namespace platform
