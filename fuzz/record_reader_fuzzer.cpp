// The record reader on any bytes as the lines of a record file: every line
// is either a record or left out with a reason, and one is a record exactly
// when a DOM parse of it (nlohmann's, apart from the reader's own SAX
// handler) finds a schema-1 object with every field the report needs. The
// figures of what was read add up, the text fits 80 columns, the JSON form
// parses and the page holds no script.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "yield_report/input.h"
#include "yield_report/render.h"

namespace {

using json = nlohmann::json;

bool isText(const json& j, const char* key) { return j.contains(key) && j[key].is_string(); }
bool textOrNull(const json& j, const char* key) {
  return !j.contains(key) || j[key].is_null() || j[key].is_string();
}
// Numbers are taken as 64-bit signed integers.
bool fits(const json& v) {
  return v.is_number_integer() && (!v.is_number_unsigned() ||
                                   v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
}
bool isCount(const json& j, const char* key) {
  return j.contains(key) && fits(j[key]) && j[key].get<std::int64_t>() >= 0;
}

// What a record must be, read from the DOM.
bool oracleAccepts(const std::string& line) {
  // nlohmann ends its input at a NUL byte; JSON has none outside a string's
  // escapes, so such a line is never a record.
  if (line.find('\0') != std::string::npos) return false;
  const json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (!j.contains("schema") || !j["schema"].is_number_integer() || j["schema"] != 1) return false;
  for (const char* key : {"host", "start", "end", "port", "result"})
    if (!isText(j, key)) return false;
  if (!isCount(j, "requests_sent") || !isCount(j, "retries")) return false;
  for (const char* key : {"image_sha256", "ack_text", "reason"})
    if (!textOrNull(j, key)) return false;
  if (j.contains("slot") && !j["slot"].is_null() && !j["slot"].is_string() && !fits(j["slot"]))
    return false;
  if (j.contains("tags") && !j["tags"].is_null() && !j["tags"].is_object()) return false;
  std::int64_t start = 0;
  std::int64_t end = 0;
  if (!yield::parseIsoTime(j["start"].get<std::string>(), start)) return false;
  if (!yield::parseIsoTime(j["end"].get<std::string>(), end)) return false;
  // The report's time buckets run from 1970 to the end of year 9999.
  std::int64_t latest = 0;
  yield::parseIsoTime("9999-12-31T23:59:59.999Z", latest);
  return end >= start && start >= 0 && end <= latest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<yield::ParsedLine> lines;
  yield::parseChunk(text, lines);

  std::vector<std::string> raw;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    raw.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  CHECK_PROP(lines.size() == raw.size(), std::to_string(lines.size()));

  yield::Tally tally;
  yield::LineCounts counts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const yield::ParsedLine& l = lines[i];
    std::string line = raw[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool record = l.outcome.kind == yield::LineKind::Record;
    if (l.outcome.kind == yield::LineKind::Blank) {
      CHECK_PROP(line.find_first_not_of(" \t\r") == std::string::npos, line);
      continue;
    }
    ++counts.read;
    CHECK_PROP(record == l.outcome.why.empty(), l.outcome.why);
    if (line.size() > yield::kMaxLineBytes) {
      CHECK_PROP(l.outcome.kind == yield::LineKind::TooLong, line.substr(0, 100));
      ++counts.leftOut;
      continue;
    }
    CHECK_PROP(record == oracleAccepts(line), line + " -> " + l.outcome.why);
    if (!record) {
      ++counts.leftOut;
      continue;
    }
    CHECK_PROP(l.record.endMs >= l.record.startMs && l.record.retries >= 0 &&
                   l.record.requestsSent >= 0 && l.record.blocksTried() >= 0,
               line);
    ++counts.used;
    tally.add(l.record);
  }

  const yield::Summary s = yield::summarize(tally, counts, {"fuzz"}, {});
  const yield::Row& t = s.totals;
  CHECK_PROP(t.units == counts.used && t.loaded <= t.units && t.firstTime <= t.loaded, "");
  std::uint64_t slotUnits = 0;
  for (const yield::Row& r : s.slots) {
    slotUnits += r.units;
    CHECK_PROP(r.p5 <= r.p25 && r.p25 <= r.median && r.median <= r.p75 && r.p75 <= r.p95,
               r.host + " " + r.slot);
  }
  CHECK_PROP(slotUnits == t.units, "");
  std::uint64_t failed = 0;
  for (const yield::FailureRow& f : s.failures) failed += f.count;
  CHECK_PROP(failed == t.units - t.loaded, "");
  CHECK_PROP(s.failures.empty() || std::fabs(s.failures.back().cumulative - 1.0) < 1e-9, "");

  std::istringstream textForm(yield::renderText(s));
  for (std::string l; std::getline(textForm, l);) CHECK_PROP(l.size() <= 80, l);
  CHECK_PROP(!json::parse(yield::renderJson(s, "0"), nullptr, false).is_discarded(), "");
  CHECK_PROP(yield::renderHtml(s, "0").find("<script") == std::string::npos, "");
  return 0;
}
