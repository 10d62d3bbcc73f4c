#include "load/port_runner.h"

#include <optional>

#include "load/loader_link.h"

namespace load {

namespace {

using protocol::Outcome;

// Why the port would not open, with and without its name.
void openFailure(const platform::Platform& os, const PortId& port, PortResult& result) {
  const std::string name = deviceName(os, port);
  if (name.empty()) {
    result.reason = "COM" + std::to_string(port.number) + " names no serial port here.";
    result.failure = result.reason;
    return;
  }
  const platform::OpenError error = os.lastOpenError();
  if (!error.named.empty()) {
    result.reason = error.named;
    result.failure = error.alone;
    // Every platform words a refusal for another program's hold so.
    result.held = error.alone.starts_with("in use by ");
    return;
  }
  // It opened, but refused the settings or the timeouts.
  result.failure = "opened but would not take the line settings (57600 baud, 8N1).";
  result.reason = name + " " + result.failure;
}

// Keeps the port this run's from the probe's open to the load's close: no
// other program may take it in the gap between the two opens.
class PortHold {
 public:
  PortHold(platform::SerialLines& lines, std::string device)
      : lines_(lines), device_(std::move(device)) {
    if (!device_.empty()) lines_.holdDevice(device_);
  }
  ~PortHold() { release(); }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  // After the load's close; the next load on the port may start at once.
  void release() {
    if (!device_.empty()) lines_.releaseDevice(device_);
    device_.clear();
  }

 private:
  platform::SerialLines& lines_;
  std::string device_;
};

class Runner {
 public:
  Runner(platform::Platform& os, const PortRequest& request, const RunOptions& options,
         PortObserver& observer, const CancelToken& cancel)
      : os_(os), request_(request), options_(options), observer_(observer), cancel_(cancel) {
    result_.given = request.given;
    // A usb: or auto port that names no single port never tried a device.
    if (request.unresolved.empty()) result_.device = deviceName(os, request.port);
    result_.shown = !request.unresolved.empty() ? request.given
                    : request.port.path.empty() ? "COM" + std::to_string(request.port.number)
                                                : request.port.path;
  }

  PortResult run(const ImageSource& image) {
    result_.startMs = os_.nowMs();
    observer_.started(result_.device);
    steps(image);
    result_.exitCode = protocol::exitCode(result_.outcome, result_.signal);
    result_.endMs = closedMs_.value_or(os_.nowMs());
    observer_.finished(result_);
    return result_;
  }

 private:
  void steps(const ImageSource& image) {
    if (!request_.unresolved.empty()) {
      result_.reason = result_.failure = request_.unresolved;
      result_.outcome = Outcome::PortError;
      return;
    }
    // The kernel writes its messages there, and a login may run on it.
    if (!result_.device.empty() && os_.isSystemConsole(result_.device))
      observer_.systemConsole(result_.device);
    PortHold hold(os_, result_.device);
    // A cancel while the port was being looked at ends the run as an
    // interruption, whatever the port said.
    const bool probed = probePort(os_, request_.port);
    if (const int signal = cancel_.requested(); signal != 0) return interrupted(signal);
    if (!probed) return portError();

    LoaderLink link(os_, request_.port, kLoadBaud);
    if (!link.isOpen()) {
      if (const int signal = cancel_.requested(); signal != 0) return interrupted(signal);
      return portError();
    }
    link.setObserver(observer_);
    link.setCancel(cancel_);
    link.setFastReplies(options_.fast);

    const ImageForLoad bytes = image();
    std::uint8_t ack = 0;
    std::int32_t status = 0;
    if (bytes.openError != 0)
      status = link.imageMissing(bytes.openError, ack);
    else if (bytes.readFailed)
      status = link.imageUnreadable();
    else
      status = link.loadImage(reinterpret_cast<const std::uint8_t*>(bytes.data().data()),
                              bytes.data().size(), ack, "Loading base");
    // Before anyone is waited for: the device has nothing more to receive,
    // and the next load on it may start.
    link.close();
    // The load's end: the device may be taken away from here on.
    closedMs_ = os_.nowMs();
    hold.release();

    result_.blocks = static_cast<int>((bytes.data().size() + 63) / 64);
    result_.blocksAccepted = link.blocksAccepted();
    result_.requestsSent = link.requestsSent();
    result_.retries = link.retries();
    result_.stoppedBlock = link.currentBlock();
    result_.outcome = link.outcome();
    if (result_.outcome == Outcome::Interrupted) {
      result_.signal = cancel_.requested();
      return;
    }
    if (status == 0 && result_.outcome != Outcome::ImageMissing) result_.ack = ack;
    if (result_.outcome == Outcome::Loaded) result_.stoppedBlock = -1;
    result_.reason =
        protocol::reasonText(result_.outcome, link.currentBlock(), link.imageOpenError());
  }

  void portError() {
    result_.outcome = Outcome::PortError;
    openFailure(os_, request_.port, result_);
  }

  void interrupted(int signal) {
    result_.outcome = Outcome::Interrupted;
    result_.signal = signal;
  }

  platform::Platform& os_;
  const PortRequest& request_;
  const RunOptions& options_;
  PortObserver& observer_;
  const CancelToken& cancel_;
  PortResult result_;
  std::optional<std::uint64_t> closedMs_;
};

}  // namespace

bool probePort(platform::Platform& os, const PortId& port) {
  const SerialPort probe(os, port, kProbeBaud);
  return probe.isOpen();
}

PortResult runPort(platform::Platform& os, const PortRequest& request, const ImageSource& image,
                   const RunOptions& options, PortObserver& observer, const CancelToken& cancel) {
  return Runner(os, request, options, observer, cancel).run(image);
}

}  // namespace load
