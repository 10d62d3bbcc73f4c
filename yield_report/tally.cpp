/*
 * Gathers records into running figures: per slot, image, failure reason, hour, split value and
 * busy minute. A record that passes the filters goes to the tally's add, which updates each of
 * these tables at once; tallies built apart can be merged with the same caps and limits applied.
 * Memory is held down by bucketing load times, keeping only the latest units of each slot in a
 * heap, and folding surplus reasons and split values into a common entry. Percentiles are read
 * from the sorted buckets afterwards.
 */
#include "yield_report/tally.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "record/fields.h"

namespace yield {

namespace {

// An empty prefix matches any text.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // may be.
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

bool anyOf(const std::vector<std::string>& list, const std::string& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

const std::string kOther = "(other)";

constexpr std::int64_t kExactBelow = 2048;
constexpr int kStepsPerOctave = 1024;

// Maps a time to a bucket number that never falls as the time grows, so sorting by bucket sorts by
// time. For 5000 ms, two halvings give 1250, which is below 2048; the step is 1250 - 1024 = 226
// and the bucket 2048 + 1024 + 226 = 3298.
std::uint32_t bucketOf(std::int64_t ms) {
  // Negative times share bucket 0.
  if (ms < kExactBelow) return static_cast<std::uint32_t>(ms < 0 ? 0 : ms);
  int octave = 0;
  while ((ms >> octave) >= 2LL * kStepsPerOctave) ++octave;
  const auto step = static_cast<std::uint32_t>((ms >> octave) - kStepsPerOctave);
  return static_cast<std::uint32_t>(kExactBelow) +
         static_cast<std::uint32_t>(octave - 1) * kStepsPerOctave + step;
}

// The middle of the bucket's times.
std::int64_t valueOf(std::uint32_t bucket) {
  if (bucket < kExactBelow) return bucket;
  // Undoes bucketOf: bucket 3298 gives 1250 above the exact part, so octave 2 and step 226. Its
  // lowest time is 1250 << 2 = 5000, and the middle of 5000 to 5003 is returned as 5001.
  const std::uint32_t above = bucket - static_cast<std::uint32_t>(kExactBelow);
  const int octave = static_cast<int>(above / kStepsPerOctave) + 1;
  const std::int64_t low = (static_cast<std::int64_t>(kStepsPerOctave) + above % kStepsPerOctave)
                           << octave;
  return low + ((std::int64_t{1} << octave) - 1) / 2;
}

// Keeps the slot's kRecentUnits latest units by end time.
void addRecent(std::vector<RecentUnit>& recent, const RecentUnit& unit) {
  // The comparison is reversed because the standard heap functions put the greatest element in
  // front; this way the front is the unit that ended earliest, the next to be dropped.
  auto later = [](const RecentUnit& a, const RecentUnit& b) { return a.endMs > b.endMs; };
  if (recent.size() < kRecentUnits) {
    // Grown by a quarter, not doubled: most of a report's memory is these
    // when there are many slots of few units each.
    if (recent.size() == recent.capacity())
      recent.reserve(std::min(kRecentUnits, recent.size() + recent.size() / 4 + 2));
    recent.push_back(unit);
    std::push_heap(recent.begin(), recent.end(), later);
  } else if (unit.endMs > recent.front().endMs) {
    // Moves the earliest unit to the back, where the new one overwrites it, so the vector does not
    // grow past its limit. A unit that ended at the same time as the earliest kept one does not
    // replace it.
    std::pop_heap(recent.begin(), recent.end(), later);
    recent.back() = unit;
    std::push_heap(recent.begin(), recent.end(), later);
  }
}

}  // namespace

// Every kind of filter given must accept the record. The time window is tested on the start and is
// half open: a record starting exactly at sinceMs passes, one at untilMs does not.
bool Filters::matches(const Record& r) const {
  if (hasSince && r.startMs < sinceMs) return false;
  if (hasUntil && r.startMs >= untilMs) return false;
  if (!anyOf(hosts, r.host) || !anyOf(ports, r.port) || !anyOf(slots, r.slotOrPort())) return false;
  // An image filter may be just the first characters of a hash, in either case.
  if (!images.empty() && std::none_of(images.begin(), images.end(), [&](const std::string& p) {
        return startsWithNoCase(r.imageSha256, p);
      }))
    return false;
  return std::all_of(tags.begin(), tags.end(), [&](const auto& wanted) {
    return std::find(r.tags.begin(), r.tags.end(), wanted) != r.tags.end();
  });
}

namespace {

void addTo(std::vector<std::pair<std::uint32_t, std::uint32_t>>& buckets, std::uint32_t bucket,
           std::uint32_t n) {
  // Finds the bucket or the place where it belongs, so the list stays sorted and has one entry per
  // bucket; percentile relies on both.
  const auto at = std::lower_bound(buckets.begin(), buckets.end(), bucket,
                                   [](const auto& b, std::uint32_t key) { return b.first < key; });
  if (at != buckets.end() && at->first == bucket)
    at->second += n;
  else
    buckets.insert(at, {bucket, n});
}

}  // namespace

void Histogram::add(std::int64_t ms) {
  addTo(buckets_, bucketOf(ms), 1);
  ++count_;
}

// Both sides use the same bucket limits, so merging loses no more precision than adding the times
// one by one.
void Histogram::merge(const Histogram& other) {
  for (const auto& [bucket, n] : other.buckets_) addTo(buckets_, bucket, n);
  count_ += other.count_;
}

std::int64_t Histogram::percentile(double p) const {
  if (count_ == 0) return -1;
  // For ten times and p = 0.25 the rank is ceil(2.5) = 3, the third smallest. The clamp keeps the
  // rank at 1 or more and within the count.
  auto rank = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(count_)));
  rank = std::clamp<std::uint64_t>(rank, 1, count_);
  std::uint64_t seen = 0;
  // Walks the buckets from the shortest time up until the running count reaches the rank.
  for (const auto& [bucket, n] : buckets_) {
    seen += n;
    if (seen >= rank) return valueOf(bucket);
  }
  return valueOf(buckets_.rbegin()->first);
}

