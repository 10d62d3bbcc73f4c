// The library's station: the program's own engine (station::Station) with
// the checks and claims --watch makes before it, and its listener's calls
// turned into the public events.
#include <baseloader/baseloader.h>

#include <mutex>
#include <thread>

#include "app/watch_run.h"
#include "load/port_runner.h"
#include "platform/platform.h"
#include "platform/presence.h"
#include "ports/resolve.h"
#include "protocol/outcome.h"
#include "record/report.h"
#include "station/commands.h"
#include "station/slot_ports.h"
#include "station/station_run.h"

namespace baseloader {

// In library.cpp: one conversion of a port's result.
LoadResult fromPortResult(const load::PortResult& r, bool fast, const std::string& image);

namespace {

using Handler = std::function<void(const StationEvent&)>;

// The engine's news, told on its news thread, to every handler in turn.
class Fanout final : public load::StationListener {
 public:
  Fanout(const std::vector<Slot>& slots, bool fast, const std::string& image)
      : slots_(slots), fast_(fast), image_(image) {}
  std::vector<Handler> handlers;

  void present(std::size_t slot) override { tell(event(StationEvent::Kind::Present, slot, 0)); }
  void removed(std::size_t slot, long long unit) override {
    tell(event(StationEvent::Kind::Removed, slot, unit));
  }
  void started(std::size_t slot, long long unit) override {
    tell(event(StationEvent::Kind::Started, slot, unit));
  }
  void ended(std::size_t slot, long long unit, const load::PortResult& r) override {
    StationEvent e = event(StationEvent::Kind::Ended, slot, unit);
    e.result = fromPortResult(r, fast_, image_);
    e.result.startMs = 0;
    e.result.endMs = 0;
    tell(e);
  }
  void quarantined(std::size_t slot, int failedInRow) override {
    StationEvent e = event(StationEvent::Kind::Quarantined, slot, 0);
    e.failedInRow = failedInRow;
    tell(e);
  }
  void cleared(std::size_t slot) override { tell(event(StationEvent::Kind::Cleared, slot, 0)); }
  void awaitingOperator(std::size_t slot) override {
    tell(event(StationEvent::Kind::AwaitingOperator, slot, 0));
  }
  void stopping() override {
    StationEvent e;
    e.kind = StationEvent::Kind::Stopping;
    tell(e);
  }
  std::unique_ptr<load::PortObserver> unitObserver(std::size_t slot, long long unit) override;

  StationEvent event(StationEvent::Kind kind, std::size_t slot, long long unit) const {
    StationEvent e;
    e.kind = kind;
    e.slot = slot;
    e.slotName = slot < slots_.size() ? slots_[slot].name : std::string();
    e.unit = unit;
    return e;
  }
  void tell(const StationEvent& e) const {
    for (const Handler& h : handlers) h(e);
  }

 private:
  const std::vector<Slot>& slots_;
  bool fast_;
  const std::string& image_;
};

// A unit's progress, told on the news thread in order with the rest.
class UnitProgress final : public load::PortObserver {
 public:
  UnitProgress(const Fanout& fanout, std::size_t slot, long long unit)
      : fanout_(fanout), slot_(slot), unit_(unit) {}
  void blockCount(int blocks) override { blocks_ = blocks; }
  void blockAccepted(int block) override {
    StationEvent e = fanout_.event(StationEvent::Kind::BlockAccepted, slot_, unit_);
    e.block = block;
    e.blocks = blocks_;
    fanout_.tell(e);
  }

