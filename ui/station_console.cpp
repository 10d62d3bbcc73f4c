#include "ui/station_console.h"

#include "load/port_runner.h"
#include "ui/line_form.h"
#include "ui/summary.h"

namespace ui {

void StationConsole::present(std::size_t slot) { line(slot, "device present"); }

void StationConsole::removed(std::size_t slot, long long /*unit*/) { line(slot, "removed"); }

void StationConsole::started(std::size_t slot, long long unit) {
  line(slot, "loading unit " + std::to_string(unit));
}

void StationConsole::ended(std::size_t slot, long long /*unit*/, const load::PortResult& result) {
  load::PortResult shown = result;
  shown.given = names_[slot];
  if (lines_) output_.line(summaryLine(shown));
}

void StationConsole::quarantined(std::size_t slot, int failedInRow) {
  line(slot, "quarantined after " + std::to_string(failedInRow) + " failed units");
}

void StationConsole::cleared(std::size_t slot) { line(slot, "cleared"); }

void StationConsole::awaitingOperator(std::size_t slot) {
  if (keysOnBoard_) return;
  line(slot, "waiting for the next unit: " + names_[slot] + " on standard input");
}

void StationConsole::scanned(std::size_t slot, const std::string& serial,
                             const std::string& replaced) {
  line(slot, "serial " + serial + (replaced.empty() ? "" : " replaces " + replaced));
}

void StationConsole::stopping() {
  if (lines_) output_.line("Stopping: no new load starts; the loads in progress end.");
}

void StationConsole::systemConsole(std::size_t slot, const std::string& device) {
  diagnostic(slot, systemConsoleWarning(device));
}

void StationConsole::diagnostic(std::size_t slot, const std::string& text) {
  if (lines_)
    output_.errorLine(names_[slot] + ": " + text);
  else
    hold(names_[slot] + ": " + text);
}

std::unique_ptr<load::PortObserver> StationConsole::unitObserver(std::size_t slot,
                                                                 long long /*unit*/) {
  if (!trace_ || slot >= names_.size()) return nullptr;
  return std::make_unique<UnitTrace>(output_, names_[slot]);
}

void StationConsole::hold(const std::string& line) {
  const std::lock_guard<std::mutex> lock(heldMutex_);
  held_.push_back(line);
}

std::vector<std::string> StationConsole::held() {
  const std::lock_guard<std::mutex> lock(heldMutex_);
  return held_;
}

void StationConsole::line(std::size_t slot, const std::string& text) {
  if (lines_) output_.line(names_[slot] + ": " + text);
}

void UnitTrace::trySent(const load::TrySent& sent) {
  output_.errorLine(prefix_ + traceLine(sent.ms, ">", sent.frame, sent.size));
}

void UnitTrace::replyGathered(const load::ReplyGathered& reply) {
  output_.errorLine(prefix_ + traceLine(reply.ms, "<", reply.bytes, reply.size));
}

}  // namespace ui
