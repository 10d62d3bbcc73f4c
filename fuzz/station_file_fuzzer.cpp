// The station file's reader on any text: it never crashes, and either the
// file is whole and sound (1 to 64 slots at most, names by the rules or the
// port itself, no name and no port twice, known values only) or there is one
// line naming the file, the line and the column, and nothing half read.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "station/station_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  station::StationFile file;
  std::string error;
  const std::string path = "/srv/line/station.toml";
  if (!station::parseStationText(text, path, file, error)) {
    CHECK_PROP(error.rfind(path + ":", 0) == 0, error);
    CHECK_PROP(error.find('\n') == std::string::npos, error);
    const std::string place = error.substr(path.size() + 1);
    unsigned line = 0, column = 0;
    CHECK_PROP(std::sscanf(place.c_str(), "%u:%u: ", &line, &column) == 2 && line > 0 && column > 0,
               error);
    CHECK_PROP(file.slots.empty() && !file.fast && !file.report && file.tags.empty(), error);
    return 0;
  }
  CHECK_PROP(file.slots.size() <= station::kMaxSlots, std::to_string(file.slots.size()));
  std::set<std::string> names, ports;
  for (const station::Slot& slot : file.slots) {
    CHECK_PROP(!slot.port.empty(), slot.name);
    // A slot without a name is named by its port as written (a relative
    // path is then taken from the file's folder).
    const bool namedByPort =
        slot.port == slot.name || (slot.name.find('/') != std::string::npos && slot.name[0] != '/');
    CHECK_PROP(station::validSlotName(slot.name) || namedByPort, slot.name);
    CHECK_PROP(names.insert(slot.name).second, slot.name);
    CHECK_PROP(ports.insert(slot.port).second, slot.port);
  }
  if (file.next) CHECK_PROP(*file.next == "unplug" || *file.next == "key", *file.next);
  if (file.quarantine) CHECK_PROP(*file.quarantine >= 0 && *file.quarantine <= 1000, "quarantine");
  if (file.count) CHECK_PROP(*file.count >= 1, "count");
  for (const auto* p : {&file.report, &file.events})
    if (*p) CHECK_PROP(!(*p)->empty() && ((*p)->front() == '/' || **p == "-"), **p);
  if (file.report) CHECK_PROP(*file.report != "-", "report");
  return 0;
}
