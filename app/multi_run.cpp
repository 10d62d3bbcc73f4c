#include "app/multi_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/run_steps.h"
#include "load/image.h"
#include "load/port_runner.h"
#include "ports/kernel_names.h"
#include "ports/key.h"
#include "ui/board.h"
#include "ui/line_form.h"
#include "ui/summary.h"

namespace {

// One port of the run: its sinks, its own cancel token, and its result.
class Slot {
 public:
  // Members are initialised in the order they are declared, not as listed here. request_ must come
  // first because the sinks read its text, and `unresolved` has been moved into it, so only
  // request_.unresolved may be read afterwards. observers_ holds the addresses of this object's
  // own sinks, so a Slot must stay where it was built; runSeveralPorts keeps each behind a
  // unique_ptr.
  Slot(platform::Platform& os, ui::Output& output, const Options& options, std::size_t index,
       Report& report, bool board, std::string unresolved)
      : request_{options.ports[index], options.portTexts[index], std::move(unresolved)},
        // A usb: or auto port that names no single port never tried a device.
        record_(&report, request_.given,
                request_.unresolved.empty() ? load::deviceName(os, request_.port) : std::string(),
                options.fast),
        board_(os, request_.given),
        lines_(output, request_.given, options.trace),
        observers_{board ? static_cast<load::PortObserver*>(&board_) : &lines_, &record_},
        onBoard_(board),
        // Any signal ends every port's load here; each token still cuts the
        // waits of its own line alone.
        cancel_(os) {}

  void run(platform::Platform& os, const std::string& image, std::optional<bool> approved,
           const load::RunOptions& options) {
    record_.image(image, approved);
    result_ = load::runPort(
        os, request_,
        [&image] {
          ImageForLoad shared;
          shared.shared = &image;
          return shared;
        },
        options, observers_, cancel_);
    // Said after the lines of the port's outcome.
    if (const std::string& lost = record_.lostRecord(); !lost.empty()) {
      if (onBoard_)
        board_.diagnostic(lost);
      else
        lines_.diagnostic(lost);
    }
  }

  // Written by run on the slot's thread without a lock, so it is to be read only after that thread
  // has been joined; exitCode is bound by the same rule.
  const load::PortResult& result() const { return result_; }
  // The port's own exit code, or kExitNotRecorded when it loaded but is not on record.
  int exitCode() const { return exitCodeWithRecord(record_, result_.exitCode); }
  ui::BoardSink& board() { return board_; }

 private:
  load::PortRequest request_;
  RecordSink record_;
  ui::BoardSink board_;
  ui::LineForm lines_;
  load::ObserverList observers_;
  bool onBoard_;
  load::CancelToken cancel_;
  load::PortResult result_;
};

bool wantBoard(platform::Platform& os, const Options& options) {
  // Trace lines on the same terminal would cut through the rows.
  if (options.plain || options.trace) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string(term) == "dumb") return false;
  // Asked last because a successful start has to be paired with endLiveOutput, so no refusal may
  // follow it.
  return os.startLiveOutput();
}

int runPorts(platform::Platform& os, ui::QueuedOutput& output, const Options& options,
             const std::vector<std::string>& portTexts, const std::vector<std::string>& unresolved);

// The board's last frame may take so long to reach a terminal that is slow.
constexpr std::uint32_t kLastFrameMs = 500;

}  // namespace

bool checkPorts(const platform::Platform& os, const Options& options, std::string& error,
                const std::vector<std::string>& unresolved) {
  if (options.ports.size() > kMaxPorts) {
    error = "at most " + std::to_string(kMaxPorts) + " ports in one run, not " +
            std::to_string(options.ports.size());
    return false;
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    if (i < unresolved.size() && !unresolved[i].empty()) continue;
    if (!seen.insert(ports::portKey(options.ports[i], os)).second) {
      error = "the same port is named twice: " + options.portTexts[i];
      return false;
    }
  }
  return true;
}

int runSeveralPorts(platform::Platform& os, ui::Output& output, const Options& given) {
  Options options = given;
  const std::vector<std::string> unresolved = resolvePorts(os, options);
  std::string error;
  if (!checkPorts(os, options, error, unresolved)) {
    printUsageError(output, error);
    return kExitUsage;
  }
  // From here on nothing is written on the way: a reader that does not
  // read must not hold a port's load, a signal or the end.
  ui::QueuedOutput queued(output);
  return runPorts(os, queued, options, given.portTexts, unresolved);
}

