// The line form of a station: one whole line per thing that happens, the
// slot's name in front; and --trace of each unit. The events file listens
// beside it (record/events_log.h).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "load/events.h"
#include "load/station_listener.h"
#include "ui/output.h"

namespace ui {

class StationConsole final : public load::StationListener {
 public:
  // `lines`: the line form (else the board shows the station); `keysOnBoard`:
  // the operator's keys are read on the board, not lines on standard input;
  // `trace`: each unit's frames and replies (UnitTrace).
  StationConsole(Output& output, std::vector<std::string> names, bool lines, bool keysOnBoard,
                 bool trace = false)
      : output_(output),
        names_(std::move(names)),
        lines_(lines),
        keysOnBoard_(keysOnBoard),
        trace_(trace) {}

  void present(std::size_t slot) override;
  void removed(std::size_t slot, long long unit) override;
  void started(std::size_t slot, long long unit) override;
  void ended(std::size_t slot, long long unit, const load::PortResult& result) override;
  void quarantined(std::size_t slot, int failedInRow) override;
  void cleared(std::size_t slot) override;
  void awaitingOperator(std::size_t slot) override;
  void scanned(std::size_t slot, const std::string& serial, const std::string& replaced) override;
  void stopping() override;
  void systemConsole(std::size_t slot, const std::string& device) override;
  void diagnostic(std::size_t slot, const std::string& text) override;
  std::unique_ptr<load::PortObserver> unitObserver(std::size_t slot, long long unit) override;
  // On the board, a line for standard error is held back until it is done:
  // no line may cut through it.
  void hold(const std::string& line);
  std::vector<std::string> held();

 private:
  void line(std::size_t slot, const std::string& text);

  Output& output_;
  std::vector<std::string> names_;
  bool lines_;
  bool keysOnBoard_;
  bool trace_;
  std::mutex heldMutex_;
  std::vector<std::string> held_;
};

// --trace in a station: every frame and reply of a unit on standard error,
// the slot's name in front.
class UnitTrace final : public load::PortObserver {
 public:
  UnitTrace(Output& output, const std::string& name) : output_(output), prefix_(name + ": ") {}
  void trySent(const load::TrySent& sent) override;
  void replyGathered(const load::ReplyGathered& reply) override;

 private:
  Output& output_;
  std::string prefix_;
};

}  // namespace ui
