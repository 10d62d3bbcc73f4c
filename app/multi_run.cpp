#include "app/multi_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ui/board.h"
#include "app/driver.h"
#include "load/image.h"
#include "ui/line_form.h"
#include "load/loader_link.h"
#include "ui/output.h"

namespace {

// The device itself, so two names of one file count as one.
std::string deviceKey(const platform::Platform& os, const PortId& port) {
  const std::string name = deviceName(os, port);
  if (name.empty()) return std::string(1, '#').append(std::to_string(port.number));
  std::error_code ec;
  // Links resolved where they exist; "a/../b" and "./b" are one path even where not.
  const std::filesystem::path real = std::filesystem::weakly_canonical(name, ec);
  return ec ? name : real.string();
}

// The open error without the device's name in front: "in use by another program".
std::string shortReason(const std::string& reason, const std::string& device) {
  std::string r = reason;
  // Windows reasons name the port as COMn, without the device namespace.
  const std::string shown = device.rfind(R"(\\.\)", 0) == 0 ? device.substr(4) : device;
  if (!shown.empty() && r.rfind(shown, 0) == 0) {
    r.erase(0, shown.size());
    if (r.rfind(": ", 0) == 0) r.erase(0, 2);
    if (r.rfind(" is ", 0) == 0) r.erase(0, 4);
    if (!r.empty() && r[0] == ' ') r.erase(0, 1);
  }
  return r;
}

std::string failure(const LoaderLink& link) {
  switch (link.outcome()) {
    case LoaderLink::Outcome::NoValidReply:
      return link.lastTransactionStatus() == SerialPort::kNoLink ? "no answer in 100 tries"
                                                                 : "no valid reply in 100 tries";
    case LoaderLink::Outcome::LineGone:
      return "the line hung up";
    case LoaderLink::Outcome::WrongReplyCode:
      return "unexpected reply code";
    case LoaderLink::Outcome::ShortReply:
      return "reply without an acknowledgement";
    default:
      return "image problem";
  }
}

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One port's whole sequence, on its own thread: the single-port run's steps,
// timing and checks, with the image from memory.
class PortRun {
 public:
  PortRun(platform::Platform& os, const Options& options, std::size_t index, Report& report,
          std::mutex& viewMutex, bool board, std::string unresolved)
      : os_(os),
        options_(options),
        port_(options.ports[index]),
        unresolved_(std::move(unresolved)),
        given_(options.portTexts[index]),
        record_(&report, given_, deviceName(os, port_), options.fast),
        prefixed_(given_),
        boardConsole_(viewMutex, view_),
        console_(board ? static_cast<LinkConsole&>(boardConsole_) : prefixed_),
        viewMutex_(viewMutex) {
    view_.port = given_;
  }

  void run(const std::string& image) {
    const std::uint64_t startMs = os_.nowMs();
    startedAt_ = std::chrono::steady_clock::now();
    record_.image(image);
    setState(PortView::State::Opening, {});
    step(image);
    summary_.seconds = static_cast<double>(os_.nowMs() - startMs) / 1000.0;
  }

  const PortSummary& summary() const { return summary_; }
  const std::string& given() const { return given_; }
  const std::vector<std::string>& held() const { return boardConsole_.held(); }