namespace {

int runPorts(platform::Platform& os, ui::QueuedOutput& output, const Options& options,
             const std::vector<std::string>& portTexts,
             const std::vector<std::string>& unresolved) {
  Report report;
  if (!openReport(os, output, options, report)) return kExitCannotCreate;
  // How each port argument is read, as a single-port run says it.
  for (std::size_t i = 0; i < options.portNotes.size(); ++i)
    if (!options.portNotes[i].empty())
      output.errorLine(options.portTexts[i] + ": " + options.portNotes[i]);
  std::vector<ports::NamedPort> named;
  named.reserve(portTexts.size());
  for (const std::string& text : portTexts) named.push_back({text, text});
  for (const std::string& warning : ports::reusedNameWarnings(os, named)) output.errorLine(warning);

  os.catchInterrupts();
  ImageResult image = assembleImage(os);
  const std::string wrong =
      image.ok ? imageNotApproved(os, image.bytes, options.expectSha256) : std::string();
  if (!wrong.empty()) {
    image.ok = false;
    image.error = wrong;
  }
  if (!image.ok) {
    output.errorLine(image.error);
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
      RecordSink record(
          &report, options.portTexts[i],
          unresolved[i].empty() ? load::deviceName(os, options.ports[i]) : std::string(),
          options.fast);
      if (!wrong.empty()) record.approval(false);
      record.imageProblem(image.error);
      if (!record.lostRecord().empty())
        output.errorLine(options.portTexts[i] + ": " + record.lostRecord());
    }
    return waitForKey(os, output, kExitImageProblem, "Done... Press any key", options.noWait);
  }
  output.line(std::to_string(image.size) + " bytes");

  const bool board = wantBoard(os, options);
  std::vector<std::unique_ptr<Slot>> slots;
  for (std::size_t i = 0; i < options.ports.size(); ++i)
    slots.push_back(std::make_unique<Slot>(os, output, options, i, report, board, unresolved[i]));

  std::mutex doneMutex;
  std::condition_variable doneChanged;
  std::size_t running = slots.size();
  std::vector<std::thread> threads;
  threads.reserve(slots.size());
  const load::RunOptions runOptions{options.fast};
  for (auto& slot : slots) {
    threads.emplace_back([&, s = slot.get()] {
      s->run(os, image.bytes, approvedFlag(options.expectSha256), runOptions);
      const std::lock_guard<std::mutex> lock(doneMutex);
      --running;
      doneChanged.notify_all();
    });
  }

  if (board) {
    output.out("\x1b[?25l");  // no cursor flicker while the rows are redrawn
    bool first = true;
    for (bool over = false; !over; first = false) {
      {
        std::unique_lock<std::mutex> lock(doneMutex);
        if (!first && running > 0) doneChanged.wait_for(lock, std::chrono::milliseconds(200));
        over = running == 0;
      }
      std::vector<ui::PortView> views;
      views.reserve(slots.size());
      for (auto& slot : slots) views.push_back(slot->board().view());
      // A later frame may take the place of one the terminal has not taken
      // yet; the first, which the others redraw, always goes.
      const std::string frame = ui::boardFrame(views, os.outputColumns(), first);
      if (first)
        output.out(frame);
      else
        output.frame(frame);
    }
    output.out("\x1b[?25h");
    // The last frame drawn, as far as the terminal takes it, before its mode goes back.
    output.flush(kLastFrameMs);
    os.endLiveOutput();
  }
  for (std::thread& t : threads) t.join();
  if (board)
    for (const auto& slot : slots)
      for (const std::string& line : slot->board().held()) output.errorLine(line);

  std::vector<load::PortResult> all;
  int code = kExitLoaded;
  bool unrecorded = false;  // a load that is not on record, said only when nothing worse happened
  for (const auto& slot : slots) {
    all.push_back(slot->result());
    output.line(ui::summaryLine(slot->result()));
    if (slot->exitCode() == kExitNotRecorded)
      unrecorded = true;
    else if (slot->result().outcome != protocol::Outcome::Interrupted)
      code = std::max(code, slot->exitCode());
  }
  if (code == kExitLoaded && unrecorded) code = kExitNotRecorded;
  output.line(ui::totalsLine(all));
  if (const int signal = os.interruptRequest(); signal != 0) return 128 + signal;
  return waitForKey(os, output, code, "Done... Press any key", options.noWait);
}

}  // namespace
