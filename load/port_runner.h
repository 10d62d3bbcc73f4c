// One port's whole sequence, the only place that knows its steps: resolve,
// system-console warning, probe, cancel check, open, transfer, outcome,
// close. A single-port run, each thread of a several-port run and a
// station's slots all call it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "load/cancel.h"
#include "load/events.h"
#include "load/image.h"
#include "load/serial_port.h"
#include "platform/platform.h"
#include "ports/argument.h"
#include "protocol/outcome.h"

namespace load {

inline constexpr std::uint32_t kProbeBaud = 115200;
inline constexpr std::uint32_t kLoadBaud = 57600;

struct PortRequest {
  PortId port;
  std::string given;       // as written on the command line
  std::string unresolved;  // why a usb: or auto port names no single port; empty otherwise
};

struct RunOptions {
  bool fast = false;
};

// Called once the port is open for the load; hands over the image to send.
using ImageSource = std::function<ImageForLoad()>;

// How one port's run ended: everything a console form, a summary, the board
// or the record needs, taken when the port ended.
struct PortResult {
  protocol::Outcome outcome = protocol::Outcome::Loaded;
  int exitCode = 0;
  int signal = 0;         // the cancel request's, when interrupted
  std::string given;      // the port as written
  std::string device;     // the device opened, or tried
  std::string shown;      // the name in "Error of opening NAME, press any key"
  int ack = -1;           // the device's acknowledgement, when the transfer ended with one
  int blocks = 0;         // of the image
  int stoppedBlock = -1;  // where it stopped; -1 when it did not, or before any block
  int blocksAccepted = 0;
  int requestsSent = 0;
  int retries = 0;
  std::string reason;         // the reason line, when there is one
  std::string failure;        // a port error's cause without the device's name
  bool held = false;          // a port error: another program holds the port
  std::uint64_t startMs = 0;  // on the platform's clock
  std::uint64_t endMs = 0;
  double seconds() const { return static_cast<double>(endMs - startMs) / 1000.0; }
};

// The device a port names here (its path, or the COM port's device name).
using ports::deviceName;

// True when the port opens at the probe's speed.
bool probePort(platform::Platform& os, const PortId& port);

// Runs the port's sequence and tells `observer` what happens, ending with
// finished(result); nothing is printed or read here.
PortResult runPort(platform::Platform& os, const PortRequest& request, const ImageSource& image,
                   const RunOptions& options, PortObserver& observer, const CancelToken& cancel);

}  // namespace load
