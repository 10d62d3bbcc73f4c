/*
 * Runs the station's external gate programs, one before a unit's load and one after it, and turns
 * the way each process ended into a pass or a one-line reason. Both entry points build the
 * program's input and environment from what the caller passes, go through one shared runner, and
 * leave the judgement to verdictOf. The before gate is given the unit as JSON, the after gate the
 * record text and the result. Nothing is kept between calls.
 */
#include "station/gates.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/interrupts.h"
#include "record/fields.h"

namespace station {

namespace {

using nlohmann::json;
using platform::ProcessResult;

json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// %g drops trailing zeros: 30000 gives "30" and 1500 gives "1.5".
std::string seconds(std::uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
  return text;
}

GateVerdict run(platform::Processes& os, const char* which, const std::vector<std::string>& argv,
                std::uint32_t timeoutMs, std::string input,
                std::vector<std::pair<std::string, std::string>> environment,
                const platform::Stop* stop) {
  platform::ProcessRequest request;
  request.argv = argv;
  request.input = std::move(input);
  request.environment = std::move(environment);
  request.timeoutMs = timeoutMs;
  return verdictOf(which, os.runProcess(request, stop), timeoutMs);
}

}  // namespace

std::string gateUnitJson(const GateUnit& unit) {
  namespace f = fields;
  json j = json::object();
  j[f::kSlot] = unit.slot;
  j[f::kUnit] = unit.unit;
  j["unit_serial"] = textOrNull(unit.unitSerial);
  j["product"] = textOrNull(unit.product);
  j[f::kStationRun] = textOrNull(unit.stationRun);
  json tags = json::object();
  for (const auto& [key, value] : unit.tags) tags[key] = value;
  j[f::kTags] = std::move(tags);
  // Without the replace handler, dump throws on a string that is not valid UTF-8. The indent of -1
  // keeps the object on one line, which the line feed ends.
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// An unset text goes in as an empty value here, where the JSON has null.
std::vector<std::pair<std::string, std::string>> gateEnvironment(const GateUnit& unit) {
  return {{"BASELOADER_SLOT", unit.slot},
          {"BASELOADER_UNIT", std::to_string(unit.unit)},
          {"BASELOADER_SERIAL", unit.unitSerial},
          {"BASELOADER_PRODUCT", unit.product},
          {"BASELOADER_STATION_RUN", unit.stationRun}};
}

// Only an exit with code 0 passes. The switch sets a fallback reason, which the first line of the
// program's output then replaces: exit 3 after printing "no label" gives "no label", and after
// printing nothing "before-unit gate exited 3".
GateVerdict verdictOf(const char* which, const ProcessResult& ended, std::uint32_t timeoutMs) {
  GateVerdict verdict;
  const std::string gate = std::string(which) + " gate ";
  if (ended.end == ProcessResult::End::Exited && ended.code == 0) {
    verdict.passed = true;
    return verdict;
  }
  switch (ended.end) {
    case ProcessResult::End::Exited:
      verdict.reason = gate + "exited " + std::to_string(ended.code);
      break;
    case ProcessResult::End::Signalled:
      verdict.reason = gate + "killed by signal " + std::to_string(ended.code);
      break;
    case ProcessResult::End::TimedOut:
      verdict.reason = gate + "timed out after " + seconds(timeoutMs) + " s";
      break;
    case ProcessResult::End::Stopped:
      // Marks the verdict as interrupted; the two run functions put the stop's own value in its
      // place when they have a stop. Returning here keeps partial output from becoming the reason.
      verdict.stopped = SIGINT;
      verdict.reason = gate + "interrupted";
      return verdict;
    case ProcessResult::End::NotStarted:
      // Nothing of the program said it: why it never ran is the reason.
      verdict.reason = gate + "could not start: " + ended.error;
      return verdict;
  }
  // What the program says of the unit comes first.
  std::string first = ended.output.substr(0, ended.output.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  if (first.size() > kGateReasonMax) first.resize(kGateReasonMax);
  // An empty first line leaves the fallback, even if later lines hold text.
  if (!first.empty()) verdict.reason = first;
  return verdict;
}

GateVerdict runBeforeGate(platform::Processes& os, const Gates& gates, const GateUnit& unit,
                          const platform::Stop* stop) {
  // With no program configured the unit passes and no process is started.
  if (gates.before.empty()) return {true, 0, {}};
  GateVerdict verdict = run(os, "before-unit", gates.before, gates.timeoutMs, gateUnitJson(unit),
                            gateEnvironment(unit), stop);
  if (verdict.stopped != 0 && stop != nullptr) verdict.stopped = stop->requested();
  return verdict;
}

GateVerdict runAfterGate(platform::Processes& os, const Gates& gates, const GateUnit& unit,
                         const std::string& record, const std::string& result,
                         const platform::Stop* stop) {
  if (gates.after.empty()) return {true, 0, {}};
  std::vector<std::pair<std::string, std::string>> environment = gateEnvironment(unit);
  environment.emplace_back("BASELOADER_RESULT", result);
  GateVerdict verdict =
      run(os, "after-unit", gates.after, gates.timeoutMs, record, std::move(environment), stop);
  if (verdict.stopped != 0 && stop != nullptr) verdict.stopped = stop->requested();
  return verdict;
}

}  // namespace station
