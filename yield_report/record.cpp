/*
 * Reads one line of JSON into a Record, or says why it is not one. rapidjson sends its events to
 * RecordSax, which notes the kind and value of each known top-level field and gathers the tags;
 * readRecordLine then judges what was seen and only at the end fills the record. The parser and
 * the handler are kept per thread and used again for each line, so a field's text or number counts
 * only where its `seen` entry says so. parseIsoTime turns the times into UTC milliseconds and
 * serves the command line as well.
 */
#include "yield_report/record.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <cstring>

#include "record/civil_date.h"
#include "record/fields.h"

namespace yield {

namespace {

// The traceability records' product, where they carry one.
constexpr std::string_view kProductField = "product";

// How a field's value came in the current line. Other is a kind that no field accepts, such as
// true or 2.5; a tags object that was taken is marked Text.
enum class Seen : std::uint8_t { Absent, Text, Number, Null, Other };

// The fields this reader takes, by the SAX events of the top-level object;
// everything else (and anything nested but the tags) is passed over.
class RecordSax {
 public:
  // The order is that of kFieldNames, and the value indexes the arrays below. kNone is one past
  // their end, so it must be ruled out before any of them is used.
  enum Field : std::uint8_t {
    kSchema,
    kHost,
    kStart,
    kEnd,
    kPort,
    kSlot,
    kSha,
    kResult,
    kAckText,
    kReason,
    kRequests,
    kRetries,
    kTags,
    kProduct,
    kFieldCount,
    kNone = kFieldCount
  };

  // After reset() these still hold the values of earlier lines; only `seen` is cleared. Look there
  // before reading text or number.
  std::string text[kFieldCount];
  std::int64_t number[kFieldCount] = {};
  Seen seen[kFieldCount] = {};
  std::vector<std::pair<std::string, std::string>> tags;
  bool notObject = false;  // the top-level value is not an object

  // For the next line; the texts keep their buffers.
  void reset() {
    for (Seen& s : seen) s = Seen::Absent;
    tags.clear();
    notObject = false;
    depth_ = 0;
    field_ = kNone;
    inTags_ = false;
  }