  // A copy of the board's row, with the time so far.
  PortView view() {
    const std::lock_guard<std::mutex> lock(viewMutex_);
    PortView v = view_;
    const auto until = done_ ? endedAt_ : std::chrono::steady_clock::now();
    if (v.state != PortView::State::Waiting)
      v.elapsedMs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - startedAt_).count());
    return v;
  }

 private:
  void step(const std::string& image) {
    if (!unresolved_.empty()) return portError(unresolved_);
    if (!probePort(os_, port_)) return portError(portErrorReason(os_, port_));
    if (const int signal = os_.interruptRequest(); signal != 0) {
      console_.message("Load interrupted before the first block");
      record_.interrupted(signal, nullptr);
      return end(PortSummary::Kind::Interrupted, 128 + signal, {});
    }
    LoaderLink link(os_, port_, kLoadBaud);
    if (!link.isOpen()) return portError(portErrorReason(os_, port_));
    link.setConsole(console_);
    link.setFastReplies(options_.fast);
    link.setTrace(options_.trace);

    std::uint8_t ack = 0;
    const std::int32_t status = link.loadImage(reinterpret_cast<const std::uint8_t*>(image.data()),
                                               image.size(), ack, "Loading base");
    summary_.blocks = static_cast<int>((image.size() + 63) / 64);
    summary_.retries = link.retries();
    summary_.block = link.currentBlock();
    {
      const std::lock_guard<std::mutex> lock(viewMutex_);
      view_.accepted = link.blocksAccepted();
    }
    if (link.outcome() == LoaderLink::Outcome::Interrupted) {
      const int signal = os_.interruptRequest();
      console_.message("Load interrupted at block " + std::to_string(link.currentBlock()));
      record_.interrupted(signal, &link);
      return end(PortSummary::Kind::Interrupted, 128 + signal, {});
    }
    if (status == 0) console_.message(ackText(ack));
    const std::string reason = reasonFor(link);
    if (!reason.empty()) console_.diagnostic(reason);
    const int code = exitCodeFor(link.outcome());
    record_.finished(link, code, ack, reason);
    switch (link.outcome()) {
      case LoaderLink::Outcome::Accepted:
        return end(PortSummary::Kind::Loaded, code, {});
      case LoaderLink::Outcome::Refused:
        return end(PortSummary::Kind::Refused, code, ackText(ack));
      default:
        return end(PortSummary::Kind::Failed, code, failure(link));
    }
  }

  void portError(const std::string& reason) {
    if (!reason.empty()) console_.diagnostic(reason);
    std::string line =
        unresolved_.empty() ? portErrorMessage(port_) : portErrorMessage(port_, given_);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    console_.message(line);
    record_.portError(reason);
    const std::string why = shortReason(reason, deviceName(os_, port_));
    end(PortSummary::Kind::PortError, kExitPortError,
        why.empty() ? "port cannot be opened" : "port cannot be opened: " + why);
  }

  void end(PortSummary::Kind kind, int code, const std::string& detail) {
    summary_.kind = kind;
    summary_.exitCode = code;
    summary_.detail = detail;
    switch (kind) {
      case PortSummary::Kind::Loaded:
        setState(PortView::State::Loaded, {});
        break;
      case PortSummary::Kind::Refused:
        setState(PortView::State::Refused, detail);
        break;
      case PortSummary::Kind::Interrupted:
        setState(PortView::State::Interrupted, {});
        break;
      default:
        setState(PortView::State::Failed, detail);
        break;
    }
  }

  void setState(PortView::State state, const std::string& detail) {
    const std::lock_guard<std::mutex> lock(viewMutex_);
    view_.state = state;
    view_.detail = detail;
    if (state != PortView::State::Opening && state != PortView::State::Loading) {
      done_ = true;
      endedAt_ = std::chrono::steady_clock::now();
    }
  }

  platform::Platform& os_;
  const Options& options_;
  PortId port_;
  std::string unresolved_;  // why a usb: or auto port names no single port
  std::string given_;
  PortRecorder record_;
  PortView view_;
  PrefixedConsole prefixed_;
  BoardConsole boardConsole_;
  LinkConsole& console_;
  std::mutex& viewMutex_;
  PortSummary summary_;
  bool done_ = false;
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::steady_clock::time_point endedAt_{};
};

bool wantBoard(platform::Platform& os, const Options& options) {
  // Trace lines on the same terminal would cut through the rows.
  if (options.plain || options.trace) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string(term) == "dumb") return false;
  return os.startLiveOutput();
}

}  // namespace

std::vector<std::string> resolvePorts(platform::Platform& os, Options& options) {
  std::vector<std::string> unresolved(options.ports.size());
  std::vector<platform::PortInfo> present;
  bool listed = false;
  for (std::size_t i = 0; i < options.ports.size() && i < options.portSelectors.size(); ++i) {
    if (options.portSelectors[i].kind == PortSelector::Kind::None) continue;
    if (!listed) present = os.listPorts();
    listed = true;
    const PortMatch match = matchPorts(present, options.portSelectors[i], options.portTexts[i]);
    if (match.matches.size() == 1) {
      options.ports[i] = parsePortArgument(match.matches.front().name.c_str());
      if (i == 0) options.port = options.ports[0];
    } else {
      unresolved[i] = match.reason;
    }
  }
  return unresolved;
}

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
    if (!seen.insert(deviceKey(os, options.ports[i])).second) {
      error = "the same port is named twice: " + options.portTexts[i];
      return false;
    }
  }
  return true;
}

bool openReport(platform::Platform& os, const Options& options, Report& report) {
  if (options.reportPath.empty()) return true;
  std::string error;
  if (report.open(os, options.reportPath, error)) return true;
  printError("baseloader: cannot open the report file \"" + options.reportPath + "\": " + error +
             "; nothing was sent.");
  return false;
}

