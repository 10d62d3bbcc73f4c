/*
 * Turns a finished tally into the figures a report prints: totals, rows per host, slot and split
 * value, ranked failures, images, time buckets and the slots to look at. Both public entry points
 * feed one routine, which differs only in whether the slots are copied or moved out of the tally.
 * That routine consumes the slots one by one, building the rows, the host groups and a short
 * record of recent units, then compares each slot with the line. Order matters: the recent-unit
 * checks refer to rows by position, so they run before the rows are sorted, while failure shares
 * and the yield rule need the totals first.
 */
#include "yield_report/summary.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

namespace yield {

namespace {

// A zero whole gives 0 rather than a division by zero, so callers that must tell "nothing to
// measure" from a true zero test the whole themselves.
double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Failures are not counted directly but are what remains: 10 units with 7 loaded and 1 interrupted
// leave 2 failed and a yield of 7/9. Loaded, interrupted and held must therefore not overlap, or
// the unsigned subtraction would wrap.
Row rowOf(const Group& g, std::string host, std::string slot) {
  Row row;
  row.host = std::move(host);
  row.slot = std::move(slot);
  row.units = g.units;
  row.loaded = g.loaded;
  row.interrupted = g.interrupted;
  row.held = g.held;
  row.failed = g.units - g.loaded - g.interrupted - g.held;
  row.firstTime = g.firstTime;
  row.retries = g.retries;
  row.blocks = g.blocks;
  row.yield = ratio(g.loaded, g.loaded + row.failed);
  row.firstTimeYield = ratio(g.firstTime, g.loaded + row.failed);
  row.retriesPer100 = g.blocks == 0 ? -1.0 : 100.0 * ratio(g.retries, g.blocks);
  row.p5 = g.loadMs.percentile(0.05);
  row.p25 = g.loadMs.percentile(0.25);
  row.median = g.loadMs.percentile(0.5);
  row.p75 = g.loadMs.percentile(0.75);
  row.p95 = g.loadMs.percentile(0.95);
  return row;
}

// Nearest rank, as the load-time percentiles: the lower middle of an even count.
double medianOf(std::vector<double> values) {
  // Load times and retry rates are not negative, so -1 can stand for "no value" and callers test
  // for >= 0.
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // Four values give index 1, the second smallest; five give index 2, the middle one.
  return values[(values.size() + 1) / 2 - 1];
}

// Rounds towards minus infinity, where plain division rounds towards zero: floorDiv(-1, 24) is -24
// / 24 = -1, so hours before the epoch do not share bucket 0 with those after it. b must be
// positive.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : (a - b + 1) / b; }

// Spreads the hourly counts over at most 96 rows of equal width. Hours 0 to 99 would need 100 rows
// at width 1, so width 24 is taken and gives 5.
std::vector<HourRow> hourRows(const std::map<std::int64_t, TimeCount>& hourly) {
  std::vector<HourRow> rows;
  if (hourly.empty()) return rows;
  const std::int64_t first = hourly.begin()->first;
  const std::int64_t last = hourly.rbegin()->first;
  constexpr std::int64_t kMostBars = 96;
  std::int64_t width = 1;
  // Hours for a day or a few, days for a month, then weeks, 30 days, years.
  for (const std::int64_t w : {1, 24, 168, 720, 8760}) {
    // Set before the test, so that if no listed width is enough the widest is kept and doubled
    // from there.
    width = w;
    if (floorDiv(last, w) - floorDiv(first, w) + 1 <= kMostBars) break;
  }
  while (floorDiv(last, width) - floorDiv(first, width) + 1 > kMostBars) width *= 2;
  // Every bucket between the first and the last gets a row, even one without units, so gaps in
  // time stay visible and a row's index is its bucket number less the first one.
  for (std::int64_t b = floorDiv(first, width); b <= floorDiv(last, width); ++b)
    rows.push_back({b * width * 3600000, static_cast<int>(width)});
  for (const auto& [hour, n] : hourly) {
    HourRow& row = rows[static_cast<std::size_t>(floorDiv(hour, width) - floorDiv(first, width))];
    row.units += n.units;
    row.loaded += n.loaded;
    row.failed += n.failed;
  }
  // Yields are worked out only after all hours are added, since several hours may share a row; a
  // row with nothing loaded or failed keeps -1.
  for (HourRow& row : rows)
    if (row.loaded + row.failed > 0) row.yield = ratio(row.loaded, row.loaded + row.failed);
  return rows;
}

}  // namespace

// Adds up the binomial terms for 0 to `loaded` successes, so the work grows with `loaded`. For
// example, lowerTail(0, 3, 0.5) is 0.125.
double lowerTail(std::uint64_t loaded, std::uint64_t units, double p) {
  // These early returns also keep p strictly between 0 and 1 below, where both logarithms are
  // finite.
  if (loaded >= units || p <= 0) return 1;
  if (p >= 1) return 0;
  const auto n = static_cast<double>(units);
  const double logP = std::log(p);
  const double logQ = std::log1p(-p);
  double sum = 0;
  for (std::uint64_t k = 0; k <= loaded; ++k) {
    const auto kd = static_cast<double>(k);
    // Each term is built from logarithms, because the factorials would overflow a double and the
    // powers could underflow long before their product does.
    sum += std::exp(std::lgamma(n + 1) - std::lgamma(kd + 1) - std::lgamma(n - kd + 1) + kd * logP +
                    (n - kd) * logQ);
  }
  // Rounding can carry the sum slightly past 1.
  return std::min(1.0, sum);
}

// Walks both strings together, comparing digit runs by value and other characters one by one. It
// gives a strict order, as std::sort needs.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && a[ie] == '0') ++ie;
      while (je < b.size() && b[je] == '0') ++je;
      std::size_t ia = ie;
      std::size_t jb = je;
      while (ia < a.size() && digit(a[ia])) ++ia;
      while (jb < b.size() && digit(b[jb])) ++jb;
      // With leading zeros skipped, the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted to an integer, so a run of any length cannot
      // overflow.
      if (ia - ie != jb - je) return ia - ie < jb - je;
      const int c = a.compare(ie, ia - ie, b, je, jb - je);
      if (c != 0) return c < 0;
      i = ia;
      j = jb;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One ran out first: it is the shorter. Both at once: the same but for
  // leading zeros, told apart as text.
  if (i == a.size() && j == b.size()) return a < b;
  return i == a.size();
}