  bool Null() { return scalar(Seen::Null, 0, nullptr, 0); }
  // Every handler returns true to go on; false makes rapidjson stop with an error.
  bool Bool(bool /*b*/) { return scalar(Seen::Other, 0, nullptr, 0); }
  bool Int(int i) { return scalar(Seen::Number, i, nullptr, 0); }
  bool Uint(unsigned u) { return scalar(Seen::Number, u, nullptr, 0); }
  bool Int64(std::int64_t i) { return scalar(Seen::Number, i, nullptr, 0); }
  bool Uint64(std::uint64_t u) {
    // Such a number does not fit the signed field, and a cast would turn it negative; as Other it
    // is refused where a count is wanted.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return scalar(Seen::Other, 0, nullptr, 0);
    return scalar(Seen::Number, static_cast<std::int64_t>(u), nullptr, 0);
  }
  bool Double(double /*d*/) { return scalar(Seen::Other, 0, nullptr, 0); }
  bool RawNumber(const char* /*str*/, rapidjson::SizeType /*length*/, bool /*copy*/) {
    return scalar(Seen::Other, 0, nullptr, 0);
  }
  bool String(const char* str, rapidjson::SizeType length, bool /*copy*/) {
    return scalar(Seen::Text, 0, str, length);
  }
  bool StartObject() {
    // Depth 1 means the object is the value of a top-level key. The record's own braces open at
    // depth 0 and need no field.
    if (depth_ == 1) open(true);
    ++depth_;
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType length, bool /*copy*/) {
    if (depth_ == 1) {
      field_ = lookup(std::string_view(str, length));
    } else if (depth_ == 2 && inTags_) {
      tagKey_.assign(str, length);
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType /*members*/) {
    --depth_;
    // Back at depth 1, the object that closed was a direct value of the record, so if it was the
    // tags they are over.
    if (depth_ == 1) inTags_ = false;
    return true;
  }
  bool StartArray() {
    if (depth_ == 0) {
      // Tells a sound array apart from broken JSON, since stopping here also reaches the caller as
      // a parse error.
      notObject = true;
      return false;
    }
    if (depth_ == 1) open(false);
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType /*elements*/) {
    --depth_;
    return true;
  }

 private:
  static Field lookup(std::string_view name);

  // An object or array begins under the current top-level key: only tags
  // may be one (an object), and its members are taken as they come.
  void open(bool object) {
    if (field_ == kNone) return;
    // Tags that come twice in a line are not added together: the later object replaces the
    // earlier.
    if (field_ == kTags && object) {
      seen[kTags] = Seen::Text;
      tags.clear();
      inTags_ = true;
    } else {
      seen[field_] = Seen::Other;
    }
    // The key has its value now; clearing it keeps what is nested inside from being taken for it.
    field_ = kNone;
  }

  bool scalar(Seen kind, std::int64_t value, const char* str, rapidjson::SizeType length) {
    if (depth_ == 0) {
      notObject = true;
      return false;
    }
    // Only text directly inside the tags is kept: {"line":"A","n":5,"x":{"y":"z"}} gives the one
    // tag line=A.
    if (depth_ == 2 && inTags_) {
      if (kind == Seen::Text) tags.emplace_back(tagKey_, std::string(str, length));
      return true;
    }
    if (depth_ != 1 || field_ == kNone) return true;
    // Tags may be null, which counts as having none; any other single value becomes Other and the
    // line is refused later.
    seen[field_] = field_ == kTags && kind != Seen::Null ? Seen::Other : kind;
    if (field_ == kTags) tags.clear();
    number[field_] = value;
    if (str != nullptr) text[field_].assign(str, length);
    field_ = kNone;
    return true;
  }

  int depth_ = 0;
  Field field_ = kNone;
  bool inTags_ = false;
  std::string tagKey_;
};

// One name for each Field, in the same order: a new field needs its entry at the same place in
// both.
constexpr std::string_view kFieldNames[RecordSax::kFieldCount] = {
    fields::kSchema,       fields::kHost,        fields::kStart,  fields::kEnd,     fields::kPort,
    fields::kSlot,         fields::kImageSha256, fields::kResult, fields::kAckText, fields::kReason,
    fields::kRequestsSent, fields::kRetries,     fields::kTags,   kProductField};

RecordSax::Field RecordSax::lookup(std::string_view name) {
  // A record has some twenty keys: only those of the same first letter and
  // length are compared.
  if (name.empty()) return kNone;
  // The string_view comparison looks at the lengths before the bytes, so a key that merely shares
  // its first letter costs little.
  for (int i = 0; i < kFieldCount; ++i)
    if (kFieldNames[i][0] == name[0] && name == kFieldNames[i]) return static_cast<Field>(i);
  return kNone;
}

// Takes eight bytes at a time: the mask holds the top bit of each, which ASCII never sets. A line
// of 20 bytes is two words and four single bytes. memcpy lets a word start at any address.
bool isAscii(std::string_view line) {
  std::size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < line.size(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0x80) != 0) return false;
  return true;
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Reads exactly `count` digits from `at`. `ok` is only ever cleared, so several calls can share it
// and be checked once; a text that is too short clears it before any character is read.
int digits(std::string_view s, std::size_t at, std::size_t count, bool& ok) {
  int value = 0;
  if (at + count > s.size()) {
    ok = false;
    return 0;
  }
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// The month must already be 1 to 12, as it indexes the table. 1900 has 28 days in February, 2000
// has 29.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The times a record may tell of: from 1970 to the end of 9999, so that no
// time bucket starts before 1970 or after a four-digit year.
constexpr std::int64_t kLatestMs = civil::daysFromCivil(10000, 1, 1) * 86400000 - 1;

// Counts above this are no load's: 65536 blocks of 100 tries are 6.5 million.
constexpr std::int64_t kMostCount = std::int64_t{1} << 32;

// A field that may be null or absent: its text, or none.
void textOrNone(std::string& out, Seen seen, const std::string& text) {
  if (seen == Seen::Text)
    out = text;
  else
    out.clear();
}

}  // namespace

// Takes a date alone, or with hours and minutes, then optionally seconds, a fraction, and Z or an
// offset. Without either the time is read as UTC. `ms` is set only when true is returned.
bool parseIsoTime(std::string_view text, std::int64_t& ms, bool* dateOnly) {
  const std::string_view s = text;
  bool ok = true;
  const int year = digits(s, 0, 4, ok);
  // The length is checked before the dashes, so that s[4] and s[7] are within the text.
  if (!ok || s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  const int month = digits(s, 5, 2, ok);
  const int day = digits(s, 8, 2, ok);
  if (!ok || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
  std::int64_t total =
      civil::daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
      86400000;
  if (dateOnly != nullptr) *dateOnly = s.size() == 10;
  if (s.size() == 10) {
    ms = total;
    return true;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  const int hour = digits(s, 11, 2, ok);
  if (!ok || s.size() < 16 || s[13] != ':') return false;
  const int minute = digits(s, 14, 2, ok);
  if (!ok || hour > 23 || minute > 59) return false;
  total += (hour * 60LL + minute) * 60000;
  std::size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    const int second = digits(s, at + 1, 2, ok);
    // 60 is let through for a leap second and runs over into the next minute: 23:59:60 is the
    // following midnight.
    if (!ok || second > 60) return false;
    total += second * 1000LL;
    at += 3;
    if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
      ++at;
      int scale = 100;
      const std::size_t first = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        // Digits past the third add nothing, as the scale has come down to 0: ".1234" adds 100,
        // 20, 3 and 0, so 123 ms.
        total += static_cast<std::int64_t>(s[at] - '0') * scale;
        scale /= 10;
        ++at;
      }
      if (at == first) return false;
    }
  }
  if (at == s.size()) {
    ms = total;
    return true;
  }
  if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    ms = total;
    return true;
  }
  if (s[at] != '+' && s[at] != '-') return false;
  const int sign = s[at] == '-' ? -1 : 1;
  const int offHour = digits(s, at + 1, 2, ok);
  std::size_t minuteAt = at + 3;
  // The colon in the offset may be left out, the minutes may not: +05:30 and +0530 are the same,
  // +05 is refused.
  if (minuteAt < s.size() && s[minuteAt] == ':') ++minuteAt;
  const int offMinute = digits(s, minuteAt, 2, ok);
  if (!ok || minuteAt + 2 != s.size() || offHour > 23 || offMinute > 59) return false;
  // An offset ahead of UTC is taken away: 12:00+02:00 is 10:00 UTC, 12:00-05:00 is 17:00.
  ms = total - sign * (offHour * 60LL + offMinute) * 60000;
  return true;
}

std::string isoSeconds(std::int64_t ms) { return civil::utcText(ms, civil::TimeDigits::Seconds); }

// The checks go from the line to the JSON, the schema and the single fields, and the first that
// fails gives the reason. The record is written only after the last of them, so a refused line
// leaves it as it was.
LineOutcome readRecordLine(std::string_view line, Record& record) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (isBlank(line)) return {LineKind::Blank, {}};
  if (line.size() > kMaxLineBytes) return {LineKind::TooLong, "longer than 65536 bytes"};

