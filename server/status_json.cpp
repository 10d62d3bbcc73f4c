#include "server/status_json.h"

#include <nlohmann/json.hpp>

#include "record/report.h"

namespace server {

const char* stateName(ui::SlotView::State state) {
  using State = ui::SlotView::State;
  switch (state) {
    case State::Waiting:
      return "waiting";
    case State::Loading:
      return "loading";
    case State::Loaded:
      return "loaded";
    case State::Failed:
      return "failed";
    case State::Quarantined:
      return "quarantined";
    case State::PressKey:
      return "press_key";
    case State::ScanSerial:
      return "scan";
    case State::BeforeGate:
      return "before_gate";
    case State::AfterGate:
      return "after_gate";
  }
  return "";
}

const char* slotStateName(const ui::SlotView& slot) {
  return slot.state == ui::SlotView::State::Failed && slot.held ? "held" : stateName(slot.state);
}

namespace {

using json = nlohmann::ordered_json;

json text(const std::string& value) { return value.empty() ? json(nullptr) : json(value); }

// By protocol::Kind's order, as the tally counts them.
constexpr const char* kKindNames[protocol::kKinds] = {
    "loaded",        "refused", "transfer_failed", "port_error", "interrupted",
    "image_problem", "held",    "check_failed"};

json tallyJson(const ui::SlotTally& tally) {
  json t = json::object();
  t["loaded"] = tally.loaded;
  t["failed"] = tally.failed;
  t["held"] = tally.held;
  json kinds = json::object();
  for (int i = 0; i < protocol::kKinds; ++i) kinds[kKindNames[i]] = tally.kinds[i];
  t["by_kind"] = kinds;
  t["loaded_seconds"] = tally.loadedSeconds;
  t["last_unit_ms"] = tally.lastUnitMs < 0 ? json(nullptr) : json(tally.lastUnitMs);
  t["quarantined"] = tally.quarantined;
  return t;
}

}  // namespace

std::string statusJson(const ui::StationView& view, const std::vector<ui::SlotTally>& tallies,
                       const StationInfo& info, const std::string& lastEventId) {
  json j = json::object();
  j["schema"] = kStatusSchema;
  j["station_run"] = text(info.stationRun);
  j["version"] = text(info.version);
  j["start_time"] = info.startTimeMs > 0 ? json(isoUtc(info.startTimeMs)) : json(nullptr);
  j["elapsed_ms"] = view.elapsedMs;
  j["last_event_id"] = text(lastEventId);
  json image = json::object();
  image["name"] = text(info.imageName);
  image["bytes"] = info.imageBytes;
  image["sha256"] = text(info.imageSha256);
  j["image"] = image;
  j["products"] = view.products;
  j["loaded"] = view.loaded;
  j["failed"] = view.failed;
  j["quarantined"] = view.quarantined;
  j["stopping"] = view.stopping;
  json slots = json::array();
  for (std::size_t i = 0; i < view.slots.size(); ++i) {
    const ui::SlotView& s = view.slots[i];
    json slot = json::object();
    slot["name"] = s.name;
    slot["key"] = text(s.key);
    slot["state"] = slotStateName(s);
    slot["unit"] = s.unit > 0 ? json(s.unit) : json(nullptr);
    slot["block"] = s.block;
    slot["blocks"] = s.blocks;
    slot["blocks_accepted"] = s.accepted;
    slot["retries"] = s.retries;
    slot["reason"] = text(s.why);
    slot["unit_serial"] = text(s.serial);
    slot["next_by_key"] = s.byKey;
    slot["loaded"] = s.loaded;
    slot["failed"] = s.failed;
    slot["last_unit_ms"] = s.lastUnitMs < 0 ? json(nullptr) : json(s.lastUnitMs);
    slot["tally"] = i < tallies.size() ? tallyJson(tallies[i]) : json(nullptr);
    slots.push_back(slot);
  }
  j["slots"] = slots;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace server
