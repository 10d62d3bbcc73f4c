// The live board of a several-port run on a terminal: one row per port,
// redrawn in place a few times a second.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ui/line_form.h"

// What the board shows of one port.
struct PortView {
  enum class State { Waiting, Opening, Loading, Loaded, Refused, Failed, Interrupted };
  std::string port;
  State state = State::Waiting;
  std::string detail;  // the refusal's text, or why it failed
  int blocks = 0;      // blocks of the image
  int sent = 0;        // blocks sent so far, the current one included
  int accepted = 0;
  int retries = 0;
  std::uint64_t elapsedMs = 0;
};

// One row, never longer than columns - 1 (a terminal wraps in its last column).
std::string boardRow(const PortView& view, int columns, std::size_t portWidth);

// The escapes that draw the rows, moving up over the rows of the last draw.
std::string boardFrame(const std::vector<PortView>& views, int columns, bool first);

// The board's side of one port's transfer: it records, and never prints.
class BoardConsole final : public LinkConsole {
 public:
  BoardConsole(std::mutex& mutex, PortView& view) : mutex_(mutex), view_(view) {}
  void blockCount(int blocks) override;
  void blockStarted(int block) override;
  void retry() override;
  void writeCode(int status, int tryNumber, bool progress) override;
  void errorCode(int /*status*/) override {}
  void message(const std::string& /*text*/) override {}
  // Held back until the board is done, so no line cuts through it.
  void diagnostic(const std::string& text) override;
  const std::vector<std::string>& held() const { return held_; }

 private:
  std::mutex& mutex_;
  PortView& view_;
  std::vector<std::string> held_;
};