 private:
  const Fanout& fanout_;
  std::size_t slot_;
  long long unit_;
  int blocks_ = 0;
};

std::unique_ptr<load::PortObserver> Fanout::unitObserver(std::size_t slot, long long unit) {
  if (handlers.empty()) return nullptr;
  return std::make_unique<UnitProgress>(*this, slot, unit);
}

CommandResult publicResult(const station::CommandResult& r) {
  CommandResult out;
  switch (r.status) {
    case station::CommandResult::Status::Accepted:
      out.status = CommandResult::Status::Accepted;
      break;
    case station::CommandResult::Status::Refused:
      out.status = CommandResult::Status::Refused;
      break;
    case station::CommandResult::Status::NoSuchSlot:
      out.status = CommandResult::Status::NoSuchSlot;
      break;
  }
  out.reason = r.reason;
  return out;
}

}  // namespace

struct Station::Impl {
  explicit Impl(const StationOptions& o)
      : options(o), fanout(options.slots, o.fast, options.image) {}
  StationOptions options;
  Fanout fanout;
  Report report;
  std::string runId = station::newStationRunId();
  std::vector<std::unique_ptr<platform::PortClaim>> claims;
  std::unique_ptr<platform::PresenceWatch> watch;
  std::unique_ptr<station::Station> engine;
  std::vector<std::string> names;
  std::thread runner;
  mutable std::mutex mutex;
  bool started = false;
  bool over = false;
};

Station::Station(const StationOptions& options) : impl_(std::make_unique<Impl>(options)) {
  platform::Platform& os = platform::systemPlatform();
  Impl& s = *impl_;
  // As --watch reads NAME=PORT, so that a name is refused in the same words.
  std::vector<std::string> texts;
  for (const Slot& given : options.slots) texts.push_back(given.name + "=" + given.port);
  std::vector<SlotArgument> slots;
  std::string error;
  if (!parseSlots(os, texts, slots, error) || !checkSlots(os, slots, error))
    throw Error(Error::Kind::Usage, protocol::kExitUsage, error);
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].name != options.slots[i].name || slots[i].port != options.slots[i].port)
      throw Error(Error::Kind::Usage, protocol::kExitUsage,
                  "bad slot " + texts[i] + ": a name holds no =");
  if (options.image.empty())
    throw Error(Error::Kind::Image, protocol::kExitImageProblem, "the image is empty");
  station::StationConfig config;
  std::vector<platform::WatchedPort> watched;
  for (const Slot& given : options.slots) {
    platform::WatchedPort port;
    if (!station::watchedPortFor(os, given.port, port, error))
      throw Error(Error::Kind::Usage, protocol::kExitUsage, error);
    watched.push_back(std::move(port));
    s.names.push_back(given.name);
    config.slots.push_back({given.name,
                            given.port,
                            [&os, port = given.port] {
                              const ports::Resolved resolved = ports::resolve(os, port);
                              return load::PortRequest{resolved.port, port, resolved.unresolved};
                            },
                            {}});
  }
  if (const std::string held = station::slotHeldByAnotherLoader(os, config.slots); !held.empty())
    throw Error(Error::Kind::Port, protocol::kExitPortError,
                held + ": another station loads on that port; nothing was sent.");
  s.claims = station::claimSlots(os, config.slots, error);
  if (!error.empty())
    throw Error(Error::Kind::Port, protocol::kExitPortError, error + "; nothing was sent.");
  if (!options.report.empty() && !s.report.open(os, options.report, error))
    throw Error(
        Error::Kind::File, protocol::kExitCannotCreate,
        "cannot open the report file \"" + options.report + "\": " + error + "; nothing was sent.");
  config.next = options.next == StationOptions::Next::Key ? station::NextUnit::Key
                                                          : station::NextUnit::Unplug;
  config.quarantine = options.quarantine;
  config.count = options.count;
  config.fast = options.fast;
  config.stationRun = s.runId;
  s.watch = platform::watchPresence(watched);
  s.engine = std::make_unique<station::Station>(os, os, *s.watch, std::move(config),
                                                options.report.empty() ? nullptr : &s.report,
                                                s.options.image, s.fanout);
}

Station::~Station() {
  if (impl_->runner.joinable()) {
    cancel();
    impl_->runner.join();
  }
}

void Station::subscribe(std::function<void(const StationEvent&)> handler) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->started)
    throw Error(Error::Kind::Usage, protocol::kExitUsage,
                "a station's events are subscribed to before its start");
  impl_->fanout.handlers.push_back(std::move(handler));
}

void Station::start() {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  impl_->runner = std::thread([this] {
    impl_->engine->run();
    const std::lock_guard<std::mutex> over(impl_->mutex);
    impl_->over = true;
  });
}

void Station::wait() {
  if (impl_->runner.joinable()) impl_->runner.join();
}

bool Station::running() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->started && !impl_->over;
}

namespace {

station::Command slotCommand(station::Command::Kind kind, std::size_t slot) {
  station::Command c;
  c.kind = kind;
  c.slot = slot;
  return c;
}

}  // namespace

CommandResult Station::next(std::size_t slot) {
  return publicResult(impl_->engine->submit(slotCommand(station::Command::Kind::Next, slot)));
}
CommandResult Station::clear(std::size_t slot) {
  return publicResult(impl_->engine->submit(slotCommand(station::Command::Kind::Clear, slot)));
}
CommandResult Station::scan(std::size_t slot, const std::string& serial) {
  station::Command c = slotCommand(station::Command::Kind::Scan, slot);
  c.serial = serial;
  return publicResult(impl_->engine->submit(c));
}
CommandResult Station::stop() {
  return publicResult(impl_->engine->submit(slotCommand(station::Command::Kind::Stop, 0)));
}
CommandResult Station::cancel() {
  return publicResult(impl_->engine->submit(slotCommand(station::Command::Kind::Cancel, 0)));
}
CommandResult Station::command(const std::string& line) {
  return publicResult(impl_->engine->submit(station::parseCommand(line, impl_->names)));
}

std::size_t Station::slot(const std::string& name) const {
  for (std::size_t i = 0; i < impl_->names.size(); ++i)
    if (impl_->names[i] == name) return i;
  throw Error(Error::Kind::Usage, protocol::kExitUsage, "no slot is called " + name);
}

std::vector<SlotTally> Station::tallies() const {
  std::vector<SlotTally> out;
  const std::vector<station::SlotTally> tallies = impl_->engine->tallies();
  for (std::size_t i = 0; i < tallies.size(); ++i)
    out.push_back({impl_->names[i], tallies[i].loaded, tallies[i].failed, tallies[i].quarantined});
  return out;
}

const std::string& Station::stationRun() const { return impl_->runId; }

}  // namespace baseloader
