// The live board of a several-port run on a terminal: one row per port,
// redrawn in place a few times a second.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "load/events.h"
#include "platform/timing.h"

namespace ui {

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
  int stoppedAt = -1;  // once refused, failed or interrupted: the block the summary names
};

// The pieces of a board, shared by the several-port board and the station's.
// A bar of `width` cells, '#' for the share done.
std::string progressBar(int percent, int width);
// The name in exactly `width` columns: padded, or cut keeping its end, where
// adapters differ.
std::string fitName(const std::string& name, std::size_t width);
// The escapes that draw `lines` in place, moving up over the `drawn` lines
// of the last draw; each line ends cleared and with a line feed.
std::string redrawLines(const std::vector<std::string>& lines, std::size_t drawn);

// One row, never longer than columns - 1 (a terminal wraps in its last column).
std::string boardRow(const PortView& view, int columns, std::size_t portWidth);

// The escapes that draw the rows, moving up over the rows of the last draw.
std::string boardFrame(const std::vector<PortView>& views, int columns, bool first);

// The board's side of one port's run: it records, and never prints. Its
// times are the platform's clock, read on the port's own thread as events
// come, and on the board's thread as it draws.
class BoardSink final : public load::PortObserver {
 public:
  BoardSink(platform::Time& clock, std::string port);
  void started(const std::string& device) override;
  void blockCount(int blocks) override;
  void blockStarted(int block) override;
  void retry() override;
  void transactionEnded(const load::TransactionEnded& ended) override;
  void imageUnusable(const std::string& why) override;
  void systemConsole(const std::string& device) override;
  void finished(const load::PortResult& result) override;

  // A copy of the row, with the time so far.
  PortView view();
  // Lines for standard error, held back until the board is done so that no
  // line cuts through it.
  const std::vector<std::string>& held() const { return held_; }
  // One more such line.
  void diagnostic(const std::string& text);

 private:
  void seen();

  platform::Time& clock_;
  std::mutex mutex_;
  PortView view_;
  std::uint64_t startMs_ = 0;
  std::uint64_t lastMs_ = 0;
  bool done_ = false;
  std::vector<std::string> held_;
};

}  // namespace ui