namespace {

// `slots` are the tally's, taken apart one at a time: each is let go once
// its figures are out, so that the tally and the figures of many slots are
// never both in memory whole.
Summary summarizeSlots(Tally::SlotMap slots, const Tally& tally, const LineCounts& lines,
                       std::vector<std::string> files, Filters filters) {
  Summary s;
  s.lines = lines;
  s.files = std::move(files);
  s.filters = std::move(filters);
  s.firstStartMs = tally.firstStartMs();
  s.lastEndMs = tally.lastEndMs();
  s.busyHours = static_cast<double>(tally.busyMinutes()) / 60.0;
  // Per hour in which a load was running, not per hour between the first start and the last end.
  s.unitsPerHour = s.busyHours > 0 ? static_cast<double>(tally.units()) / s.busyHours : 0;

  Group all;
  std::map<std::string, Group> byHost;
  // Drift: each slot's last units against the line's median of the same figure.
  struct Recent {
    std::size_t row = 0;  // in s.slots, before they are sorted
    std::uint64_t units = 0;
    double loadMs = -1;
    double retries = -1;
  };
  // Grown a block at a time while the slots go, never reserved whole
  // beside them.
  std::deque<Recent> recent;
  std::deque<Row> rows;
  std::vector<double> loadMedians;
  std::vector<double> retryRates;
  std::vector<double> times;
  // The references into the node hold only until erase in the loop header frees it, so everything
  // needed later is copied or merged within the body.
  for (auto it = slots.begin(); it != slots.end(); it = slots.erase(it)) {
    const auto& [key, slot] = *it;
    all.merge(slot.group);
    byHost[key.first].merge(slot.group);
    // The row's index is taken before the row is pushed, so it is the position that row is about
    // to get.
    Recent r{rows.size(), slot.recent.size(), -1, -1};
    rows.push_back(rowOf(slot.group, key.first, key.second));
    times.clear();
    std::uint64_t retries = 0;
    std::uint64_t blocks = 0;
    for (const RecentUnit& u : slot.recent) {
      // Only loaded units have a load time that counts, while retries and blocks are summed over
      // all the recent units.
      if (u.loaded) times.push_back(static_cast<double>(u.loadMs));
      retries += u.retries;
      blocks += u.blocks;
    }
    r.loadMs = medianOf(times);
    if (blocks > 0) r.retries = 100.0 * ratio(retries, blocks);
    if (r.loadMs >= 0) loadMedians.push_back(r.loadMs);
    if (r.retries >= 0) retryRates.push_back(r.retries);
    recent.push_back(r);
  }
  s.slots.reserve(rows.size());
  // Moving from the front keeps the order, so Recent::row is valid for s.slots too, and the deque
  // can give back memory as it empties.
  for (; !rows.empty(); rows.pop_front()) s.slots.push_back(std::move(rows.front()));
  s.lineMedianLoadMs = medianOf(loadMedians);
  s.lineMedianRetries = medianOf(retryRates);
  using Rule = DriftRow::Rule;
  // Must come before s.slots is sorted, since r.row is a position in the unsorted order. With a
  // line median of 2000 ms, a slot is named only above 3000 ms. A slot can be named by both rules.
  for (const Recent& r : recent) {
    const Row& row = s.slots[r.row];
    if (r.loadMs >= 0 && s.lineMedianLoadMs >= 0 && r.loadMs > kDriftFactor * s.lineMedianLoadMs)
      s.drift.push_back(
          {row.host, row.slot, Rule::LoadTime, r.loadMs, s.lineMedianLoadMs, r.units});
    if (r.retries >= 0 && s.lineMedianRetries >= 0 && r.retries >= kDriftRetryFloor &&
        r.retries > kDriftFactor * s.lineMedianRetries)
      s.drift.push_back(
          {row.host, row.slot, Rule::Retries, r.retries, s.lineMedianRetries, r.units});
  }
  recent.clear();
  recent.shrink_to_fit();
  s.totals = rowOf(all, {}, {});
  std::vector<double> yields;
  for (const Row& row : s.slots) yields.push_back(row.yield);
  s.lineMedianYield = medianOf(yields);
  for (const auto& [host, group] : byHost) s.hosts.push_back(rowOf(group, host, {}));
  std::sort(s.hosts.begin(), s.hosts.end(),
            [](const Row& a, const Row& b) { return naturalLess(a.host, b.host); });
  std::sort(s.slots.begin(), s.slots.end(), [](const Row& a, const Row& b) {
    if (a.host != b.host) return naturalLess(a.host, b.host);
    return naturalLess(a.slot, b.slot);
  });

  const std::uint64_t failed = s.totals.failed;
  for (const auto& [key, count] : tally.failures())
    s.failures.push_back({key.first, key.second, count, ratio(count, failed), 0});
  if (tally.otherFailures() > 0)
    s.failures.push_back(
        {"(other)", "", tally.otherFailures(), ratio(tally.otherFailures(), failed), 0});
  // Equal counts keep the order they were pushed in: by result and reason, with "(other)" last
  // among its equals.
  std::stable_sort(s.failures.begin(), s.failures.end(),
                   [](const FailureRow& a, const FailureRow& b) { return a.count > b.count; });
  // Needs the sorted order: counts of 5, 3 and 2 out of 10 give 0.5, 0.8 and 1.0.
  std::uint64_t running = 0;
  for (FailureRow& f : s.failures) {
    running += f.count;
    f.cumulative = ratio(running, failed);
  }

  for (const auto& [sha, use] : tally.images())
    s.images.push_back({sha, use.firstMs, use.lastMs, use.units});
  // Images first seen at the same moment are ordered by hash, so the output does not vary.
  std::sort(s.images.begin(), s.images.end(), [](const ImageRow& a, const ImageRow& b) {
    return a.firstMs != b.firstMs ? a.firstMs < b.firstMs : a.sha256 < b.sha256;
  });

  s.hourly = hourRows(tally.hourly());
  for (std::size_t k = 0; k < s.filters.by.size(); ++k) {
    ByTable table{s.filters.by[k], {}};
    // The tally makes its split tables only as records arrive, so it may have fewer than there are
    // keys; such a key still gets an empty table.
    if (k < tally.by().size())
      for (const auto& [value, group] : tally.by()[k])
        table.rows.push_back(rowOf(group, {}, value));
    std::sort(table.rows.begin(), table.rows.end(), [](const Row& a, const Row& b) {
      // The row for records without a value goes last, not first as an empty string otherwise
      // would.
      if (a.slot.empty() != b.slot.empty()) return b.slot.empty();
      return naturalLess(a.slot, b.slot);
    });
    s.by.push_back(std::move(table));
  }

  // Yield: each slot's whole count against the rest of the line's.
  const std::uint64_t lineCounted = s.totals.loaded + s.totals.failed;
  for (const Row& r : s.slots) {
    const std::uint64_t counted = r.loaded + r.failed;
    if (counted < kYieldMinUnits) continue;
    const std::uint64_t restCounted = lineCounted - counted;
    // -1 marks a slot that holds all the counted units, leaving nothing to compare it with.
    const double rest = restCounted == 0 ? -1 : ratio(s.totals.loaded - r.loaded, restCounted);
    // Chance is weighed at the rest's yield as if one more of its units had
    // loaded and one failed: a line with no failure yet makes no single
    // failure impossible.
    const double likely = ratio(s.totals.loaded - r.loaded + 1, restCounted + 2);
    // If the rest loaded 98 of 98, `likely` is 99/100. A slot with 2 of 3 loaded then has a chance
    // of about 0.03 and is not named, while 1 of 3 has about 0.0003 and is.
    const double chance = rest < 0 ? 1 : lowerTail(r.loaded, counted, likely);
    const bool low = rest >= 0 && r.yield <= rest - kYieldMargin && chance < kYieldChance;
    // A slot where nothing loaded is named whatever the chance, even if it is the only one
    // counted.
    if (r.loaded == 0 || low)
      s.drift.push_back({r.host, r.slot, Rule::Yield, r.yield, rest, counted, r.loaded, chance});
  }
  std::sort(s.drift.begin(), s.drift.end(), [](const DriftRow& a, const DriftRow& b) {
    if (a.host != b.host) return naturalLess(a.host, b.host);
    if (a.slot != b.slot) return naturalLess(a.slot, b.slot);
    return a.rule < b.rule;
  });
  return s;
}

}  // namespace

Summary summarize(const Tally& tally, const LineCounts& lines, std::vector<std::string> files,
                  Filters filters) {
  // The slots are copied here, because the caller keeps its tally.
  return summarizeSlots(tally.slots(), tally, lines, std::move(files), std::move(filters));
}

Summary summarize(Tally&& tally, const LineCounts& lines, std::vector<std::string> files,
                  Filters filters) {
  // Only the slots are moved out; the tally's other figures stay in place and are read through the
  // reference.
  return summarizeSlots(tally.takeSlots(), tally, lines, std::move(files), std::move(filters));
}

}  // namespace yield
