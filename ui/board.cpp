/*
 * Keeps the state of one port's load as its events arrive, and turns a list of such states into
 * text that redraws itself in place on a terminal. BoardSink's event methods update one PortView
 * under a mutex, and view() hands the drawing side a copy with the elapsed time filled in.
 * boardFrame makes a row of each copy through boardRow and wraps them in cursor escapes. Nothing
 * here prints: frames are returned as strings, and diagnostics pile up in the sink.
 */
#include "ui/board.h"

#include <algorithm>
#include <cstdio>

#include "load/port_runner.h"
#include "protocol/outcome.h"
#include "ui/line_form.h"
#include "ui/summary.h"

namespace ui {

namespace {

const char* stateText(PortView::State state) {
  switch (state) {
    case PortView::State::Waiting:
      return "waiting";
    case PortView::State::Opening:
      return "opening";
    case PortView::State::Loading:
      return "loading";
    case PortView::State::Loaded:
      return "loaded";
    case PortView::State::Refused:
      return "refused";
    case PortView::State::Failed:
      return "failed";
    case PortView::State::Interrupted:
      return "interrupted";
  }
  return "";
}

constexpr int kBarWidth = 20;

}  // namespace

// The division rounds down, so at 20 cells 99 percent fills 19 and only 100 fills the last one.
std::string progressBar(int percent, int width) {
  if (width <= 0) return {};
  std::string bar(static_cast<std::size_t>(width), '.');
  std::fill_n(bar.begin(), std::clamp(percent, 0, 100) * width / 100, '#');
  return bar;
}

// Widths count bytes. "/dev/ttyUSB0" in 8 becomes "...yUSB0"; at 3 or less there is no room for
// the dots and a long name keeps its start instead.
std::string fitName(const std::string& name, std::size_t width) {
  std::string fitted = name;
  if (fitted.size() > width && width > 3) fitted = "..." + fitted.substr(fitted.size() - width + 3);
  if (fitted.size() > width) fitted.resize(width);
  if (fitted.size() < width) fitted.resize(width, ' ');
  return fitted;
}

std::string redrawLines(const std::vector<std::string>& lines, std::size_t drawn) {
  std::string out;
  // Skipped for zero, because terminals take a count of 0 as 1 and would climb a line.
  if (drawn > 0) out += "\x1b[" + std::to_string(drawn) + "A";
  for (const std::string& line : lines) {
    out += '\r';
    out += line;
    // Clearing to the end of the line removes the tail of a longer earlier row.
    out += "\x1b[K\n";
  }
  return out;
}

std::string boardRow(const PortView& v, int columns, std::size_t portWidth) {
  // A loaded port shows 100 whatever its counts; otherwise 3 of 8 blocks gives 37, and an unknown
  // block count gives 0 without dividing.
  const int percent = v.state == PortView::State::Loaded ? 100
                      : v.blocks > 0                     ? v.accepted * 100 / v.blocks
                                                         : 0;
  const std::string bar = progressBar(percent, kBarWidth);
  const std::string port = fitName(v.port, portWidth);
  std::string state = stateText(v.state);
  if (!v.detail.empty()) state += ": " + v.detail;
  // A stopped port names the block its summary line names; one that never
  // came to a block names none.
  char where[64] = "";
  if (v.stoppedAt >= 0) {
    std::snprintf(where, sizeof where, "at block %d  ", v.stoppedAt);
  } else if (v.blocks > 0) {
    std::snprintf(where, sizeof where, "block %d of %d  ", v.sent, v.blocks);
  }
  char figures[192];
  std::snprintf(figures, sizeof figures, " %3d%%  %sretries %d  %5.1f s  ", percent, where,
                v.retries, static_cast<double>(v.elapsedMs) / 1000.0);
  const std::size_t limit = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  // The bar goes first when room is short: the state matters more.
  std::string row = port + figures + state;
  // The 3 is the space and two brackets. At 80 columns the limit is 79, so the 20-cell bar appears
  // while the rest takes 56 or less.
  if (row.size() + bar.size() + 3 <= limit) row = port + " [" + bar + "]" + figures + state;
  if (row.size() > limit) row.resize(limit);
  return row;
}

// Ports share one column as wide as the longest name, up to 24. Later frames climb by the current
// number of views, so that number must not change between frames.
std::string boardFrame(const std::vector<PortView>& views, int columns, bool first) {
  std::size_t width = 0;
  for (const PortView& v : views) width = std::max(width, v.port.size());
  width = std::min<std::size_t>(width, 24);
  std::vector<std::string> rows;
  rows.reserve(views.size());
  for (const PortView& v : views) rows.push_back(boardRow(v, columns, width));
  return redrawLines(rows, first ? 0 : rows.size());
}

BoardSink::BoardSink(platform::Time& clock, std::string port) : clock_(clock) {
  view_.port = std::move(port);
}

// The caller must hold mutex_. Taking the maximum keeps a clock reading that is behind from moving
// the row's time back.
void BoardSink::seen() { lastMs_ = std::max(lastMs_, clock_.nowMs()); }

void BoardSink::started(const std::string& /*device*/) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Both times start together, so the elapsed time begins at zero.
  startMs_ = lastMs_ = clock_.nowMs();
  view_.state = PortView::State::Opening;
}

