/*
 * Turns a Summary into one indented JSON document and hands it to a caller's write function in
 * pieces. renderJsonTo first builds a small document with everything except the host, slot and
 * drift rows, whose arrays stay empty but hold their place in the key order. It then serialises
 * that document key by key and fills in those three arrays one row at a time. Small helpers fix
 * units and rounding, with null standing for a negative number, and every piece passes through
 * escapeC1 last. renderJson collects the pieces into one string.
 */
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "yield_report/render.h"

namespace yield {

namespace {

using json = nlohmann::ordered_json;

// A negative time means there is no figure and becomes null; 1500 ms becomes 1.5.
json seconds(std::int64_t ms) {
  return ms < 0 ? json(nullptr) : json(static_cast<double>(ms) / 1000.0);
}

// scale is a power of ten that sets the decimals kept: with 1e4, 2.718281 becomes 2.7183. A
// negative value becomes null, so this suits only figures that are never negative themselves.
json rounded(double value, double scale) {
  return value < 0 ? json(nullptr) : json(std::round(value * scale) / scale);
}

json rowJson(const Row& r) {
  json j = json::object();
  // An empty host or slot leaves its key out instead of writing an empty string, so a reader can't
  // count on both keys being there.
  if (!r.host.empty()) j["host"] = r.host;
  if (!r.slot.empty()) j["slot"] = r.slot;
  j["units"] = r.units;
  j["loaded"] = r.loaded;
  j["failed"] = r.failed;
  j["interrupted"] = r.interrupted;
  j["held"] = r.held;
  j["first_time"] = r.firstTime;
  j["yield"] = rounded(r.yield, 1e6);
  j["first_time_yield"] = rounded(r.firstTimeYield, 1e6);
  j["load_time_s"] = {{"p5", seconds(r.p5)},
                      {"p25", seconds(r.p25)},
                      {"median", seconds(r.median)},
                      {"p75", seconds(r.p75)},
                      {"p95", seconds(r.p95)}};
  j["retries"] = r.retries;
  j["blocks"] = r.blocks;
  j["retries_per_100_blocks"] = rounded(r.retriesPer100, 1e4);
  return j;
}

// The name carries the unit, so it has to change together with figureValue. The switch has no
// default, which lets a compiler warn when a rule is added and not named here.
const char* figureName(DriftRow::Rule rule) {
  switch (rule) {
    case DriftRow::Rule::Yield:
      return "yield";
    case DriftRow::Rule::LoadTime:
      return "load_time_s";
    case DriftRow::Rule::Retries:
      break;
  }
  return "retries_per_100_blocks";
}

json figureValue(DriftRow::Rule rule, double value) {
  if (rule == DriftRow::Rule::Yield) return rounded(value, 1e6);
  // The figure comes in milliseconds and goes out in seconds: 12345.6 becomes 12.346.
  if (rule == DriftRow::Rule::LoadTime) return rounded(value / 1000.0, 1e3);
  return rounded(value, 1e4);
}

json lookJson(const DriftRow& d) {
  // lineFigure depends on the rule: for Yield it is the yield of the rest of the line, otherwise
  // the line's median. So a yield row has a null line_median and carries the two extra keys
  // instead.
  const bool yield = d.rule == DriftRow::Rule::Yield;
  json row = {{"host", d.host},
              {"slot", d.slot},
              {"figure", figureName(d.rule)},
              {"value", figureValue(d.rule, d.figure)},
              {"line_median", yield ? json(nullptr) : figureValue(d.rule, d.lineFigure)},
              {"units", d.units}};
  if (yield) {
    row["loaded"] = d.loaded;
    row["rest_of_line_yield"] = rounded(d.lineFigure, 1e6);
  }
  row["reason"] = driftText(d);
  return row;
}

// As nlohmann's dump with an indent of 2, for a value that stands `level`
// spaces in.
std::string dump(const json& value, int level) {
  // With replace, bytes that are not valid UTF-8 come out as U+FFFD; the default handler would
  // throw in the middle of a report.
  std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
  if (level == 0) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    out += c;
    // JSON writes a line feed inside a string as an escape, so each one met here is layout, and
    // indenting after it can't change a value.
    if (c == '\n') out.append(static_cast<std::size_t>(level), ' ');
  }
  return out;
}

// nlohmann escapes C0 controls but writes DEL and the C1 ones (U+0080..U+009F,
// a terminal's CSI among them) as they are: escaped here, the same value.
// Each piece is whole JSON text, so no character is cut between two.
std::string escapeC1(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto next = i + 1 < raw.size() ? static_cast<unsigned char>(raw[i + 1]) : 0;
    if (static_cast<unsigned char>(raw[i]) == 0xC2 && (next & 0xE0) == 0x80) {
      out += format("\\u%04x", next);
      ++i;
    } else if (raw[i] == '\x7f') {
      out += "\\u007f";
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace

bool renderJsonTo(const Summary& s, const std::string& version,
                  const std::function<bool(std::string_view)>& write) {
  json j = json::object();
  j["schema"] = 1;
  j["tool"] = "baseloader-report";
  j["version"] = version;
  j["files"] = s.files;
  const Filters& f = s.filters;
  json filters = json::object();
  filters["since"] = f.hasSince ? json(isoSeconds(f.sinceMs)) : json(nullptr);
  filters["until"] = f.hasUntil ? json(isoSeconds(f.untilMs)) : json(nullptr);
  filters["host"] = f.hosts;
  filters["port"] = f.ports;
  filters["slot"] = f.slots;
  filters["image"] = f.images;
  json tags = json::array();
  for (const auto& [k, v] : f.tags) tags.push_back(std::string(k).append("=").append(v));
  filters["tag"] = tags;
  filters["by"] = f.by;
  j["filters"] = filters;
  j["lines"] = {{"read", s.lines.read},
                {"used", s.lines.used},
                {"outside_filters", s.lines.filtered},
                {"left_out", s.lines.leftOut}};
  // Without units there is no first start or last end, so both are written as null and the time
  // fields are not used.
  const bool any = s.totals.units > 0;
  j["first_start"] = any ? json(isoSeconds(s.firstStartMs)) : json(nullptr);
  j["last_end"] = any ? json(isoSeconds(s.lastEndMs)) : json(nullptr);
  json totals = rowJson(s.totals);
  totals["busy_hours"] = rounded(s.busyHours, 1e4);
  totals["units_per_hour"] = rounded(s.unitsPerHour, 1e2);
  j["totals"] = totals;
  // The long arrays are written a row at a time (below): as one document
  // they took several times the figures' own memory.
  j["hosts"] = json::array();
  j["slots"] = json::array();
  j["failures"] = json::array();
  for (const FailureRow& fr : s.failures)
    j["failures"].push_back({{"result", fr.result},
                             {"reason", fr.reason.empty() ? json(nullptr) : json(fr.reason)},
                             {"units", fr.count},
                             {"share", rounded(fr.share, 1e6)},
                             {"cumulative_share", rounded(fr.cumulative, 1e6)}});
  j["images"] = json::array();
  for (const ImageRow& i : s.images)
    j["images"].push_back({{"sha256", i.sha256.empty() ? json(nullptr) : json(i.sha256)},
                           {"first_use", isoSeconds(i.firstMs)},
                           {"last_use", isoSeconds(i.lastMs)},
                           {"units", i.units}});
  j["units_over_time"] = json::array();
  for (const HourRow& h : s.hourly)
    j["units_over_time"].push_back({{"start", isoSeconds(h.startMs)},
                                    {"hours", h.hours},
                                    {"units", h.units},
                                    {"loaded", h.loaded},
                                    {"failed", h.failed},
                                    {"yield", rounded(h.yield, 1e6)}});
  j["by"] = json::array();
  for (const ByTable& table : s.by) {
    json values = json::array();
    for (const Row& r : table.rows) {
      json row = rowJson(r);
      // In these tables the slot field carries the value grouped by, so it goes out as "value"
      // instead, null when empty. Updating a fresh object with the row keeps "value" as the first
      // key.
      row.erase("slot");
      json out = {{"value", r.slot.empty() ? json(nullptr) : json(r.slot)}};
      out.update(row);
      values.push_back(std::move(out));
    }
    j["by"].push_back({{"key", table.key}, {"values", std::move(values)}});
  }
  j["line_medians"] = {{"yield", rounded(s.lineMedianYield, 1e6)},
                       {"load_time_s", rounded(s.lineMedianLoadMs / 1000.0, 1e3)},
                       {"retries_per_100_blocks", rounded(s.lineMedianRetries, 1e4)}};
  j["slots_to_look_at"] = json::array();
  // The keys must match those of the empty arrays in j, since the loop below looks them up by j's
  // keys. Each lambda refers to s and builds a row only when asked for it.
  const std::map<std::string, std::pair<std::size_t, std::function<json(std::size_t)>>> rows = {
      {"hosts", {s.hosts.size(), [&](std::size_t i) { return rowJson(s.hosts[i]); }}},
      {"slots", {s.slots.size(), [&](std::size_t i) { return rowJson(s.slots[i]); }}},
      {"slots_to_look_at", {s.drift.size(), [&](std::size_t i) { return lookJson(s.drift[i]); }}}};
  // Written a piece at a time: a whole report of 100,000 slots as one
  // string, and again escaped, took some 150 MB.
  std::string piece = "{";
  bool ok = true;
  auto emit = [&] {
    // After one failed write nothing more is handed on, but piece is still emptied, so memory does
    // not grow while the loop runs to its end.
    ok = ok && write(escapeC1(piece));
    piece.clear();
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    piece += it == j.begin() ? "\n  " : ",\n  ";
    piece += dump(json(it.key()), 0) + ": ";
    const auto long_ = rows.find(it.key());
    // A long array without rows also goes this way and comes out as [].
    if (long_ == rows.end() || long_->second.first == 0) {
      piece += dump(it.value(), 2);
      continue;
    }
    piece += "[";
    for (std::size_t i = 0; i < long_->second.first; ++i) {
      piece += (i == 0 ? "\n    " : ",\n    ") + dump(long_->second.second(i), 4);
      // The size is checked once a row is complete, so a piece can run past 64 KiB but does not
      // end inside a row.
      if (piece.size() > (std::size_t{64} << 10)) emit();
    }
    piece += "\n  ]";
  }
  piece += "\n}\n";
  emit();
  return ok;
}

std::string renderJson(const Summary& s, const std::string& version) {
  std::string out;
  // This writer always returns true, so the result needs no check.
  renderJsonTo(s, version, [&](std::string_view text) {
    out += text;
    return true;
  });
  return out;
}

}  // namespace yield
