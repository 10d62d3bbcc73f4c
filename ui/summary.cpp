#include "ui/summary.h"

#include <cstdio>

#include "protocol/outcome.h"

namespace ui {

namespace {

// Only 1 takes the singular, so a clean load reads "0 retries".
std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::size_t loadTimeBucket(double seconds) {
  std::size_t i = 0;
  while (i < std::size(kLoadSecondsBounds) && seconds > kLoadSecondsBounds[i]) ++i;
  return i;
}

std::string summaryDetail(const load::PortResult& r) {
  switch (protocol::kindOf(r.outcome)) {
    case protocol::Kind::Refused:
      return protocol::ackText(r.ack);
    case protocol::Kind::TransferFailed:
      return protocol::failureWords(r.outcome);
    case protocol::Kind::PortError:
      return r.failure.empty() ? "port cannot be opened" : "port cannot be opened: " + r.failure;
    case protocol::Kind::Held:
    case protocol::Kind::CheckFailed:
      return r.reason;
    default:
      return {};
  }
}

std::string unitWhy(const load::PortResult& r) {
  if (protocol::kindOf(r.outcome) == protocol::Kind::Loaded) return {};
  const std::string detail = summaryDetail(r);
  return detail.empty() ? protocol::recordResult(r.outcome) : detail;
}

std::string summaryLine(const load::PortResult& r) {
  const std::string& port = r.given;
  const std::string at = r.stoppedBlock >= 0 ? " at block " + std::to_string(r.stoppedBlock) : "";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", r.seconds());
  switch (protocol::kindOf(r.outcome)) {
    case protocol::Kind::Loaded:
      return port + ": loaded, " + plural(r.blocks, "block", "blocks") + ", " +
             plural(r.retries, "retry", "retries") + ", " + seconds;
    case protocol::Kind::Refused:
      return port + ": refused" + at + ": " + summaryDetail(r);
    case protocol::Kind::Interrupted:
      return port + ": interrupted" + (r.stoppedBlock >= 0 ? at : " before the first block");
    case protocol::Kind::ImageProblem:
      return port + ": not loaded: image problem";
    case protocol::Kind::PortError:
      return port + ": " + summaryDetail(r);
    case protocol::Kind::Held:
      return port + ": held: " + summaryDetail(r);
    case protocol::Kind::CheckFailed:
      return port + ": check failed: " + summaryDetail(r);
    case protocol::Kind::TransferFailed:
      break;
  }
  return port + ": failed" + at + ": " + summaryDetail(r);
}

std::string totalsLine(const std::vector<load::PortResult>& all) {
  using protocol::Kind;
  int counts[protocol::kKinds] = {};
  for (const load::PortResult& r : all) ++counts[static_cast<int>(protocol::kindOf(r.outcome))];
  const int loaded = counts[static_cast<int>(Kind::Loaded)];
  std::string line = plural(static_cast<int>(all.size()), "port", "ports") + ": " +
                     std::to_string(loaded) + " loaded, " +
                     std::to_string(static_cast<int>(all.size()) - loaded) + " failed";
  return line + failureKinds(counts);
}

std::string failureKinds(const int (&counts)[protocol::kKinds]) {
  using protocol::Kind;
  const std::pair<Kind, const char*> kinds[] = {{Kind::Refused, "refused"},
                                                {Kind::TransferFailed, "transfer failed"},
                                                {Kind::PortError, "port error"},
                                                {Kind::Interrupted, "interrupted"},
                                                {Kind::ImageProblem, "image problem"},
                                                {Kind::CheckFailed, "check failed"}};
  std::string parts;
  for (const auto& [kind, name] : kinds) {
    const int n = counts[static_cast<int>(kind)];
    if (n == 0) continue;
    parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  }
  return parts.empty() ? std::string() : " (" + parts + ")";
}

namespace {

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace

double yieldPercent(int loaded, int failed) {
  const int ended = loaded + failed;
  return ended > 0 ? 100.0 * loaded / ended : 0.0;
}

double unitsPerHour(int units, std::uint64_t elapsedMs) {
  return elapsedMs > 0 ? units * 3600000.0 / static_cast<double>(elapsedMs) : 0.0;
}

std::string unitsPerHourText(int loaded, int failed, std::uint64_t elapsedMs) {
  if (loaded + failed == 0 || elapsedMs < kRateAfterMs) return "-";
  return oneDecimal(unitsPerHour(loaded, elapsedMs));
}

std::string slotSummaryLine(const std::string& name, const SlotTally& t) {
  std::string line = name + ": " + std::to_string(t.loaded) + " loaded, " +
                     std::to_string(t.failed) + " failed" + failureKinds(t.kinds);
  if (t.held > 0) line += ", " + std::to_string(t.held) + " held";
  if (t.loaded > 0) line += ", mean " + oneDecimal(t.loadedSeconds / t.loaded) + " s";
  if (t.quarantined) line += ", quarantined";
  return line;
}

std::string stationTotalsLine(const std::vector<SlotTally>& tallies, std::uint64_t elapsedMs,
                              const std::string& chainHead) {
  int loaded = 0;
  int failed = 0;
  int quarantined = 0;
  int held = 0;
  for (const SlotTally& t : tallies) {
    held += t.held;
    loaded += t.loaded;
    failed += t.failed;
    if (t.quarantined) ++quarantined;
  }
  // No unit ended: no yield to tell, as on the board.
  const std::string yield =
      loaded + failed > 0 ? oneDecimal(100.0 * loaded / (loaded + failed)) + "%" : "-";
  std::string line = std::to_string(tallies.size()) +
                     (tallies.size() == 1 ? " slot: " : " slots: ") + std::to_string(loaded) +
                     " loaded, " + std::to_string(failed) + " failed, yield " + yield + ", " +
                     unitsPerHourText(loaded, failed, elapsedMs) + " units/h";
  // Said only when there is one, so that a station without stays as it was.
  if (held > 0) line += ", " + std::to_string(held) + " held";
  if (quarantined > 0) line += ", " + std::to_string(quarantined) + " quarantined";
  if (!chainHead.empty()) line += ", record chain head " + chainHead;
  return line;
}

}  // namespace ui