void BoardSink::blockCount(int blocks) {
  const std::lock_guard<std::mutex> lock(mutex_);
  seen();
  view_.blocks = blocks;
  view_.state = PortView::State::Loading;
}

void BoardSink::blockStarted(int block) {
  const std::lock_guard<std::mutex> lock(mutex_);
  seen();
  // Block numbers count down: of 10 blocks, block 9 makes this 1 and block 0 makes it 10. The
  // count must have come first.
  view_.sent = view_.blocks - block;
}

void BoardSink::retry() {
  const std::lock_guard<std::mutex> lock(mutex_);
  seen();
  ++view_.retries;
}

void BoardSink::transactionEnded(const load::TransactionEnded& ended) {
  const std::lock_guard<std::mutex> lock(mutex_);
  seen();
  // Only status 0 counts as accepted, and the cap keeps the percentage within 100.
  if (ended.status == 0) view_.accepted = std::min(view_.accepted + 1, view_.blocks);
}

void BoardSink::diagnostic(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back(view_.port + ": " + text);
}

void BoardSink::imageUnusable(const std::string& why) { diagnostic(imageUnusableLine(why)); }

void BoardSink::systemConsole(const std::string& device) {
  diagnostic(systemConsoleWarning(device));
}

void BoardSink::finished(const load::PortResult& result) {
  using protocol::Kind;
  // Must stay ahead of the lock: diagnostic() takes the same mutex, which is not recursive.
  if (!result.reason.empty()) diagnostic(result.reason);
  const std::lock_guard<std::mutex> lock(mutex_);
  // The result's own count replaces the one kept from events.
  view_.accepted = result.blocksAccepted;
  view_.detail = summaryDetail(result);
  // A stopped port names the block its summary line names.
  if (protocol::kindOf(result.outcome) != Kind::Loaded) view_.stoppedAt = result.stoppedBlock;
  switch (protocol::kindOf(result.outcome)) {
    case Kind::Loaded:
      view_.state = PortView::State::Loaded;
      break;
    case Kind::Refused:
      view_.state = PortView::State::Refused;
      break;
    case Kind::Interrupted:
      view_.state = PortView::State::Interrupted;
      break;
    default:
      view_.state = PortView::State::Failed;
      break;
  }
  // From here view() uses this end time and no longer reads the clock, so the row's time stands
  // still.
  lastMs_ = result.endMs;
  done_ = true;
}

PortView BoardSink::view() {
  const std::lock_guard<std::mutex> lock(mutex_);
  PortView v = view_;
  // A waiting port has no start time yet, so its elapsed time stays 0.
  if (v.state != PortView::State::Waiting) {
    // On the board's thread the clock may not be the port's (a simulated
    // station's is not); the port's own readings keep it from going back.
    const std::uint64_t now = done_ ? lastMs_ : std::max(lastMs_, clock_.nowMs());
    v.elapsedMs = now - startMs_;
  }
  return v;
}

}  // namespace ui
