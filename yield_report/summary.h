// The report's figures, worked out once from the tally; the text, JSON and
// page forms all print these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "yield_report/tally.h"

namespace yield {

struct LineCounts {
  std::uint64_t read = 0;      // lines with something on them
  std::uint64_t used = 0;      // records that passed the filters
  std::uint64_t filtered = 0;  // records the filters left out
  std::uint64_t leftOut = 0;   // lines that are not a record
};

struct Row {
  std::string host;
  std::string slot;  // empty in the per-host table
  std::uint64_t units = 0, loaded = 0, firstTime = 0, retries = 0, blocks = 0;
  // Units that neither loaded nor failed; the yield is of the others.
  std::uint64_t interrupted = 0, held = 0;
  std::uint64_t failed = 0;   // units - loaded - interrupted - held
  double yield = 0;           // loaded / (loaded + failed)
  double firstTimeYield = 0;  // first-time / (loaded + failed)
  double retriesPer100 = -1;  // -1: no block tried
  // Load times of the loaded units, ms; -1 when none loaded.
  std::int64_t p5 = -1, p25 = -1, median = -1, p75 = -1, p95 = -1;
};

struct FailureRow {
  std::string result;
  std::string reason;  // empty: none given
  std::uint64_t count = 0;
  double share = 0;       // of the failed units
  double cumulative = 0;  // of this and the rows above it
};

struct ImageRow {
  std::string sha256;  // empty: no image (an image problem)
  std::int64_t firstMs = 0, lastMs = 0;
  std::uint64_t units = 0;
};

struct HourRow {
  std::int64_t startMs = 0;  // the bucket's start, UTC
  int hours = 1;             // its width: an hour, a day, a week, 30 days or a year
  std::uint64_t units = 0;
  std::uint64_t loaded = 0, failed = 0;
  double yield = -1;  // loaded / (loaded + failed); -1: none of either
};

// The figures split by one --by key: a row per value, the row's host is
// empty and its slot is the value ("" where a record has none).
struct ByTable {
  std::string key;
  std::vector<Row> rows;
};

// A slot named under "slots to look at", and by which rule.
struct DriftRow {
  enum class Rule : std::uint8_t { Yield, LoadTime, Retries };
  std::string host, slot;
  Rule rule = Rule::LoadTime;
  // Yield: the slot's yield and the rest of the line's (shares). Load time
  // and retries: the slot's over its last units (ms, retries per 100
  // blocks) and the line's median of the same.
  double figure = 0;
  double lineFigure = 0;
  std::uint64_t units = 0;   // the units the figure is of
  std::uint64_t loaded = 0;  // Yield: of those units
  double chance = 0;         // Yield: how likely a yield this low is at the line's
};

// The yield rule: a slot of at least kYieldMinUnits units (loaded or failed)
// is named when none loaded, or when its yield is kYieldMargin or more below
// the rest of the line's and so low a yield would come by chance less than
// kYieldChance of the time at the rest of the line's yield (binomial; that
// yield counted with one more unit loaded and one more failed).
inline constexpr std::uint64_t kYieldMinUnits = 3;
inline constexpr double kYieldMargin = 0.05;
inline constexpr double kYieldChance = 0.01;

inline constexpr double kDriftFactor = 1.5;
// Retries are named only from this rate up: with no retries on the line, any
// single retry would otherwise be 1.5 times its median.
inline constexpr double kDriftRetryFloor = 1.0;

struct Summary {
  LineCounts lines;
  std::vector<std::string> files;
  Filters filters;
  Row totals;  // host and slot empty
  std::int64_t firstStartMs = 0, lastEndMs = 0;
  double busyHours = 0;
  double unitsPerHour = 0;
  std::vector<Row> hosts;
  std::vector<Row> slots;
  std::vector<FailureRow> failures;
  std::vector<ImageRow> images;
  std::vector<HourRow> hourly;
  std::vector<ByTable> by;
  double lineMedianYield = -1;  // the median of the slots' yields
  // The line's medians that the drift rule compares with (-1: none).
  double lineMedianLoadMs = -1;
  double lineMedianRetries = -1;
  std::vector<DriftRow> drift;
};

// The chance of at most `loaded` of `units` loading when each loads with
// probability p (the binomial's lower tail).
double lowerTail(std::uint64_t loaded, std::uint64_t units, double p);

Summary summarize(const Tally& tally, const LineCounts& lines, std::vector<std::string> files,
                  Filters filters);
// The same, letting the tally's slots go as their figures are made: the
// tally has no slots after it.
Summary summarize(Tally&& tally, const LineCounts& lines, std::vector<std::string> files,
                  Filters filters);

// "COM3" before "COM10": runs of digits compared as numbers.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace yield
