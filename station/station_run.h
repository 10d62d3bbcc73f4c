// A station's run: named slots, each loading one unit after another as its
// port appears (or as the operator says), every unit through the port
// runner with the image from memory, with counters, quarantine and a
// record per unit. It prints nothing: what happens goes to its listeners
// (the line form, the events), the board reads a snapshot, and every front
// hands it commands through submit().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "load/cancel.h"
#include "load/port_runner.h"
#include "load/station_listener.h"
#include "platform/platform.h"
#include "platform/presence.h"
#include "record/report.h"
#include "record/serial_history.h"
#include "station/commands.h"
#include "station/gates.h"
#include "station/products.h"
#include "ui/station_view.h"
#include "ui/summary.h"

namespace station {

// Scan: as Unplug, and the unit loads only once it has a serial.
enum class NextUnit { Unplug, Key, Scan };

// A newly appeared port that refuses the open (its permissions not yet
// set) is tried again for this long before the unit counts as a port error.
inline constexpr std::uint64_t kOpenRetryMs = 2000;
inline constexpr std::uint32_t kOpenRetryPauseMs = 100;

// A product's image, assembled and checked at the start, and what its
// units' records say of it.
struct ProductImage {
  std::string name;
  std::string bytes;
  std::optional<bool> approved;
  std::string serialPattern;  // picks it by a scanned serial; empty: none
};

struct SlotConfig {
  std::string name;
  std::string port;  // as given
  // The port's request for a unit that starts now: a usb: or loc: port is
  // looked up anew for each unit.
  std::function<load::PortRequest()> request;
  // The same-port key the run's claim (claimSlots) is on; empty: none.
  std::string claimKey;
};

struct StationConfig {
  std::vector<SlotConfig> slots;
  NextUnit next = NextUnit::Unplug;
  int quarantine = 3;   // failed units in a row; 0: never
  long long count = 0;  // units loaded in all, then the station ends; 0: no count
  bool fast = false;
  std::string stationRun;  // the id in every record
  // --next scan: what a serial must be; with --unique-serial a serial that
  // a record shows loaded is refused (`loaded`: those read at the start; the
  // station's own are added as they are loaded).
  SerialRules serialRules;
  // One more rule for a scan, after the serial rules (a product picked by
  // the serial's pattern): the refusal's one line, or empty to take it.
  std::function<std::string(const std::string& serial)> serialRefusal;
  bool uniqueSerial = false;
  record::LoadedSerials loaded;
  Gates gates;  // --before-unit, --after-unit, --gate-timeout
  // Whether the station's image is the approved one (none: no hash given).
  std::optional<bool> imageApproved;
  // The station file's products, and by slot index the one each slot's
  // units are (an index in `products`; none, or no entry: the station's image).
  std::vector<ProductImage> products;
  std::vector<std::optional<std::size_t>> slotProducts;
  // One more observer of each unit's load, made as the unit starts, told
  // as the listeners' are (StationListener::unitObserver).
  std::function<std::unique_ptr<load::PortObserver>(std::size_t slot, long long unit)> unitObserver;
};

// The first slot whose port another baseloader holds now (another station,
// or a run, loads on it), as "slot A1: /dev/ttyUSB0 is in use by baseloader
// (pid 1234)"; empty when none. Two loaders on one port would load one
// unit twice: such a station is refused at its start.
std::string slotHeldByAnotherLoader(platform::Platform& os, const std::vector<SlotConfig>& slots);

// Claims every slot's port for the station's run, by its key as named
// (ports::portNameKey; each unit's own device is claimed at its start),
// held while the claims live. A port another station has claimed keeps
// none: `refusal` says "slot A1: PORT is claimed by another station (pid
// 1234)". A slot whose claim cannot be made here goes on without one. Each
// slot's `claimKey` is set to the key claimed.
std::vector<std::unique_ptr<platform::PortClaim>> claimSlots(platform::Platform& os,
                                                             std::vector<SlotConfig>& slots,
                                                             std::string& refusal);

// A unit as its load begins: the one place where its serial is known
// before anything is sent.
struct UnitStart {
  std::size_t slot = 0;
  long long unit = 0;
  std::string serial;   // --next scan; empty without
  bool reload = false;  // reload SERIAL allowed it although it was loaded
  // Its product: the slot's, or the one its serial picked; none without products.
  std::optional<std::size_t> product;
};

// What happens at the station goes to its listeners (load/station_listener.h).
using StationListener = load::StationListener;

// A slot's units so far, as the summary tells them (ui/summary.h).
using SlotTally = ui::SlotTally;

class Station {
 public:
  // `clock` times the open retries; `image` is the bytes every unit gets
  // but those of a slot with a product.
  Station(platform::Platform& os, platform::Time& clock, platform::PresenceWatch& watch,
          StationConfig config, Report* report, const std::string& image,
          StationListener& listener);
  // One more listener, told after those before it; before run().
  void subscribe(StationListener& listener);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Until the count is reached, a stop or a cancel, and every load in
  // progress has ended.
  void run();

