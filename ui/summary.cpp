/*
 * Turns the results of a run over several ports into text: a line for one port, and a totals line
 * that closes the run. Wording is chosen by the kind that protocol::kindOf gives for an outcome,
 * not by the outcome itself. summaryLine takes its reason from summaryDetail, and totalsLine
 * counts the kinds and hands the counts to failureKinds for the bracketed part. The functions keep
 * no state and print nothing; the caller gets strings without a newline.
 */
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

std::string summaryDetail(const load::PortResult& r) {
  switch (protocol::kindOf(r.outcome)) {
    case protocol::Kind::Refused:
      return protocol::ackText(r.ack);
    case protocol::Kind::TransferFailed:
      return protocol::failureWords(r.outcome);
    case protocol::Kind::PortError:
      return r.failure.empty() ? "port cannot be opened" : "port cannot be opened: " + r.failure;
    default:
      return {};
  }
}

std::string summaryLine(const load::PortResult& r) {
  const std::string& port = r.given;
  // A negative stoppedBlock means that no block is to be named, and the phrase vanishes; block 0
  // is still named.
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
    // Leaves the switch for the shared return below, which gives for example "COM4: failed at
    // block 12: " and the failure's words.
    case protocol::Kind::TransferFailed:
      break;
  }
  return port + ": failed" + at + ": " + summaryDetail(r);
}

std::string totalsLine(const std::vector<load::PortResult>& all) {
  using protocol::Kind;
  // Indexed by the numeric value of protocol::Kind, so a seventh kind needs a larger array here
  // and in failureKinds.
  int counts[6] = {};
  for (const load::PortResult& r : all) ++counts[static_cast<int>(protocol::kindOf(r.outcome))];
  const int loaded = counts[static_cast<int>(Kind::Loaded)];
  std::string line = plural(static_cast<int>(all.size()), "port", "ports") + ": " +
                     std::to_string(loaded) + " loaded, " +
                     std::to_string(static_cast<int>(all.size()) - loaded) + " failed";
  return line + failureKinds(counts);
}

std::string failureKinds(const int (&counts)[6]) {
  using protocol::Kind;
  // This order, not the enum's, is the order in the text. Loaded is absent because it is no
  // failure.
  const std::pair<Kind, const char*> kinds[] = {{Kind::Refused, "refused"},
                                                {Kind::TransferFailed, "transfer failed"},
                                                {Kind::PortError, "port error"},
                                                {Kind::Interrupted, "interrupted"},
                                                {Kind::ImageProblem, "image problem"}};
  std::string parts;
  for (const auto& [kind, name] : kinds) {
    const int n = counts[static_cast<int>(kind)];
    if (n == 0) continue;
    parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  }
  return parts.empty() ? std::string() : " (" + parts + ")";
}

}  // namespace ui
