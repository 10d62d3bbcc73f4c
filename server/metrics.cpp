#include "server/metrics.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>

#include "protocol/outcome.h"
#include "server/status_json.h"

namespace server {

namespace {

// Every state a slot can be in, by the API's names, each a sample of every
// slot: a new state goes here as well as into stateName().
constexpr const char* kStates[] = {"waiting", "loading",     "loaded",    "failed",
                                   "held",    "quarantined", "press_key", "scan"};

// The tally's kinds by the record's result that names each.
constexpr const char* kKindResults[] = {
    protocol::kResultLoaded,    protocol::kResultRefused,     protocol::kResultTransferFailed,
    protocol::kResultPortError, protocol::kResultInterrupted, protocol::kResultImageProblem,
    protocol::kResultHeld,      protocol::kResultCheckFailed};
static_assert(std::size(kKindResults) == std::size(ui::SlotTally{}.kinds));

// The shortest text that reads back as the same double.
std::string number(double value) {
  char text[32];
  char* const end = std::to_chars(text, text + sizeof text, value).ptr;
  return {text, end};
}

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

std::string slotLabel(const std::string& name) { return "slot=\"" + escapeLabelValue(name) + '"'; }

}  // namespace

std::string escapeLabelValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metricsText(const ui::StationView& view, const std::vector<ui::SlotTally>& tallies,
                        double startUnixSeconds, const std::string& version) {
  const std::size_t slots = std::min(view.slots.size(), tallies.size());
  std::vector<std::string> labels;
  labels.reserve(slots);
  for (std::size_t i = 0; i < slots; ++i) labels.push_back(slotLabel(view.slots[i].name));
  std::string out;
  out.reserve(1024 + slots * 2048);

  family(out, "baseloader_units_total", "counter",
         "Units that ended at a slot, by their record's result.");
  for (std::size_t i = 0; i < slots; ++i) {
    for (std::size_t k = 0; k < std::size(kKindResults); ++k) {
      out += "baseloader_units_total{" + labels[i] + ",result=\"" + kKindResults[k] + "\"} " +
             std::to_string(tallies[i].kinds[k]) + '\n';
    }
  }

  family(out, "baseloader_retries_total", "counter", "Block retries of every unit at a slot.");
  for (std::size_t i = 0; i < slots; ++i) {
    out +=
        "baseloader_retries_total{" + labels[i] + "} " + std::to_string(tallies[i].retries) + '\n';
  }

  family(out, "baseloader_load_duration_seconds", "histogram",
         "Load time of the loaded units at a slot.");
  for (std::size_t i = 0; i < slots; ++i) {
    const ui::SlotTally& t = tallies[i];
    long long below = 0;
    for (std::size_t b = 0; b < ui::kLoadTimeBuckets; ++b) {
      below += t.loadedByTime[b];
      const std::string le =
          b < std::size(ui::kLoadSecondsBounds) ? number(ui::kLoadSecondsBounds[b]) : "+Inf";
      out += "baseloader_load_duration_seconds_bucket{" + labels[i] + ",le=\"" + le + "\"} " +
             std::to_string(below) + '\n';
    }
    out +=
        "baseloader_load_duration_seconds_sum{" + labels[i] + "} " + number(t.loadedSeconds) + '\n';
    out +=
        "baseloader_load_duration_seconds_count{" + labels[i] + "} " + std::to_string(below) + '\n';
  }

  family(out, "baseloader_slot_state", "gauge", "1 for the state a slot is in, 0 for the others.");
  for (std::size_t i = 0; i < slots; ++i) {
    const std::string now = slotStateName(view.slots[i]);
    for (const char* state : kStates) {
      out += "baseloader_slot_state{" + labels[i] + ",state=\"" + state + "\"} " +
             (now == state ? "1" : "0") + '\n';
    }
  }

  family(out, "baseloader_slots_quarantined", "gauge", "Slots quarantined now.");
  out += "baseloader_slots_quarantined " + std::to_string(view.quarantined) + '\n';
  family(out, "baseloader_start_time_seconds", "gauge",
         "When the station started, in seconds since the Unix epoch.");
  out += "baseloader_start_time_seconds " + number(startUnixSeconds) + '\n';
  family(out, "baseloader_build_info", "gauge", "The program's version, as a label; always 1.");
  out += "baseloader_build_info{version=\"" + escapeLabelValue(version) + "\"} 1\n";
  return out;
}

std::string stationMetrics(StationSource& station, const StationInfo& info) {
  // The tallies after the view: a unit that ends between the two is counted
  // already, its slot shown a moment late, never the other way round.
  const ui::StationView view = station.view();
  return metricsText(view, station.tallies(), static_cast<double>(info.startTimeMs) / 1000.0,
                     info.version);
}

}  // namespace server
