// A station's gates: a program of the line's run for every unit before its
// load (a release: exit 0 loads it, anything else holds it) and after it (a
// check: anything but exit 0 fails the loaded unit). Each runs on the slot's
// own thread with no station lock held, so it holds up no other slot.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/processes.h"

namespace platform {
class Stop;
}

namespace station {

inline constexpr std::uint32_t kGateTimeoutMs = 30'000;
// A gate's first line of output as its reason, at most this long.
inline constexpr std::size_t kGateReasonMax = 200;

struct Gates {
  std::vector<std::string> before;  // the program and its arguments; empty: none
  std::vector<std::string> after;
  std::uint32_t timeoutMs = kGateTimeoutMs;  // each gate's
};

// What a gate is told of its unit.
struct GateUnit {
  std::string slot;
  long long unit = 0;
  std::string unitSerial;  // empty: none (null in the JSON)
  std::string product;     // empty: none
  std::string stationRun;
  std::vector<std::pair<std::string, std::string>> tags;
};

// How a gate ended for its unit.
struct GateVerdict {
  bool passed = false;
  int stopped = 0;     // the stop's signal when a cancel ended the gate
  std::string reason;  // why it did not pass
};

// The before-unit gate's standard input: {"slot":..., "unit":..., "unit_serial":...,
// "product":..., "station_run":..., "tags":{...}} and a line feed.
std::string gateUnitJson(const GateUnit& unit);
// BASELOADER_SLOT, _UNIT, _SERIAL, _PRODUCT and _STATION_RUN.
std::vector<std::pair<std::string, std::string>> gateEnvironment(const GateUnit& unit);

// `which` is "before-unit" or "after-unit": the reason is the program's first
// line of output, cut, else how it ended ("before-unit gate exited 3").
GateVerdict verdictOf(const char* which, const platform::ProcessResult& ended,
                      std::uint32_t timeoutMs);

GateVerdict runBeforeGate(platform::Processes& os, const Gates& gates, const GateUnit& unit,
                          const platform::Stop* stop);
// `record` is the unit's record line as its load left it; `result` its result.
GateVerdict runAfterGate(platform::Processes& os, const Gates& gates, const GateUnit& unit,
                         const std::string& record, const std::string& result,
                         const platform::Stop* stop);

}  // namespace station