// Retries and blocks are summed over all units, whatever their result, while load times and
// first-time successes come from loaded units only.
void Group::add(const Record& r) {
  ++units;
  if (r.result == fields::result::kInterrupted) ++interrupted;
  if (r.result == kResultHeld) ++held;
  if (r.loaded()) {
    ++loaded;
    if (r.retries == 0) ++firstTime;
    loadMs.add(r.loadMs());
  }
  retries += static_cast<std::uint64_t>(r.retries);
  blocks += static_cast<std::uint64_t>(r.blocksTried());
}

void Group::merge(const Group& o) {
  units += o.units;
  loaded += o.loaded;
  interrupted += o.interrupted;
  held += o.held;
  firstTime += o.firstTime;
  retries += o.retries;
  blocks += o.blocks;
  loadMs.merge(o.loadMs);
}

std::string failureReason(const Record& r) {
  if (r.result == fields::result::kRefused && !r.ackText.empty()) return r.ackText;
  // The loader names the block where a transfer stopped; the same fault at
  // another block is the same fault.
  static const std::string kBlock = "block ";
  // Copies the reason piece by piece: "stopped at block 17" becomes "stopped at block N". A "block
  // " with no digit after it is copied unchanged.
  std::string out;
  out.reserve(r.reason.size());
  std::size_t at = 0;
  while (at < r.reason.size()) {
    const std::size_t found = r.reason.find(kBlock, at);
    if (found == std::string::npos) break;
    std::size_t end = found + kBlock.size();
    while (end < r.reason.size() && r.reason[end] >= '0' && r.reason[end] <= '9') ++end;
    out.append(r.reason, at, found + kBlock.size() - at);
    if (end > found + kBlock.size()) out += 'N';
    // Always past the match just handled, so the loop moves forward and ends.
    at = end;
  }
  // The rest after the last match, or the whole reason if there was none.
  out.append(r.reason, at, std::string::npos);
  return out;
}

