// The figures of the report, gathered one record at a time in memory that
// grows with the number of hosts, slots, images, reasons and hours, never
// with the number of records.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "yield_report/record.h"

namespace yield {

struct Filters {
  bool hasSince = false;
  std::int64_t sinceMs = 0;
  bool hasUntil = false;
  std::int64_t untilMs = 0;
  // Any one of each list (an empty list: any); every tag.
  std::vector<std::string> hosts, ports, slots, images;
  std::vector<std::pair<std::string, std::string>> tags;
  // Not a filter: the keys (--by) the figures are also split by.
  std::vector<std::string> by;

  bool matches(const Record& record) const;
};

// Load times in ms: exact below 2048 ms, within 0.1% above (1024 steps in
// each power of two), so that a percentile needs no list of every time.
class Histogram {
 public:
  void add(std::int64_t ms);
  void merge(const Histogram& other);
  std::uint64_t count() const { return count_; }
  // Nearest rank: the smallest time that at least p of the times do not pass
  // (0 < p <= 1); -1 when empty.
  std::int64_t percentile(double p) const;

 private:
  // (bucket, count), sorted by bucket: a slot's times fall in a few buckets,
  // and a map's node per bucket cost several times the pair.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> buckets_;
  std::uint64_t count_ = 0;
};

struct Group {
  std::uint64_t units = 0;
  std::uint64_t loaded = 0;
  std::uint64_t interrupted = 0;  // apart from the yield
  std::uint64_t held = 0;         // apart from the yield
  std::uint64_t firstTime = 0;    // loaded with no retry
  std::uint64_t retries = 0;
  std::uint64_t blocks = 0;
  Histogram loadMs;  // loaded units only

  void add(const Record& record);
  void merge(const Group& other);
};

// One of a slot's last units, for the drift rule.
// In 20 bytes, not 24: at many slots of few units most of the report's
// memory is these.
#pragma pack(push, 4)
struct RecentUnit {
  std::int64_t endMs = 0;
  std::uint32_t loadMs : 31 = 0;  // to 24 days; a longer load counts as that long
  std::uint32_t loaded : 1 = 0;
  std::uint32_t retries = 0;  // at most 2^32: what a record may hold
  std::uint32_t blocks = 0;
};
#pragma pack(pop)
static_assert(sizeof(RecentUnit) == 20);

inline constexpr std::size_t kRecentUnits = 50;

struct SlotTally {
  Group group;
  std::vector<RecentUnit> recent;  // a min-heap on endMs, at most kRecentUnits
};

struct ImageTally {
  std::int64_t firstMs = 0;
  std::int64_t lastMs = 0;
  std::uint64_t units = 0;
};

// One time bucket's units (an hour, UTC).
struct TimeCount {
  std::uint64_t units = 0;
  std::uint64_t loaded = 0;
  std::uint64_t failed = 0;  // loaded and failed: what its yield is of
};

// Distinct --by values of one key kept apart; the rest are one "(other)".
inline constexpr std::size_t kMaxByValues = 1000;

// Distinct failure keys kept apart; the rest are counted together, so that
// a file of made-up reasons cannot make memory grow.
inline constexpr std::size_t kMaxFailureKinds = 1000;

class Tally {
 public:
  // `by`: the keys of Filters::by, in their order.
  void add(const Record& record, const std::vector<std::string>& by = {});
  // Adds another tally's records, as if they had come after these.
  void merge(const Tally& other);

  using SlotKey = std::pair<std::string, std::string>;  // host, slot or port
  struct SlotKeyHash {
    std::size_t operator()(const SlotKey& key) const noexcept {
      const std::size_t host = std::hash<std::string>{}(key.first);
      return host ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (host << 6) +
                     (host >> 2));
    }
  };
  // In no order: the figures put their rows in theirs.
  using SlotMap = std::unordered_map<SlotKey, SlotTally, SlotKeyHash>;
  const SlotMap& slots() const { return slots_; }
  // The slots' figures, moved out: the tally has no slots after it.
  SlotMap takeSlots() {
    SlotMap out = std::move(slots_);
    slots_.clear();
    return out;
  }
  const std::map<std::string, ImageTally>& images() const { return images_; }
  const std::map<std::pair<std::string, std::string>, std::uint64_t>& failures() const {
    return failures_;
  }
  std::uint64_t otherFailures() const { return otherFailures_; }
  const std::map<std::int64_t, TimeCount>& hourly() const { return hourly_; }
  // Per --by key (by its index), each value's figures ("" for none).
  const std::vector<std::map<std::string, Group>>& by() const { return by_; }
  std::uint64_t busyMinutes() const;
  std::int64_t firstStartMs() const { return firstStartMs_; }
  std::int64_t lastEndMs() const { return lastEndMs_; }
  std::uint64_t units() const { return units_; }

 private:
  void countFailure(const std::pair<std::string, std::string>& key, std::uint64_t n);

  SlotMap slots_;
  std::map<std::string, ImageTally> images_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> failures_;
  std::uint64_t otherFailures_ = 0;
  std::map<std::int64_t, TimeCount> hourly_;
  std::vector<std::map<std::string, Group>> by_;
  std::map<std::int64_t, std::bitset<1440>> busy_;  // by UTC day: the minutes a load ran
  std::int64_t firstStartMs_ = 0;
  std::int64_t lastEndMs_ = 0;
  std::uint64_t units_ = 0;
};

// The reason a failure is ranked by: the acknowledgement's text for a
// refusal, else the reason with its block number as N ("block N"), so that
// the same fault at another block counts as one.
std::string failureReason(const Record& record);

}  // namespace yield
