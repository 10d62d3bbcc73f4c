// A loading station as the program's --watch runs it: named slots, each
// loading one unit after another as its port appears (or as told), with a
// record per unit and the operator's commands from any thread.
//
//   baseloader::StationOptions options;
//   options.slots = {{"A1", "/dev/ttyUSB0"}, {"A2", "/dev/ttyUSB1"}};
//   options.image = baseloader::assembleImage().bytes;
//   baseloader::Station station(options);
//   station.subscribe([](const baseloader::StationEvent& e) { ... });
//   station.start();  // its own threads; wait() until it ends
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baseloader/load.h"

namespace baseloader {

struct Slot {
  std::string name;
  std::string port;  // as --watch takes it; usb: and loc: are looked up for each unit
};

struct StationOptions {
  std::vector<Slot> slots;
  std::string image;  // the bytes every unit gets
  enum class Next { Unplug, Key } next = Next::Unplug;
  int quarantine = 3;   // failed units in a row; 0: never
  long long count = 0;  // units loaded in all, then the station ends; 0: no count
  bool fast = false;
  std::string report;  // the record file (--report); empty: none
};

struct StationEvent {
  enum class Kind {
    Present,           // the slot's port appeared
    Removed,           // and went; `unit`: the unit last loaded there, or 0
    Started,           // the slot's `unit` starts loading
    BlockAccepted,     // of the unit's load: `block` of `blocks`
    Ended,             // the unit's load ended: `result`
    Quarantined,       // `failedInRow` units failed in a row
    Cleared,           // out of quarantine
    AwaitingOperator,  // Next::Key: the slot waits for next(slot)
    Stopping,          // no new loads
  };
  Kind kind = Kind::Present;
  std::size_t slot = 0;
  std::string slotName;
  long long unit = 0;
  int block = -1;
  int blocks = 0;
  int failedInRow = 0;
  LoadResult result;  // Ended
};

// What the station made of a command; a refusal says why in the program's words.
struct CommandResult {
  enum class Status { Accepted, Refused, NoSuchSlot };
  Status status = Status::Accepted;
  std::string reason;
  bool accepted() const { return status == Status::Accepted; }
};

struct SlotTally {
  std::string name;
  int loaded = 0;
  int failed = 0;
  bool quarantined = false;
};

class Station {
 public:
  // Checks the slots and claims their ports; throws Error with the
  // program's words (Usage for a bad slot, Port for a port another station
  // holds, File for a record file that cannot be opened, Image for no image).
  explicit Station(const StationOptions& options);
  // Cancels what still runs and waits for it.
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Told every event in order, on the station's own thread for its news;
  // before start(). A handler must not call back into the station's wait().
  void subscribe(std::function<void(const StationEvent&)> handler);
  void start();
  // Until the count is reached, a stop or a cancel, and every load has ended.
  void wait();
  bool running() const;

  // From any thread, taken one at a time in the order they came.
  CommandResult next(std::size_t slot);
  CommandResult clear(std::size_t slot);
  CommandResult scan(std::size_t slot, const std::string& serial);
  // No new loads; those in progress go on (a first Ctrl-C).
  CommandResult stop();
  // Every load in progress is cancelled (a second Ctrl-C).
  CommandResult cancel();
  // A line as standard input takes it: a slot's name, "clear NAME", "stop", ...
  CommandResult command(const std::string& line);

  std::size_t slot(const std::string& name) const;  // throws Error(Usage) for no such slot
  std::vector<SlotTally> tallies() const;
  const std::string& stationRun() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace baseloader