void Tally::add(const Record& r, const std::vector<std::string>& by) {
  // units_ must still be the old count here: zero means no time is stored yet, so the initial 0 is
  // not taken for a real start or end.
  if (units_ == 0 || r.startMs < firstStartMs_) firstStartMs_ = r.startMs;
  if (units_ == 0 || r.endMs > lastEndMs_) lastEndMs_ = r.endMs;
  ++units_;

  SlotTally& slot = slots_[{r.host, r.slotOrPort()}];
  slot.group.add(r);
  RecentUnit unit;
  unit.endMs = r.endMs;
  // INT32_MAX is the largest value the 31-bit field holds; without the cap a longer time would
  // lose its high bits and look short.
  unit.loadMs = static_cast<std::uint32_t>(std::min<std::int64_t>(r.loadMs(), INT32_MAX));
  unit.loaded = r.loaded() ? 1 : 0;
  unit.retries = static_cast<std::uint32_t>(std::min<std::int64_t>(r.retries, UINT32_MAX));
  unit.blocks = static_cast<std::uint32_t>(std::min<std::int64_t>(r.blocksTried(), UINT32_MAX));
  addRecent(slot.recent, unit);

  ImageTally& image = images_[r.imageSha256];
  if (image.units == 0 || r.startMs < image.firstMs) image.firstMs = r.startMs;
  if (image.units == 0 || r.endMs > image.lastMs) image.lastMs = r.endMs;
  ++image.units;

  // Units that are neither loaded nor set apart count as failures, the same test as for the hourly
  // failures below.
  if (!r.loaded() && !r.apart()) countFailure({r.result, failureReason(r)}, 1);

  // Rounded down for times before 1970 too: -1 ms gives -3600000 / 3600000 = hour -1, not hour 0.
  const std::int64_t hour = r.startMs >= 0 ? r.startMs / 3600000 : (r.startMs - 3599999) / 3600000;
  TimeCount& bucket = hourly_[hour];
  ++bucket.units;
  if (r.loaded()) ++bucket.loaded;
  if (!r.loaded() && !r.apart()) ++bucket.failed;

  // Tables are matched to keys by position, so every call on a tally, and every tally merged into
  // it, must use the same keys in the same order.
  if (by_.size() < by.size()) by_.resize(by.size());
  for (std::size_t k = 0; k < by.size(); ++k) {
    std::map<std::string, Group>& values = by_[k];
    const std::string& value = r.byValue(by[k]);
    auto it = values.find(value);
    // Once there are 1000 values, a new one goes to "(other)", which is created the first time and
    // found again after that. Values already known keep their own group.
    if (it == values.end())
      it = values.try_emplace(values.size() < kMaxByValues ? value : kOther).first;
    it->second.add(r);
  }

  // A record longer than a day marks its first day's minutes only.
  const std::int64_t firstMinute = r.startMs >= 0 ? r.startMs / 60000 : (r.startMs - 59999) / 60000;
  // The cap allows 1440 minutes counted from the start, which may fall on two UTC days. It also
  // bounds the loop below if a record's end is far off.
  const std::int64_t lastMinute =
      std::min(firstMinute + 1439, r.endMs >= 0 ? r.endMs / 60000 : (r.endMs - 59999) / 60000);
  // Both end minutes are included, so a load within a single minute still marks one. Loads that
  // overlap set the same bit, so shared minutes count once.
  for (std::int64_t m = firstMinute; m <= lastMinute; ++m) {
    const std::int64_t day = m >= 0 ? m / 1440 : (m - 1439) / 1440;
    // The day is rounded down, which keeps the index between 0 and 1439: minute -1 is day -1, bit
    // 1439.
    busy_[day].set(static_cast<std::size_t>(m - day * 1440));
  }
}

// A reason already listed goes on being counted when the table is full; only new ones fall into
// the common count. Which reasons are listed thus depends on the order they arrive in.
void Tally::countFailure(const std::pair<std::string, std::string>& key, std::uint64_t n) {
  const auto it = failures_.find(key);
  if (it != failures_.end())
    it->second += n;
  else if (failures_.size() < kMaxFailureKinds)
    failures_.emplace(key, n);
  else
    otherFailures_ += n;
}

void Tally::merge(const Tally& o) {
  // An empty tally's start and end are just zeros and must not take part in the comparisons below.
  if (o.units_ == 0) return;
  if (units_ == 0 || o.firstStartMs_ < firstStartMs_) firstStartMs_ = o.firstStartMs_;
  if (units_ == 0 || o.lastEndMs_ > lastEndMs_) lastEndMs_ = o.lastEndMs_;
  units_ += o.units_;
  for (const auto& [key, theirs] : o.slots_) {
    SlotTally& mine = slots_[key];
    mine.group.merge(theirs.group);
    // Passing their units through the same heap leaves the latest units of both tallies, still
    // within the limit.
    for (const RecentUnit& unit : theirs.recent) addRecent(mine.recent, unit);
  }
  for (const auto& [sha, theirs] : o.images_) {
    ImageTally& mine = images_[sha];
    if (mine.units == 0 || theirs.firstMs < mine.firstMs) mine.firstMs = theirs.firstMs;
    if (mine.units == 0 || theirs.lastMs > mine.lastMs) mine.lastMs = theirs.lastMs;
    mine.units += theirs.units;
  }
  // Goes through countFailure so that the cap on distinct reasons holds for the merged table as
  // well.
  for (const auto& [key, n] : o.failures_) countFailure(key, n);
  otherFailures_ += o.otherFailures_;
  for (const auto& [hour, n] : o.hourly_) {
    TimeCount& mine = hourly_[hour];
    mine.units += n.units;
    mine.loaded += n.loaded;
    mine.failed += n.failed;
  }
  if (by_.size() < o.by_.size()) by_.resize(o.by_.size());
  for (std::size_t k = 0; k < o.by_.size(); ++k)
    for (const auto& [value, group] : o.by_[k]) {
      auto it = by_[k].find(value);
      if (it == by_[k].end())
        it = by_[k].try_emplace(by_[k].size() < kMaxByValues ? value : kOther).first;
      it->second.merge(group);
    }
  // Minutes are united, not added: a minute in which both tallies had a load running counts once.
  for (const auto& [day, bits] : o.busy_) busy_[day] |= bits;
}

std::uint64_t Tally::busyMinutes() const {
  std::uint64_t minutes = 0;
  // Each set bit is one minute, so the total is the length of time with at least one load running.
  for (const auto& [day, bits] : busy_) minutes += bits.count();
  return minutes;
}

}  // namespace yield
