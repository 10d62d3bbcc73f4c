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

void UnitObservers::blockCount(int blocks) {
  for (auto& o : list_) o->blockCount(blocks);
}
void UnitObservers::blockStarted(int block) {
  for (auto& o : list_) o->blockStarted(block);
}
void UnitObservers::trySent(const load::TrySent& sent) {
  for (auto& o : list_) o->trySent(sent);
}
void UnitObservers::replyGathered(const load::ReplyGathered& reply) {
  for (auto& o : list_) o->replyGathered(reply);
}
void UnitObservers::retry() {
  for (auto& o : list_) o->retry();
}
void UnitObservers::transactionEnded(const load::TransactionEnded& ended) {
  for (auto& o : list_) o->transactionEnded(ended);
}
void UnitObservers::blockAccepted(int block) {
  for (auto& o : list_) o->blockAccepted(block);
}
void UnitObservers::imageUnusable(const std::string& why) {
  for (auto& o : list_) o->imageUnusable(why);
}
void UnitObservers::transferEnded(int status) {
  for (auto& o : list_) o->transferEnded(status);
}
void UnitObservers::started(const std::string& device) {
  for (auto& o : list_) o->started(device);
}
void UnitObservers::systemConsole(const std::string& device) {
  for (auto& o : list_) o->systemConsole(device);
}
void UnitObservers::finished(const load::PortResult& result) {
  for (auto& o : list_) o->finished(result);
}

}  // namespace ui
