// The station file's reader on any text: it never crashes, and either the
// file is whole and sound (1 to 64 slots at most, names by the rules or the
// port itself, no name and no port twice, known values only, every slot's
// product there) or there is one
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
    CHECK_PROP(file.slots.empty() && !file.fast && !file.report && file.tags.empty() &&
                   file.products.empty(),
               error);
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
  if (file.next)
    CHECK_PROP(*file.next == "unplug" || *file.next == "key" || *file.next == "scan", *file.next);
  // Products: named by the slots' rules, once each, their folders made
  // absolute from the file's, their hashes 64 lower-case hex digits; every
  // slot names one that is there, or one of them picks by its pattern.
  std::set<std::string> products;
  bool picked = false;
  for (const station::Product& product : file.products) {
    CHECK_PROP(station::validSlotName(product.name), product.name);
    CHECK_PROP(products.insert(product.name).second, product.name);
    CHECK_PROP(!product.folder.empty() && product.folder.front() == '/', product.folder);
    CHECK_PROP(product.imageSha256.size() == 64 &&
                   product.imageSha256.find_first_not_of("0123456789abcdef") == std::string::npos,
               product.imageSha256);
    picked = picked || !product.serialPattern.empty();
  }
  CHECK_PROP(file.products.size() <= station::kMaxProducts, std::to_string(file.products.size()));
  CHECK_PROP(file.products.empty() || !file.imageSha256, "image_sha256 beside products");
  for (const station::Slot& slot : file.slots) {
    if (!slot.product.empty())
      CHECK_PROP(products.contains(slot.product), slot.product);
    else
      CHECK_PROP(file.products.empty() || picked, slot.name);
  }
  if (file.quarantine) CHECK_PROP(*file.quarantine >= 0 && *file.quarantine <= 1000, "quarantine");
  if (file.count) CHECK_PROP(*file.count >= 1, "count");
  for (const auto* p : {&file.report, &file.events})
    if (*p) CHECK_PROP(!(*p)->empty() && ((*p)->front() == '/' || **p == "-"), **p);
  if (file.report) CHECK_PROP(*file.report != "-", "report");
  return 0;
}
