// One line of a load record file, read into what the report needs of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/fields.h"
#include "record/line_reader.h"

namespace yield {

inline constexpr int kKnownSchema = fields::kSchemaVersion;
// A station's unit it holds back without a load; "check-failed" (a unit
// whose image did not check out) is a failure like any other.
inline constexpr const char* kResultHeld = "held";

struct Record {
  std::string host;
  std::string port;
  std::string slot;  // the slot when the record names one, else empty
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string imageSha256;  // empty: none
  std::string result;
  std::string ackText;
  std::string reason;
  std::int64_t requestsSent = 0;
  std::int64_t retries = 0;
  std::vector<std::pair<std::string, std::string>> tags;
  std::string product;  // empty: the record names none

  // What --by KEY splits by: the product for "product", else that tag's
  // value; empty when the record has none.
  const std::string& byValue(const std::string& key) const;

  bool loaded() const { return result == fields::result::kLoaded; }
  // Neither loaded nor failed: stopped by a person (interrupted), or put
  // aside by the station (held). Counted beside the yield, not in it.
  bool apart() const { return result == fields::result::kInterrupted || result == kResultHeld; }
  // What the tables group by: the slot, or the port where there is none.
  const std::string& slotOrPort() const { return slot.empty() ? port : slot; }
  // Blocks tried: each block's first try is a request that is not a retry.
  std::int64_t blocksTried() const { return requestsSent > retries ? requestsSent - retries : 0; }
  std::int64_t loadMs() const { return endMs - startMs; }
};

enum class LineKind {
  Record,
  Blank,          // whitespace only: no record, and nothing wrong
  NotJson,        // does not start as JSON
  Truncated,      // JSON that stops before its end
  Glued,          // a record followed by another on the same line
  Trailing,       // a record followed by other text
  NotObject,      // valid JSON, but not an object
  OtherSchema,    // an object whose schema this reader does not know
  NotLoadRecord,  // schema 1, but a field is missing or of the wrong kind
  TooLong,        // longer than kMaxLineBytes
};

inline constexpr std::size_t kMaxLineBytes = ::record::kMaxLineBytes;

struct LineOutcome {
  LineKind kind = LineKind::Record;
  std::string why;  // for a line left out: what is wrong with it, in words
};

// Reads one line (without its newline; a trailing CR is allowed). Fills
// record only when the outcome is LineKind::Record.
LineOutcome readRecordLine(std::string_view line, Record& record);

// ISO 8601 (2026-12-23T20:45:51.123Z, with or without fraction and seconds,
// Z or +hh:mm or none for UTC) to ms since 1970; false when it is not one.
// dateOnly is set when the text is a date alone (2026-12-23).
bool parseIsoTime(std::string_view text, std::int64_t& ms, bool* dateOnly = nullptr);

// ms since 1970 to 2026-12-23T20:45:51Z (seconds; ms are dropped).
std::string isoSeconds(std::int64_t ms);

}  // namespace yield