  // Every front's commands (standard input, the board's keys, the signals)
  // come in here, from any thread, and are taken one at a time in the order
  // they came. The calls below are the same commands one by one.
  CommandResult submit(const Command& command);

  // From any thread, with the run's signals so far (totals, never cleared):
  // the ones not taken yet are acted on. The first SIGINT stops new loads and
  // leaves the loads in progress alone; a second one, or any other signal,
  // cancels every load's token.
  void interrupt(const platform::SignalCount& signals);
  // One more signal.
  void interrupt(int signal);
  // The operator: the next unit on a slot (--next key), or its quarantine cleared.
  CommandResult next(std::size_t index);
  CommandResult clear(std::size_t index);
  // The slot's key on the board: clears a quarantined slot, else its next unit.
  CommandResult key(std::size_t index);

  // The signal that ended the station, 0 when none did.
  int signal() const;
  // Whether a signal cancelled the loads in progress.
  bool cancelled() const;
  // Whether some unit's record could not be written.
  bool recordLost() const;
  std::vector<SlotTally> tallies() const;
  std::uint64_t elapsedMs();
  // The station as the board shows it; the image's figures are the caller's.
  ui::StationView view();

 private:
  struct Slot;
  class UnitRelay;

  void presenceLoop();
  void slotLoop(std::size_t index);
  load::PortResult runUnit(std::size_t index, const UnitStart& start);
  // The device the slot's port leads to now, claimed for its unit until the
  // unit goes; false, with the claim's `holder`, when another station has it.
  bool claimUnit(Slot& slot, std::string& holder);
  // What the gates are told of a unit.
  GateUnit gateUnit(std::size_t index, const UnitStart& start);
  // The after-unit gate's verdict on a loaded unit: its result turned
  // check-failed (or interrupted) when the check did not pass.
  void checkUnit(std::size_t index, const UnitStart& start, RecordSink& record,
                 load::PortResult& result);
  // What the board shows of a unit while it loads; takes the lock.
  void setPhase(Slot& slot, ui::SlotView::State phase);
  void account(std::size_t index, long long unit, const load::PortResult& result);
  std::size_t indexOf(const Slot& slot) const;
  bool startable(const Slot& slot) const;
  bool ending() const { return stopping_ || cancelled_; }
  void stop();
  // Under the lock.
  CommandResult take(const Command& command);
  void takeSignals(const platform::SignalCount& signals);
  // Every load's token cancelled with `signal`; under the lock.
  void cancelAll(int signal);
  CommandResult nextUnit(std::size_t index);
  CommandResult clearSlot(std::size_t index);
  CommandResult scan(const Command& command);
  // The product a slot names; none: picked by its unit's serial, or no products.
  std::optional<std::size_t> fixedProduct(std::size_t index) const;
  CommandResult reload(const std::string& serial);
  // News for the listener and the unit observers, in order; under the lock.
  void tell(std::function<void()> news);
  // News for every listener, in their order; under the lock.
  void publish(std::function<void(StationListener&)> news);
  void tellerLoop();
  // Tells what is still to be told, and ends the station's news thread.
  void endNews();

  platform::Platform& os_;
  platform::Time& clock_;
  platform::PresenceWatch& watch_;
  StationConfig config_;
  Report* report_;
  const std::string& image_;
  std::vector<StationListener*> listeners_;
  std::string host_;  // where the station's own units are loaded

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::thread presence_;
  std::deque<std::function<void()>> news_;
  std::condition_variable newsCame_;
  bool newsOver_ = false;
  std::thread teller_;
  bool stopping_ = false;
  bool cancelled_ = false;
  bool over_ = false;
  int interrupts_ = 0;  // SIGINTs taken so far
  int ending_ = 0;      // the other signal taken, if any
  int signal_ = 0;
  bool recordLost_ = false;
  long long units_ = 0;
  long long loaded_ = 0;
  std::vector<std::string> reloads_;  // reload SERIAL: taken by its next scan
  ProductPicker picker_;              // the products a serial picks
  int loading_ = 0;
  std::uint64_t startMs_ = 0;
};

// A random id for a station's run: 16 hex digits from the system's randomness.
std::string newStationRunId();

}  // namespace station
