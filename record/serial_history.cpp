#include "record/serial_history.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "record/fields.h"
#include "record/line_reader.h"

namespace record {

namespace {

std::string textOf(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void readLine(std::string_view line, LoadedSerials& loaded) {
  if (line.empty() || line.front() != '{') return;
  // A damaged line says nothing of a serial; the rest of the file still counts.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || textOf(j, fields::kResult) != fields::result::kLoaded) return;
  const std::string serial = textOf(j, fields::kUnitSerial);
  if (serial.empty()) return;
  loaded[serial] = {textOf(j, fields::kEnd), textOf(j, fields::kHost), textOf(j, fields::kSlot)};
}

}  // namespace

bool readLoadedSerials(const std::string& path, LoadedSerials& loaded, std::string& error) {
  LineReader reader;
  if (!reader.open(path, error)) return false;
  std::string chunk;
  while (reader.next(chunk, error)) {
    std::size_t at = 0;
    while (at < chunk.size()) {
      std::size_t end = chunk.find('\n', at);
      if (end == std::string::npos) end = chunk.size();
      readLine(std::string_view(chunk).substr(at, end - at), loaded);
      at = end + 1;
    }
  }
  return error.empty();
}

}  // namespace record
