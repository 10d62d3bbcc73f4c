#include "app/watch_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "app/preflight.h"
#include "app/run_steps.h"
#include "app/station_server.h"
#include "load/image.h"
#include "ports/kernel_names.h"
#include "ports/key.h"
#include "ports/resolve.h"
#include "protocol/outcome.h"
#include "protocol/version.h"
#include "record/events_log.h"
#include "record/report.h"
#include "record/serial_history.h"
#include "station/commands.h"
#include "station/slot_ports.h"
#include "station/station_file.h"
#include "station/station_run.h"
#include "ui/line_form.h"
#include "ui/station_console.h"
#include "ui/summary.h"

namespace {

// Two slots on one device are one slot: compared by the one same-port key.
std::string slotPortKey(const platform::Platform& os, const std::string& port) {
  return ports::portKey(port, &os);
}

// A usb: or loc: port is looked up for each unit: the adapter may have a
// new name after every replug.
load::PortRequest requestFor(platform::Platform& os, const std::string& port) {
  const ports::Resolved resolved = ports::resolve(os, port);
  return {resolved.port, port, resolved.unresolved};
}

// startLiveOutput is asked last, after the cheaper reasons for lines, because success means that
// live output has begun and the caller must end it.
bool wantLineForm(platform::Platform& os, const Options& options) {
  // Trace lines, or events on standard output, would cut through the board.
  if (options.plain || options.trace || options.eventsPath == "-") return true;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string(term) == "dumb") return true;
  return !os.startLiveOutput();
}

int runStation(platform::Platform& os, ui::QueuedOutput& output, const Options& options,
               const std::vector<SlotArgument>& slots,
               const std::vector<station::SlotConfig>& named,
               const std::vector<station::Product>& products);

// The images a station assembles at its start: each product's in its
// folder, or without products the working folder's.
std::vector<ImageToBuild> stationImages(const Options& options,
                                        const std::vector<station::Product>& products) {
  if (products.empty()) return {{{}, {}, options.expectSha256}};
  std::vector<ImageToBuild> images;
  images.reserve(products.size());
  for (const station::Product& product : products)
    images.push_back({product.name, product.folder, product.imageSha256});
  return images;
}

// With products, every slot loads one: the one it names, or the one its
// unit's serial picks. False, with the reason, for a slot that has none.
bool checkSlotProducts(const std::vector<SlotArgument>& slots,
                       const std::vector<station::Product>& products, const Options& options,
                       std::string& error) {
  if (products.empty()) return true;
  if (options.expectSha256) {
    error = "--expect-sha256 does not go with a station file's products: each has its image_sha256";
    return false;
  }
  const bool picked = std::ranges::any_of(
      products, [](const station::Product& p) { return !p.serialPattern.empty(); });
  const bool scan = options.next && *options.next == "scan";
  for (const SlotArgument& slot : slots) {
    if (!slot.product.empty()) continue;
    if (!picked) {
      error = "slot " + slot.name + " names no product, and no product has a serial_pattern";
      return false;
    }
    // A product by the unit's serial needs the unit's serial first.
    if (!scan) {
      error = "slot " + slot.name +
              " names no product: its units' product is picked by their scanned serial, which "
              "needs --next scan";
      return false;
    }
  }
  return true;
}

// The board's last frame may take so long to reach a terminal that is slow.
constexpr std::uint32_t kLastFrameMs = 500;

}  // namespace

bool checkSlots(const platform::Platform& os, const std::vector<SlotArgument>& slots,
                std::string& error) {
  if (slots.empty()) {
    error = "--watch needs at least one slot (NAME=PORT or PORT)";
    return false;
  }
  if (slots.size() > station::kMaxSlots) {
    error = "at most " + std::to_string(station::kMaxSlots) + " slots in a station, not " +
            std::to_string(slots.size());
    return false;
  }
  std::set<std::string> names;
  std::set<std::string> keys;
  for (const SlotArgument& slot : slots) {
    PortSelector selector;
    if (!ports::checkSlotPort(slot.port, selector, error)) return false;
    if (!names.insert(slot.name).second) {
      error = "the slot name " + slot.name + " is given twice";
      return false;
    }
    if (!keys.insert(slotPortKey(os, slot.port)).second) {
      error = "two slots name the same port: " + slot.port;
      return false;
    }
  }
  return true;
}

