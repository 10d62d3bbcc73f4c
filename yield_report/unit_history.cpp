/*
 * Collects the loads of one unit from record files and prints them as a short history.
 * runUnitHistory reads each file in chunks, cuts them into lines and hands each line to
 * unitLoadOf, which fills a UnitLoad when the record is the unit's. The loads of all files are
 * then sorted together, so nothing is printed until the last file has been read, and a file that
 * fails ends the run without output.
 */
#include "yield_report/unit_history.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "record/fields.h"
#include "yield_report/input.h"

namespace yield {

namespace {

// A missing key and a null both give an empty text. A string comes without its quotes, any other
// value as its JSON text, so 7 gives "7".
std::string textOf(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

bool unitLoadOf(const std::string& line, const std::string& serial, UnitLoad& load) {
  // Most lines are other units': only a line that holds the serial is parsed.
  if (line.find(serial) == std::string::npos) return false;
  // With exceptions off, a malformed line gives a discarded value, which is no object and so
  // returns false below.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  const auto found = j.find("unit_serial");
  // The text search also hits other fields and longer serials: "SN12" is found in a record of
  // "SN123", and only this comparison drops it.
  if (found == j.end() || !found->is_string() || found->get<std::string>() != serial) return false;
  namespace f = fields;
  load.start = textOf(j, f::kStart);
  load.end = textOf(j, f::kEnd);
  load.host = textOf(j, f::kHost);
  load.stationRun = textOf(j, f::kStationRun);
  load.slot = textOf(j, f::kSlot);
  load.port = textOf(j, f::kPort);
  load.product = textOf(j, "product");
  load.imageSha256 = textOf(j, f::kImageSha256);
  load.result = textOf(j, f::kResult);
  load.reason = textOf(j, f::kReason);
  const auto reload = j.find("reload");
  // Only a JSON true counts; the string "true" or a 1 leaves it false.
  load.reload = reload != j.end() && reload->is_boolean() && reload->get<bool>();
  return true;
}

int runUnitHistory(const std::vector<std::string>& files, const std::string& serial,
                   std::string& out, std::string& error) {
  std::vector<UnitLoad> loads;
  for (const std::string& path : files) {
    LineReader reader;
    std::string why;
    if (!reader.open(path, why)) {
      error = path;
      error.append(": ").append(why);
      return 66;
    }
    std::uint64_t number = 0;
    std::string chunk;
    while (reader.next(chunk, why)) {
      // The end of a chunk also ends a line, so chunks must break between lines or the numbers
      // drift. "a\nb\n" counts as two lines, and blank lines count too.
      for (std::size_t at = 0; at < chunk.size();) {
        std::size_t end = chunk.find('\n', at);
        if (end == std::string::npos) end = chunk.size();
        ++number;
        UnitLoad load;
        if (unitLoadOf(chunk.substr(at, end - at), serial, load)) {
          load.file = path;
          load.line = number;
          loads.push_back(std::move(load));
        }
        at = end + 1;
      }
    }
    // The loop stops at the file's end and on a failed read alike; only a non-empty why tells them
    // apart.
    if (!why.empty()) {
      error = path;
      error.append(": ").append(why);
      return 66;
    }
  }
  // Starts compare as text, so the order is that of time only where they share one format. Equal
  // starts keep file and line order, and an empty start comes first.
  std::stable_sort(loads.begin(), loads.end(),
                   [](const UnitLoad& a, const UnitLoad& b) { return a.start < b.start; });
  auto orNone = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
  out += "Unit " + serial + ": " + std::to_string(loads.size()) +
         (loads.size() == 1 ? " load" : " loads") + " on record\n";
  for (const UnitLoad& l : loads) {
    out += l.start + "  " + l.result + (l.reload ? " (reload)" : "") + "  host " + orNone(l.host) +
           "  station " + orNone(l.stationRun) + "  slot " + orNone(l.slot) + "  product " +
           orNone(l.product) + "  image " + orNone(l.imageSha256) + "  " + l.file + ":" +
           std::to_string(l.line) + "\n";
    if (!l.reason.empty()) out += "    " + l.reason + "\n";
  }
  return loads.empty() ? 1 : 0;
}

}  // namespace yield
