// What happens at a station, for whoever shows or records it: the line
// form in ui/, the events file in record/. Below both, so that neither
// needs the other or the station.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "load/events.h"

namespace load {

struct PortResult;

// What happens at the station, one call at a time and in the order it
// happened, on the station's own thread for its news and never under a lock
// that a transfer takes: a listener that is slow holds no slot. It must not
// call back into the station, and should not wait long: the run ends only
// when everything has been told.
class StationListener {
 public:
  virtual ~StationListener() = default;
  virtual void present(std::size_t /*slot*/) {}
  // `unit`: the unit last loaded while the port that went was there; 0: none.
  virtual void removed(std::size_t /*slot*/, long long /*unit*/) {}
  virtual void started(std::size_t /*slot*/, long long /*unit*/) {}
  virtual void ended(std::size_t /*slot*/, long long /*unit*/, const load::PortResult& /*r*/) {}
  virtual void quarantined(std::size_t /*slot*/, int /*failedInRow*/) {}
  virtual void cleared(std::size_t /*slot*/) {}
  // --next key: the slot waits for the operator.
  virtual void awaitingOperator(std::size_t /*slot*/) {}
  virtual void stopping() {}
  // An observer of the unit's load that starts now, or none: what it is
  // told comes on the news thread, in order with the rest, and never holds
  // the transfer. Asked on the slot's thread: it should only be made here.
  virtual std::unique_ptr<PortObserver> unitObserver(std::size_t /*slot*/, long long /*unit*/) {
    return nullptr;
  }
  // The same with the unit's serial (--next scan; empty without) and its
  // product (a station file's; empty without): the station asks this one,
  // which asks the one above unless overridden.
  virtual std::unique_ptr<PortObserver> unitObserverFor(std::size_t slot, long long unit,
                                                        const std::string& /*serial*/,
                                                        const std::string& /*product*/) {
    return unitObserver(slot, unit);
  }
  // --next scan: `serial` is bound to the slot's next unit, in place of
  // `replaced` (empty: it had none).
  virtual void scanned(std::size_t /*slot*/, const std::string& /*serial*/,
                       const std::string& /*replaced*/) {}
  // The slot's device looks like the system's own console (a warning).
  virtual void systemConsole(std::size_t /*slot*/, const std::string& /*device*/) {}
  // A line for standard error about the slot (a lost record).
  virtual void diagnostic(std::size_t /*slot*/, const std::string& /*text*/) {}
};

}  // namespace load