bool parseSlots(const platform::Platform& os, const std::vector<std::string>& texts,
                std::vector<SlotArgument>& slots, std::string& error) {
  slots.clear();
  for (const std::string& text : texts) {
    SlotArgument slot{text, text, {}};
    const std::size_t equals = text.find('=');
    // NAME=PORT; a port that holds '=' further on (a path) is a port alone.
    if (equals != std::string::npos && text.find_first_of("/\\:") > equals) {
      slot.name = text.substr(0, equals);
      slot.port = text.substr(equals + 1);
      if (!station::validSlotName(slot.name)) {
        error = "slot name \"" + slot.name + "\" must be 1 to 32 of A-Z a-z 0-9 _ . -";
        return false;
      }
    }
    if (slot.port.empty()) {
      error = "slot " + slot.name + " names no port";
      return false;
    }
    slots.push_back(slot);
  }
  return checkSlots(os, slots, error);
}

int runWatch(platform::Platform& os, ui::Output& output, const Options& given) {
  Options options = given;
  std::vector<SlotArgument> slots;
  std::vector<station::Product> products;
  std::string error;
  if (!options.stationFile.empty()) {
    station::StationFile file;
    if (!station::readStationFile(options.stationFile, file, error)) {
      output.errorLine(error);
      return kExitUsage;
    }
    for (const station::Slot& slot : file.slots)
      slots.push_back({slot.name.empty() ? slot.port : slot.name, slot.port, slot.product});
    products = file.products;
    if (file.imageSha256 && !options.expectSha256) options.expectSha256 = file.imageSha256;
    if (file.fast && !options.fast) options.fast = *file.fast;
    if (file.report && options.reportPath.empty()) options.reportPath = *file.report;
    if (file.events && !options.eventsPath) options.eventsPath = file.events;
    if (file.next && !options.next) options.next = file.next;
    if (file.serialPattern && !options.serialPattern) options.serialPattern = file.serialPattern;
    if (file.uniqueSerial && !options.uniqueSerial) options.uniqueSerial = *file.uniqueSerial;
    if (file.quarantine && !options.quarantine) options.quarantine = file.quarantine;
    if (file.count && !options.count) options.count = file.count;
    if (file.beforeUnit && !options.beforeUnit) options.beforeUnit = file.beforeUnit;
    if (file.afterUnit && !options.afterUnit) options.afterUnit = file.afterUnit;
    if (file.gateTimeoutMs && !options.gateTimeoutMs) options.gateTimeoutMs = file.gateTimeoutMs;
    if (file.listen && !options.listen) {
      server::ListenAddress listen;
      if (!server::parseListen(*file.listen, listen, error)) {
        output.errorLine(options.stationFile + ": listen: " + error);
        return kExitUsage;
      }
      options.listen = file.listen;
    }
    options.tags = mergeTags(file.tags, options.tags);
  }
  std::vector<SlotArgument> given_slots;
  std::vector<std::string> texts = options.slotTexts;
  if (!texts.empty() && !parseSlots(os, texts, given_slots, error)) {
    printUsageError(output, error);
    return kExitUsage;
  }
  // A slot of the command line takes the place of the file's of that name.
  for (const SlotArgument& slot : given_slots) {
    const auto same = std::find_if(slots.begin(), slots.end(),
                                   [&](const SlotArgument& s) { return s.name == slot.name; });
    if (same != slots.end())
      same->port = slot.port;
    else
      slots.push_back(slot);
  }
  if (!checkSlots(os, slots, error) || !checkSlotProducts(slots, products, options, error)) {
    printUsageError(output, error);
    return kExitUsage;
  }
  // The server's address and token are checked before anything else is done.
  if (server::ServerConfig config; !serverConfigFor(options, config, error)) {
    output.errorLine("baseloader: " + error);
    return kExitUsage;
  }
  const bool scan = options.next && *options.next == "scan";
  if (!scan) {
    const char* scanOnly = options.serialPattern           ? "--serial-pattern"
                           : options.uniqueSerial          ? "--unique-serial"
                           : !options.historyFiles.empty() ? "--history"
                                                           : nullptr;
    if (scanOnly != nullptr) {
      printUsageError(output, std::string(scanOnly) + " goes with --next scan");
      return kExitUsage;
    }
  }
  if (options.serialPattern) {
    station::SerialRules rules;
    if (!rules.setPattern(*options.serialPattern, error)) {
      printUsageError(output, error);
      return kExitUsage;
    }
  }
  if (options.check) {
    PreflightRequest request;
    request.images = stationImages(options, products);
    for (const SlotArgument& slot : slots) request.ports.push_back({slot.name, slot.port});
    if (!options.reportPath.empty()) request.files.emplace_back("report", options.reportPath);
    if (options.eventsPath) request.files.emplace_back("events", *options.eventsPath);
    return runPreflight(os, output, request);
  }
  std::vector<ports::NamedPort> reused;
  reused.reserve(slots.size());
  for (const SlotArgument& slot : slots) reused.push_back({slot.name, slot.port});
  for (const std::string& warning : ports::reusedNameWarnings(os, reused))
    output.errorLine(warning);
  // Two stations on one port would load one unit twice.
  std::vector<station::SlotConfig> named;
  named.reserve(slots.size());
  for (const SlotArgument& slot : slots)
    named.push_back(
        {slot.name, slot.port, [&os, port = slot.port] { return requestFor(os, port); }, {}});
  if (const std::string held = station::slotHeldByAnotherLoader(os, named); !held.empty()) {
    output.errorLine("baseloader: " + held +
                     ": another station loads on that port; nothing was sent.");
    return kExitPortError;
  }
  // Held for the whole run, so that a second station is refused even while
  // this one waits for a unit.
  std::string refusal;
  const std::vector<std::unique_ptr<platform::PortClaim>> claims =
      station::claimSlots(os, named, refusal);
  if (!refusal.empty()) {
    output.errorLine("baseloader: " + refusal + "; nothing was sent.");
    return kExitPortError;
  }
  // From here on nothing is written on the way: a reader that does not
  // read must not hold a slot, a signal or the end.
  ui::QueuedOutput queued(output);
  return runStation(os, queued, options, slots, named, products);
}

