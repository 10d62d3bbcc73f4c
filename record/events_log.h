// --events FILE|-: the station's events as JSON Lines, one object a line,
// each written in one checked write as it happens (tail -f shows them live).
// The fields are a contract that only grows, documented beside the record's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "load/events.h"
#include "load/station_listener.h"
#include "platform/files.h"
#include "platform/output.h"

namespace record {

// The version of the events' format, in every event as the record's is in
// every record: raised only if a field changed its meaning.
inline constexpr int kEventsSchema = 1;

struct StationEvent {
  enum class Kind {
    Present,
    Started,
    Progress,
    Ended,
    Removed,
    Quarantined,
    Cleared,
    Stopping,
    Missed,  // only an event stream's: what came before it is lost to the reader
  };
  Kind kind = Kind::Present;
  std::int64_t timeMs = 0;  // UTC, ms since 1970 (wallClockMs())
  std::string slot;         // empty: null (stopping is the station's)
  long long unit = 0;       // the station's running number, from 1; 0: null
                            // (removed: the unit that went with the port)
  std::string port;         // the slot's port as given; empty: null
  std::string device;       // started, ended: the device opened (or tried)
  std::string result;       // ended: the record's result
  std::string reason;       // ended: the reason line, if any
  int blocks = -1;          // progress, ended: blocks of the image; -1: null
  int blocksAccepted = -1;  // progress, ended
  int percent = -1;         // progress: of the blocks accepted
  int retries = -1;         // progress, ended
  int failedInRow = -1;     // quarantined: the failed units in a row
};

// "present", "started", ...
const char* eventName(StationEvent::Kind kind);

// One line of JSON, its line feed included: the one encoding of an event,
// in the file and on the server's stream alike.
std::string eventLine(const StationEvent& event, const std::string& stationRun);

class EventsLog {
 public:
  // `output` takes "-" (standard output, between the line form's lines) and
  // the one line said on standard error when events are lost.
  EventsLog(platform::Files& os, platform::Output& output) : os_(os), output_(output) {}
  ~EventsLog();
  EventsLog(const EventsLog&) = delete;
  EventsLog& operator=(const EventsLog&) = delete;

  // Opens FILE for appending with the record file's checks ("-": standard
  // output); false, with the reason, when it cannot be. `stationRun` goes
  // into every event.
  bool open(const std::string& path, const std::string& stationRun, std::string& error);
  // Each event's line goes to `tap` as well, the same line as the file's,
  // on the caller's thread (the station's news thread): it must not wait.
  // Without open() the log is open for the tap alone.
  void tap(const std::string& stationRun, std::function<void(const std::string&)> tap);
  bool isOpen() const { return open_; }
  // One line of JSON, its line feed included.
  std::string line(const StationEvent& event) const;
  // Safe from several threads. False when the event could not be written;
  // the first such loss is said on standard error, once.
  bool write(const StationEvent& event);
  // Events that could not be written so far.
  int lost() const;
  const std::string& path() const { return path_; }
  // From now on each event is queued and written by the queue's thread: a
  // file, a pipe or a standard output that is slow, or not read at all,
  // holds up nobody. The log's own `output` should be that queue too.
  void queueThrough(platform::QueuedOutput* queue) { queue_ = queue; }

 private:
  // The events' stream, as the queue writes it.
  class Sink final : public platform::Stream {
   public:
    explicit Sink(EventsLog& log) : log_(log) {}
    long writeWithin(std::string_view text, std::uint32_t ms, std::string& error) override;
    // On standard output, one channel with the line form's lines.
    const void* channel() const override;

   private:
    EventsLog& log_;
  };
  // A lost event counted, and the first one said.
  void lose(const std::string& error);

  platform::Files& os_;
  platform::Output& output_;
  bool open_ = false;
  bool standardOutput_ = false;
  platform::Handle file_ = platform::kInvalidHandle;
  std::string path_;
  std::string stationRun_;
  mutable std::mutex mutex_;
  int lost_ = 0;
  platform::QueuedOutput* queue_ = nullptr;
  std::function<void(const std::string&)> tap_;
  bool tapOnly_ = false;
  Sink sink_{*this};
};

// The station's own events (present, removed, quarantined, cleared,
// stopping) as they happen, a listener beside the line form; a unit's own
// are UnitEvents. Does nothing without an open log.
class StationEvents final : public load::StationListener {
 public:
  // The slots' names and ports as given, by the station's slot index.
  StationEvents(EventsLog& log, std::vector<std::string> names, std::vector<std::string> ports)
      : log_(log), names_(std::move(names)), ports_(std::move(ports)) {}
  void present(std::size_t slot) override;
  void removed(std::size_t slot, long long unit) override;
  void quarantined(std::size_t slot, int failedInRow) override;
  void cleared(std::size_t slot) override;
  void stopping() override;
  // The unit's own events (UnitEvents), when the log is open.
  std::unique_ptr<load::PortObserver> unitObserver(std::size_t slot, long long unit) override;

 private:
  StationEvent base(StationEvent::Kind kind, std::size_t slot) const;
  void write(const StationEvent& e);

  EventsLog& log_;
  std::vector<std::string> names_;
  std::vector<std::string> ports_;
};

// One unit's load as events: started, progress at every 10% of the blocks
// accepted, and ended with the record's result. Add it to the unit's
// observers beside the record; does nothing without an open log.
class UnitEvents final : public load::PortObserver {
 public:
  UnitEvents(EventsLog* log, std::string slot, long long unit, std::string port);
  void started(const std::string& device) override;
  void blockCount(int blocks) override;
  void retry() override;
  void blockAccepted(int block) override;
  void finished(const load::PortResult& result) override;

 private:
  StationEvent base(StationEvent::Kind kind) const;

  EventsLog* log_;
  std::string slot_;
  long long unit_;
  std::string port_;
  std::string device_;
  int blocks_ = 0;
  int accepted_ = 0;
  int retries_ = 0;
  int tenths_ = 0;  // progress events written
};

}  // namespace record
