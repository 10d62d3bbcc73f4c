// The end of a several-port run: one summary line per port and a totals
// line; and a station's, one line per slot and its totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "load/port_runner.h"
#include "protocol/outcome.h"

namespace ui {

// What follows the state on a board row and in a summary: the refusal's
// text, why the transfer failed, why the port would not open; empty otherwise.
std::string summaryDetail(const load::PortResult& result);
// Why a unit did not load, for a station's board row: the detail, else the
// record's result ("interrupted"); empty for a unit that loaded.
std::string unitWhy(const load::PortResult& result);
// "COM3: loaded, 500 blocks, 2 retries, 25.9 s" and the like.
std::string summaryLine(const load::PortResult& result);
// "3 ports: 2 loaded, 1 failed (1 port error)".
std::string totalsLine(const std::vector<load::PortResult>& all);
// " (1 refused, 2 port error)" from counts by protocol::Kind; empty when none failed.
std::string failureKinds(const int (&counts)[protocol::kKinds]);

// Yield in percent (loaded / all ended), 0 when none ended; units per hour
// over the elapsed time, 0 before any time has passed.
double yieldPercent(int loaded, int failed);
double unitsPerHour(int units, std::uint64_t elapsedMs);
// Units per hour once it means something (a unit ended, and a minute has
// passed): "41.3"; "-" before.
inline constexpr std::uint64_t kRateAfterMs = 60'000;
std::string unitsPerHourText(int loaded, int failed, std::uint64_t elapsedMs);

// The upper bounds, in seconds, of the load times a slot's loaded units are
// counted by (the metrics' histogram); a unit past the last is in one more.
inline constexpr double kLoadSecondsBounds[] = {1, 2, 5, 10, 15, 20, 30, 45, 60, 90, 120, 300};
inline constexpr std::size_t kLoadTimeBuckets = std::size(kLoadSecondsBounds) + 1;
// The first bound that `seconds` does not pass; kLoadTimeBuckets - 1 past them all.
std::size_t loadTimeBucket(double seconds);

// A slot's units so far, by how they ended.
struct SlotTally {
  int loaded = 0;
  int failed = 0;
  int held = 0;                      // held by the before-unit gate: neither loaded nor failed
  int kinds[protocol::kKinds] = {};  // by protocol::Kind
  double loadedSeconds = 0;          // of the loaded units, for their mean
  int loadedByTime[kLoadTimeBuckets] = {};  // the loaded units by loadTimeBucket()
  long long retries = 0;                    // of every unit
  std::int64_t lastUnitMs = -1;
  bool quarantined = false;  // at the moment the tally was taken
};

// "A1: 37 loaded, 2 failed (1 refused, 1 transfer failed), mean 25.9 s";
// ", 3 held" after the failures when the before-unit gate held any;
// "A1: 0 loaded, 3 failed (3 refused), quarantined"
std::string slotSummaryLine(const std::string& name, const SlotTally& tally);
// "8 slots: 296 loaded, 4 failed, yield 98.7%, 41.3 units/h", and
// ", 1 quarantined" when a slot is; "- units/h" until a unit ended and a
// minute has passed; held units are apart from the yield (", 3 held");
// ", record chain head HASH" when the station wrote records.
std::string stationTotalsLine(const std::vector<SlotTally>& tallies, std::uint64_t elapsedMs,
                              const std::string& chainHead = {});

}  // namespace ui