namespace {

int runStation(platform::Platform& os, ui::QueuedOutput& output, const Options& options,
               const std::vector<SlotArgument>& slots,
               const std::vector<station::SlotConfig>& named,
               const std::vector<station::Product>& products) {
  std::string error;

  Report report;
  if (!openReport(os, output, options, report)) return kExitCannotCreate;
  const std::string runId = station::newStationRunId();
  record::EventsLog events(os, output);
  if (options.eventsPath && !events.open(*options.eventsPath, runId, error)) {
    output.errorLine("baseloader: cannot open the events file \"" + *options.eventsPath +
                     "\": " + error + "; nothing was sent.");
    return kExitCannotCreate;
  }
  events.queueThrough(&output);
  // The queue is done with before the events' file goes: at every return.
  const struct Finish {
    ui::QueuedOutput& output;
    ~Finish() { output.finish(); }
  } finish{output};

  os.catchInterrupts();
  // Every image is assembled and checked before any unit: a wrong one stops
  // the start with nothing sent.
  std::vector<ImageResult> built;
  if (!buildImages(os, output, stationImages(options, products), built))
    return waitForKey(os, output, kExitImageProblem, "Done... Press any key", options.noWait);
  const ImageResult& image = built.front();

  std::vector<platform::WatchedPort> watched;
  std::vector<std::string> names;
  std::vector<std::string> ports;
  station::StationConfig config;
  std::vector<std::string> slotProducts;
  for (const SlotArgument& slot : slots) {
    platform::WatchedPort port;
    if (!station::watchedPortFor(os, slot.port, port, error)) {
      printUsageError(output, error);
      return kExitUsage;
    }
    watched.push_back(std::move(port));
    names.push_back(slot.name);
    ports.push_back(slot.port);
    config.slots.push_back(named[config.slots.size()]);
    config.slotProducts.emplace_back();
    for (std::size_t p = 0; p < products.size(); ++p)
      if (products[p].name == slot.product) config.slotProducts.back() = p;
    slotProducts.push_back(slot.product);
  }
  for (std::size_t p = 0; p < products.size(); ++p)
    config.products.push_back({products[p].name, built[p].bytes, true, products[p].serialPattern});
  if (products.empty()) config.imageApproved = approvedFlag(options.expectSha256);
  config.next = station::NextUnit::Unplug;
  if (options.next && *options.next == "key") config.next = station::NextUnit::Key;
  station::ParseOptions parse;
  if (options.next && *options.next == "scan") {
    config.next = station::NextUnit::Scan;
    parse.scan = true;
    if (options.serialPattern && !parse.rules.setPattern(*options.serialPattern, error)) {
      printUsageError(output, error);
      return kExitUsage;
    }
    config.serialRules = parse.rules;
    config.uniqueSerial = options.uniqueSerial;
  }
  config.quarantine = options.quarantine.value_or(3);
  config.count = options.count.value_or(0);
  config.fast = options.fast;
  config.stationRun = runId;
  if (config.uniqueSerial) {
    // The station's own record file counts as history (a pipe it writes
    // to has none to read), and every file is read before the first unit.
    std::vector<std::string> history = options.historyFiles;
    std::error_code code;
    if (!options.reportPath.empty() && std::filesystem::is_regular_file(options.reportPath, code))
      history.insert(history.begin(), options.reportPath);
    for (const std::string& file : history) {
      if (!record::readLoadedSerials(file, config.loaded, error)) {
        std::string line = "baseloader: cannot read the history file \"";
        line += file;
        line += "\": ";
        line += error;
        line += "; nothing was sent.";
        output.errorLine(line);
        return kExitUsage;
      }
    }
  }
  config.gates.before = options.beforeUnit.value_or(std::vector<std::string>{});
  config.gates.after = options.afterUnit.value_or(std::vector<std::string>{});
  config.gates.timeoutMs = options.gateTimeoutMs.value_or(station::kGateTimeoutMs);
  const bool lines = wantLineForm(os, options);
  // On the board the operator's keys come from the console; else lines on
  // standard input.
  const bool keys = !lines && os.startKeys();
  ui::StationConsole console(output, names, lines, keys, options.trace);
  record::StationEvents stationEvents(events, names, ports);
  stationEvents.setProducts(slotProducts);
  const std::unique_ptr<platform::PresenceWatch> watch = platform::watchPresence(watched);
  station::Station station(os, os, *watch, config, &report, image.bytes, console);
  station.subscribe(stationEvents);
  std::unique_ptr<StationServer> served;
  if (options.listen) {
    server::ServerConfig serving;
    serverConfigFor(options, serving, error);  // checked at the start
    server::StationInfo info;
    info.stationRun = runId;
    info.slots = names;
    info.imageBytes = image.size;
    info.imageSha256 = sha256Hex(os, image.bytes);
    // The image the slots load: the assembled file, or each product's.
    info.imageName = "r640_ext.mgr";
    for (std::size_t p = 0; p < products.size(); ++p)
      info.imageName = (p == 0 ? "" : info.imageName + ", ") + products[p].name;
    info.startTimeMs = wallClockMs();
    info.version = protocol::toolVersion();
    served = std::make_unique<StationServer>(station, serving, info, events, output);
    if (!served->start(error)) {
      output.errorLine("baseloader: " + error + "; nothing was sent.");
      return kExitCannotCreate;
    }
  }

  // The operator's commands, from the board's keys or from lines on
  // standard input; on the board the reasons are held back until it is done.
  // Every refusal is said on standard error; the board shows a slot's state
  // itself, so there only a line it cannot read is said, once it is done.
  // A refused scan is shown at the board's foot until the next command:
  // the operator with the scanner in hand must see it at once.
  std::string notice;
  const auto take = [&](const station::Command& command) {
    if (command.kind == station::Command::Kind::Signals) {
      station.submit(command);
      return;
    }
    const station::CommandResult result = station.submit(command);
    if (command.kind != station::Command::Kind::None) notice.clear();
    if (result.accepted()) return;
    if (lines) {
      output.errorLine("baseloader: " + result.reason);
      return;
    }
    notice = result.reason;
    if (command.kind == station::Command::Kind::Unknown ||
        command.kind == station::Command::Kind::Scan ||
        command.kind == station::Command::Kind::Reload)
      console.hold("baseloader: " + result.reason);
  };
  // Through the reader, which caps a line: a line that never ends must not
  // grow without bound.
  station::CommandReader commands(names, parse);
  bool input = !keys;  // lines on standard input, until it ends

  std::atomic<bool> over{false};
  std::thread runner([&] {
    station.run();
    over = true;
  });
  ui::StationBoard board;
  station::BoardKeys boardKeys(names, parse);
  const std::string sha = lines ? std::string() : sha256Hex(os, image.bytes);
  if (!lines) output.out("\x1b[?25l");  // no cursor flicker while the board is redrawn
  auto draw = [&] {
    ui::StationView view = station.view();
    view.imageBytes = image.size;
    view.imageSha256 = sha;
    for (const station::Product& product : products) view.products.push_back(product.name);
    view.typing = boardKeys.typing();
    view.typed = boardKeys.typed();
    view.notice = notice;
    output.frame(board.frame(view, os.outputColumns(), os.outputRows()));
  };
  // One loop on this thread waits on the operator (keys or standard
  // input), the signals and the board's timer; the station's own threads
  // do the rest. Signals are counted, never cleared: each look hands the
  // station the ones it has not taken yet. The first Ctrl-C only stops new
  // loads; a second one or SIGTERM cancels each load through its own token.
  bool cancelled = false;
  const std::uint32_t tickMs = lines ? 100 : 200;
  while (!over) {
    std::string typed;
    if (cancelled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else if (keys) {
      for (const char c : os.readKeys(tickMs)) take(boardKeys.key(c));
    } else if (input) {
      const platform::InputRead read = os.readInput(tickMs, typed);
      commands.feed(typed, take);
      if (read == platform::InputRead::End) {
        input = false;
        commands.finish(take);
      }
    } else {
      os.waitForSignal(tickMs);
    }
    if (!cancelled) {
      station::Command signals;
      signals.kind = station::Command::Kind::Signals;
      signals.signals = os.signalCount();
      take(signals);
      cancelled = station.cancelled();
    }
    if (!lines) draw();
  }
  runner.join();
  // Records removed from the file's end show only against a head kept
  // elsewhere; the last event carries it, to the server's streams too.
  const std::string chainHead = report.head();
  stationEvents.closed(chainHead);
  if (served) served->stop();
  if (!lines) {
    draw();
    output.out("\x1b[?25h");
    if (keys) os.endKeys();
    // The last frame drawn, as far as the terminal takes it, before its mode goes back.
    output.flush(kLastFrameMs);
    os.endLiveOutput();
    for (const std::string& line : console.held()) output.errorLine(line);
  }

  const std::vector<station::SlotTally> tallies = station.tallies();
  for (std::size_t i = 0; i < tallies.size(); ++i)
    output.line(ui::slotSummaryLine(names[i], tallies[i]));
  output.line(ui::stationTotalsLine(tallies, station.elapsedMs(), chainHead));
  if (const int signal = station.signal(); signal != 0) return 128 + signal;
  // Nothing reads standard input any more: the key is the final wait's.
  return waitForKey(os, output, station.recordLost() ? kExitNotRecorded : kExitLoaded,
                    "Done... Press any key", options.noWait);
}

}  // namespace