  // rapidjson's SAX reader: nlohmann's took five times as long a line, and
  // the reading is most of the report's time. Iterative, so that no nesting
  // can run the stack out.
  static thread_local RecordSax sax;
  sax.reset();
  rapidjson::MemoryStream stream(line.data(), line.size());
  static thread_local rapidjson::Reader reader;
  // Stopping when done leaves whatever follows the first value to the check below, which can then
  // tell a glued record from stray text.
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  // rapidjson checks UTF-8 a character at a time, most of the reading's
  // time: a line of ASCII alone, as records mostly are, needs no check.
  const rapidjson::ParseResult parsed =
      isAscii(line) ? reader.Parse<kFlags>(stream, sax)
                    : reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, sax);
  if (parsed.IsError()) {
    // Asked first, because the handler's own stop is an error to rapidjson as well.
    if (sax.notObject) return {LineKind::NotObject, "JSON, but not an object"};
    // An error at the very end of a line that began with a brace means that it was cut off: {"a":1
    // fails at offset 6, its length.
    if (parsed.Offset() >= line.size() && line[line.find_first_not_of(" \t")] == '{')
      return {LineKind::Truncated, "truncated record"};
    return {LineKind::NotJson, "not JSON (byte " + std::to_string(parsed.Offset() + 1) + ")"};
  }
  const std::size_t rest = line.find_first_not_of(" \t", stream.Tell());
  if (rest != std::string_view::npos) {
    if (line[rest] == '{') return {LineKind::Glued, "a record with another glued to it"};
    return {LineKind::Trailing, "text after the record"};
  }

