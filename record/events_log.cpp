/*
 * Turns what happens at the station into JSON lines and delivers them to a tap, a file or standard
 * output. StationEvents and UnitEvents fill a StationEvent and hand it to EventsLog::write(),
 * which encodes it, gives the text to the tap, and then queues it or writes it under the mutex.
 * With a queue, Sink does the actual writing and reports failures back into the log's loss count.
 * The log has to be open before a unit's observer is made, since UnitEvents looks at that only
 * once.
 */
#include "record/events_log.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "load/port_runner.h"
#include "protocol/outcome.h"
#include "record/report.h"

namespace record {

const char* eventName(StationEvent::Kind kind) {
  switch (kind) {
    case StationEvent::Kind::Present:
      return "present";
    case StationEvent::Kind::Started:
      return "started";
    case StationEvent::Kind::Progress:
      return "progress";
    case StationEvent::Kind::Ended:
      return "ended";
    case StationEvent::Kind::Removed:
      return "removed";
    case StationEvent::Kind::Quarantined:
      return "quarantined";
    case StationEvent::Kind::Cleared:
      return "cleared";
    case StationEvent::Kind::Stopping:
      return "stopping";
    case StationEvent::Kind::Missed:
      return "missed";
  }
  return "";
}

EventsLog::~EventsLog() {
  if (file_ != platform::kInvalidHandle) os_.closeAppendFile(file_);
}

// On failure the log stays closed, and write() then drops events without counting them as lost.
bool EventsLog::open(const std::string& path, const std::string& stationRun, std::string& error) {
  path_ = path;
  stationRun_ = stationRun;
  standardOutput_ = path == "-";
  if (!standardOutput_) {
    file_ = openAppendTarget(os_, path, error);
    if (file_ == platform::kInvalidHandle) return false;
  }
  open_ = true;
  return true;
}

void EventsLog::tap(const std::string& stationRun, std::function<void(const std::string&)> tap) {
  if (!open_) {
    stationRun_ = stationRun;
    // open() does not reset this flag, so a log that is to have both a file and a tap needs open()
    // first. The run name given there then stays, and the one passed here is ignored.
    tapOnly_ = true;
    open_ = true;
  }
  tap_ = std::move(tap);
}

std::string EventsLog::line(const StationEvent& e) const { return eventLine(e, stationRun_); }

std::string eventLine(const StationEvent& e, const std::string& stationRun) {
  // Fields in the documented order, every one in every event.
  using json = nlohmann::ordered_json;
  // `none` is the value that stands for "not set" in a field. Counts use -1 because 0 is a real
  // count: 0 blocks is written as 0, -1 as null. Units start at 1, so 0 serves there.
  auto number = [](long long value, long long none) {
    return value == none ? json(nullptr) : json(value);
  };
  auto text = [](const std::string& value) { return value.empty() ? json(nullptr) : json(value); };
  // ordered_json keeps the members as inserted; plain json would sort them by name.
  json j = json::object();
  j["schema"] = kEventsSchema;
  j["event"] = eventName(e.kind);
  j["time"] = isoUtc(e.timeMs);
  j["station_run"] = text(stationRun);
  j["slot"] = text(e.slot);
  j["unit"] = number(e.unit, 0);
  j["port"] = text(e.port);
  j["device"] = text(e.device);
  j["result"] = text(e.result);
  j["reason"] = text(e.reason);
  j["blocks"] = number(e.blocks, -1);
  j["blocks_accepted"] = number(e.blocksAccepted, -1);
  j["percent"] = number(e.percent, -1);
  j["retries"] = number(e.retries, -1);
  j["failed_in_row"] = number(e.failedInRow, -1);
  // Names and reasons come from outside; bad UTF-8 is replaced, never thrown on.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool EventsLog::write(const StationEvent& event) {
  if (!open_) return true;
  const std::string text = line(event);
  // The tap runs before the lock is taken, so it gets the event even if the write fails, and calls
  // from several threads can overlap in it.
  if (tap_) tap_(text);
  if (tapOnly_) return true;
  if (queue_ != nullptr) {
    // The queue says itself, once, that its reader does not read.
    if (queue_->send(
            sink_, standardOutput_ ? "standard output" : "the events file \"" + path_ + "\"", text))
      return true;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counted here without lose(), as the queue gives its own message. A later lose() then finds
    // the count above zero and stays silent too.
    ++lost_;
    return false;
  }
  // One event at a time, so that they stay in the order they happened.
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  const bool written = standardOutput_ ? output_.outChecked(text, error)
                                       : appendToNamedFile(os_, path_, file_, text, error);
  if (written) return true;
  lose(error);
  return false;
}

// The caller must hold mutex_: lose() changes the count without locking, and locking it again here
// would deadlock.
void EventsLog::lose(const std::string& error) {
  if (lost_++ != 0) return;
  const std::string where = standardOutput_ ? "standard output" : "\"" + path_ + "\"";
  output_.errorLine("An event could not be written to " + where + ": " + error +
                    "; events from here on may be missing.");
}

long EventsLog::Sink::writeWithin(std::string_view text, std::uint32_t ms, std::string& error) {
  // Stays -1 when followName() fails, so that a file that cannot be followed counts as a lost
  // event like a failed write.
  long n = -1;
  if (log_.standardOutput_) {
    n = log_.queue_->outStream().writeWithin(text, ms, error);
  } else if (followName(log_.os_, log_.path_, log_.file_, error)) {
    // Only the queue's thread writes, one event at a time: the file is
    // swapped for the one that has the name now by nobody else.
    n = log_.os_.appendWithin(log_.file_, std::string(text), ms, error);
  }
  if (n < 0) {
    const std::lock_guard<std::mutex> lock(log_.mutex_);
    log_.lose(error);
  }
  return n;
}

const void* EventsLog::Sink::channel() const {
  return log_.standardOutput_ ? log_.queue_->outStream().channel() : this;
}

int EventsLog::lost() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

StationEvent StationEvents::base(StationEvent::Kind kind, std::size_t slot) const {
  StationEvent e;
  e.kind = kind;
  e.timeMs = wallClockMs();
  // An index out of range leaves slot and port empty, which become null; stopping() passes
  // SIZE_MAX for this. ports_ is read under the same test, so it must be as long as names_.
  if (slot < names_.size()) {
    e.slot = names_[slot];
    e.port = ports_[slot];
  }
  return e;
}

void StationEvents::write(const StationEvent& e) {
  if (log_.isOpen()) log_.write(e);
}

void StationEvents::present(std::size_t slot) { write(base(StationEvent::Kind::Present, slot)); }

void StationEvents::removed(std::size_t slot, long long unit) {
  StationEvent e = base(StationEvent::Kind::Removed, slot);
  e.unit = unit;
  write(e);
}

void StationEvents::quarantined(std::size_t slot, int failedInRow) {
  StationEvent e = base(StationEvent::Kind::Quarantined, slot);
  e.failedInRow = failedInRow;
  write(e);
}

void StationEvents::cleared(std::size_t slot) { write(base(StationEvent::Kind::Cleared, slot)); }

// The station's, not a slot's.
void StationEvents::stopping() { write(base(StationEvent::Kind::Stopping, SIZE_MAX)); }

std::unique_ptr<load::PortObserver> StationEvents::unitObserver(std::size_t slot, long long unit) {
  // The caller has to accept null. Each unit gets an observer of its own because the counters in
  // UnitEvents start at zero and are not reset.
  if (!log_.isOpen() || slot >= names_.size()) return nullptr;
  return std::make_unique<UnitEvents>(&log_, names_[slot], unit, ports_[slot]);
}

UnitEvents::UnitEvents(EventsLog* log, std::string slot, long long unit, std::string port)
    : log_(log != nullptr && log->isOpen() ? log : nullptr),
      slot_(std::move(slot)),
      unit_(unit),
      port_(std::move(port)) {}

StationEvent UnitEvents::base(StationEvent::Kind kind) const {
  StationEvent e;
  e.kind = kind;
  e.timeMs = wallClockMs();
  e.slot = slot_;
  e.unit = unit_;
  e.port = port_;
  return e;
}

void UnitEvents::started(const std::string& device) {
  device_ = device;
  if (log_ == nullptr) return;
  StationEvent e = base(StationEvent::Kind::Started);
  e.device = device_;
  log_->write(e);
}

void UnitEvents::blockCount(int blocks) { blocks_ = blocks; }

void UnitEvents::retry() { ++retries_; }

void UnitEvents::blockAccepted(int /*block*/) {
  if (blocks_ <= 0) return;
  // Calls are counted, whatever the block's number, and capped at the total so that the percentage
  // cannot pass 100.
  accepted_ = std::min(accepted_ + 1, blocks_);
  // An event when a new tenth is reached; a small image passes several at once.
  const int tenths = accepted_ * 10 / blocks_;
  // With 200 blocks the 19th gives 190 / 200 = 0 and no event, the 20th gives 1 and an event at
  // 10%. With 3 blocks the tenths go 3, 6, 10: three events, at 33, 66 and 100%.
  if (tenths <= tenths_) return;
  tenths_ = tenths;
  if (log_ == nullptr) return;
  StationEvent e = base(StationEvent::Kind::Progress);
  e.blocks = blocks_;
  e.blocksAccepted = accepted_;
  e.percent = accepted_ * 100 / blocks_;
  e.retries = retries_;
  log_->write(e);
}

void UnitEvents::finished(const load::PortResult& result) {
  if (log_ == nullptr) return;
  StationEvent e = base(StationEvent::Kind::Ended);
  e.device = result.device.empty() ? device_ : result.device;
  e.result = protocol::recordResult(result.outcome);
  e.reason = result.reason;
  // The result's total wins, else the one from blockCount(); with neither, 0 is written, not null.
  // Accepted blocks and retries come from the result, not from this observer's own counters.
  e.blocks = result.blocks > 0 ? result.blocks : blocks_;
  e.blocksAccepted = result.blocksAccepted;
  e.retries = result.retries;
  log_->write(e);
}

}  // namespace record