std::string summaryLine(const std::string& port, const PortSummary& s) {
  const std::string at = s.block >= 0 ? " at block " + std::to_string(s.block) : "";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", s.seconds);
  switch (s.kind) {
    case PortSummary::Kind::Loaded:
      return port + ": loaded, " + plural(s.blocks, "block", "blocks") + ", " +
             plural(s.retries, "retry", "retries") + ", " + seconds;
    case PortSummary::Kind::Refused:
      return port + ": refused" + at + ": " + s.detail;
    case PortSummary::Kind::Interrupted:
      return port + ": interrupted" + (s.block >= 0 ? at : " before the first block");
    case PortSummary::Kind::ImageProblem:
      return port + ": not loaded: image problem";
    case PortSummary::Kind::PortError:
      return port + ": " + s.detail;
    case PortSummary::Kind::Failed:
      break;
  }
  return port + ": failed" + at + ": " + s.detail;
}

std::string totalsLine(const std::vector<PortSummary>& all) {
  int counts[6] = {};
  for (const PortSummary& s : all) ++counts[static_cast<int>(s.kind)];
  const int loaded = counts[static_cast<int>(PortSummary::Kind::Loaded)];
  std::string line = plural(static_cast<int>(all.size()), "port", "ports") + ": " +
                     std::to_string(loaded) + " loaded, " +
                     std::to_string(static_cast<int>(all.size()) - loaded) + " failed";
  const std::pair<PortSummary::Kind, const char*> kinds[] = {
      {PortSummary::Kind::Refused, "refused"},
      {PortSummary::Kind::Failed, "transfer failed"},
      {PortSummary::Kind::PortError, "port error"},
      {PortSummary::Kind::Interrupted, "interrupted"},
      {PortSummary::Kind::ImageProblem, "image problem"}};
  std::string parts;
  for (const auto& [kind, name] : kinds) {
    const int n = counts[static_cast<int>(kind)];
    if (n == 0) continue;
    parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + name;
  }
  if (!parts.empty()) line += " (" + parts + ")";
  return line;
}

int runSeveralPorts(platform::Platform& os, const Options& given) {
  Options options = given;
  const std::vector<std::string> unresolved = resolvePorts(os, options);
  std::string error;
  if (!checkPorts(os, options, error, unresolved)) {
    printError("baseloader: " + error);
    std::fputs(usageText(), stderr);
    return kExitUsage;
  }
  Report report;
  if (!openReport(os, options, report)) return kExitCannotCreate;

  os.catchInterrupts();
  const ImageResult image = assembleImage(os);
  if (!image.ok) {
    printError(image.error);
    for (std::size_t i = 0; i < options.ports.size(); ++i)
      PortRecorder(&report, options.portTexts[i], deviceName(os, options.ports[i]), options.fast)
          .imageProblem(image.error);
    return waitForKey(os, kExitImageProblem, "Done... Press any key", options.noWait);
  }
  printLine(std::to_string(image.size) + " bytes");

  const bool board = wantBoard(os, options);
  std::mutex viewMutex;
  std::vector<std::unique_ptr<PortRun>> runs;
  for (std::size_t i = 0; i < options.ports.size(); ++i)
    runs.push_back(
        std::make_unique<PortRun>(os, options, i, report, viewMutex, board, unresolved[i]));

  std::mutex doneMutex;
  std::condition_variable doneChanged;
  std::size_t running = runs.size();
  std::vector<std::thread> threads;
  threads.reserve(runs.size());
  for (auto& run : runs) {
    threads.emplace_back([&, r = run.get()] {
      r->run(image.bytes);
      const std::lock_guard<std::mutex> lock(doneMutex);
      --running;
      doneChanged.notify_all();
    });
  }

  if (board) {
    printText("\x1b[?25l");  // no cursor flicker while the rows are redrawn
    bool first = true;
    for (bool over = false; !over; first = false) {
      {
        std::unique_lock<std::mutex> lock(doneMutex);
        if (!first && running > 0) doneChanged.wait_for(lock, std::chrono::milliseconds(200));
        over = running == 0;
      }
      std::vector<PortView> views;
      views.reserve(runs.size());
      for (auto& run : runs) views.push_back(run->view());
      printText(boardFrame(views, os.outputColumns(), first));
    }
    printText("\x1b[?25h");
    os.endLiveOutput();
  }
  for (std::thread& t : threads) t.join();
  if (board)
    for (const auto& run : runs)
      for (const std::string& line : run->held()) printError(line);

  std::vector<PortSummary> all;
  int code = kExitLoaded;
  for (const auto& run : runs) {
    all.push_back(run->summary());
    printLine(summaryLine(run->given(), run->summary()));
    if (run->summary().kind != PortSummary::Kind::Interrupted)
      code = std::max(code, run->summary().exitCode);
  }
  printLine(totalsLine(all));
  if (const int signal = os.interruptRequest(); signal != 0) return 128 + signal;
  return waitForKey(os, code, "Done... Press any key", options.noWait);
}