  using F = RecordSax;
  auto field = [&](F::Field f) { return std::string(kFieldNames[f]); };
  if (sax.seen[F::kSchema] == Seen::Absent)
    return {LineKind::NotLoadRecord, "no " + field(F::kSchema)};
  if (sax.seen[F::kSchema] != Seen::Number)
    return {LineKind::NotLoadRecord, field(F::kSchema) + " is not a number"};
  // Settled before the other fields, so that a record of another schema is reported as such and
  // not as lacking something.
  if (sax.number[F::kSchema] != kKnownSchema)
    return {LineKind::OtherSchema, field(F::kSchema) + " " +
                                       std::to_string(sax.number[F::kSchema]) +
                                       ", which this reader does not know"};

  for (const F::Field f : {F::kHost, F::kStart, F::kEnd, F::kPort, F::kResult}) {
    if (sax.seen[f] == Seen::Absent) return {LineKind::NotLoadRecord, "no " + field(f)};
    if (sax.seen[f] != Seen::Text) return {LineKind::NotLoadRecord, field(f) + " is not text"};
  }
  // A negative number is no count, and neither is 2.0, which arrives as a Double.
  for (const F::Field f : {F::kRequests, F::kRetries}) {
    if (sax.seen[f] == Seen::Absent) return {LineKind::NotLoadRecord, "no " + field(f)};
    if (sax.seen[f] != Seen::Number || sax.number[f] < 0)
      return {LineKind::NotLoadRecord, field(f) + " is not a count"};
    if (sax.number[f] > kMostCount)
      return {LineKind::NotLoadRecord, field(f) + " is more than a load can send"};
  }
  // These may be absent or null, but a value of another kind refuses the whole line rather than
  // being dropped.
  for (const F::Field f : {F::kSha, F::kAckText, F::kReason, F::kProduct}) {
    if (sax.seen[f] != Seen::Absent && sax.seen[f] != Seen::Null && sax.seen[f] != Seen::Text)
      return {LineKind::NotLoadRecord, field(f) + " is not text"};
  }
  const Seen slot = sax.seen[F::kSlot];
  if (slot != Seen::Absent && slot != Seen::Null && slot != Seen::Text && slot != Seen::Number)
    return {LineKind::NotLoadRecord, field(F::kSlot) + " is neither text nor a number"};
  if (sax.seen[F::kTags] == Seen::Other)
    return {LineKind::NotLoadRecord, field(F::kTags) + " is not an object"};

  std::int64_t start = 0;
  std::int64_t end = 0;
  if (!parseIsoTime(sax.text[F::kStart], start))
    return {LineKind::NotLoadRecord, field(F::kStart) + " is not a time"};
  if (!parseIsoTime(sax.text[F::kEnd], end))
    return {LineKind::NotLoadRecord, field(F::kEnd) + " is not a time"};
  if (end < start) return {LineKind::NotLoadRecord, "ends before it starts"};
  // One bound for each time is enough, as the end is already known not to come before the start.
  if (start < 0 || end > kLatestMs)
    return {LineKind::NotLoadRecord, "a time before 1970 or after 9999"};

  record.host = sax.text[F::kHost];
  record.port = sax.text[F::kPort];
  if (slot == Seen::Text)
    record.slot = sax.text[F::kSlot];
  else if (slot == Seen::Number)
    record.slot = std::to_string(sax.number[F::kSlot]);
  else
    record.slot.clear();
  record.startMs = start;
  record.endMs = end;
  // The optional texts are cleared when not given: the caller's record may still hold those of the
  // line before.
  textOrNone(record.imageSha256, sax.seen[F::kSha], sax.text[F::kSha]);
  record.result = sax.text[F::kResult];
  textOrNone(record.ackText, sax.seen[F::kAckText], sax.text[F::kAckText]);
  textOrNone(record.reason, sax.seen[F::kReason], sax.text[F::kReason]);
  record.requestsSent = sax.number[F::kRequests];
  record.retries = sax.number[F::kRetries];
  record.tags = sax.tags;
  textOrNone(record.product, sax.seen[F::kProduct], sax.text[F::kProduct]);
  return {LineKind::Record, {}};
}

// "product" means the record's own field, even if a tag has that name. For other keys the first
// matching tag counts, and a missing one gives the same empty text as an empty value. The result
// refers into the record, so it lasts only while that is unchanged.
const std::string& Record::byValue(const std::string& key) const {
  static const std::string kNone;
  if (key == kProductField) return product;
  for (const auto& [k, v] : tags)
    if (k == key) return v;
  return kNone;
}

}  // namespace yield
