#include "app/driver.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "load/image.h"
#include "app/multi_run.h"
#include "app/port_list.h"
#include "record/report.h"
#include "load/loader_link.h"
#include "ui/output.h"

#ifndef BASELOADER_VERSION
#define BASELOADER_VERSION "1.0.0"
#endif

namespace {

int interruptedExit(int signal) { return 128 + signal; }

}  // namespace

int exitCodeFor(LoaderLink::Outcome outcome) {
  switch (outcome) {
    case LoaderLink::Outcome::Accepted:
      return kExitLoaded;
    case LoaderLink::Outcome::Refused:
      return kExitRefused;
    case LoaderLink::Outcome::ImageMissing:
    case LoaderLink::Outcome::ImageUnusable:
      return kExitImageProblem;
    default:
      return kExitTransferFailed;
  }
}

std::string reasonFor(const LoaderLink& link) {
  const std::string block = "block " + std::to_string(link.currentBlock());
  switch (link.outcome()) {
    case LoaderLink::Outcome::NoValidReply:
      return link.lastTransactionStatus() == SerialPort::kNoLink
                 ? "The device did not answer " + block + " in 100 tries; nothing came back."
                 : "No valid reply to " + block +
                       " in 100 tries: the bytes that came back had a wrong length or checksum.";
    case LoaderLink::Outcome::LineGone:
      return "The serial line hung up during " + block + " (was the device unplugged?).";
    case LoaderLink::Outcome::WrongReplyCode:
      if (link.replyWasEcho())
        return "The reply to " + block +
               " was the request itself: the line echoes what is sent (a loopback plug, or a "
               "half-duplex adapter?).";
      return "The device answered " + block + " with an unexpected reply code.";
    case LoaderLink::Outcome::ShortReply:
      return "The device's reply to " + block + " was too short to carry an acknowledgement.";
    case LoaderLink::Outcome::Refused:
      return "The device refused " + block + ".";
    case LoaderLink::Outcome::ImageMissing:
      return std::string("Cannot open \"") + LoaderLink::kImageFile +
             "\" for the load: " + std::strerror(link.imageOpenError()) + "; nothing was sent.";
    default:
      return {};
  }
}

std::string portErrorMessage(const PortId& port, const std::string& asGiven) {
  // Built whole: a long device path must not cut the line short.
  const std::string name = !asGiven.empty()    ? asGiven
                           : port.path.empty() ? "COM" + std::to_string(port.number)
                                               : port.path;
  return "Error of opening " + name + ", press any key\n";
}

std::string portErrorReason(const platform::Platform& os, const PortId& port) {
  const std::string name = deviceName(os, port);
  if (name.empty()) return "COM" + std::to_string(port.number) + " names no serial port here.";
  std::string reason = os.lastOpenError();
  if (!reason.empty()) return reason;
  // It opened, but refused the settings or the timeouts.
  return name + " opened but would not take the line settings (57600 baud, 8N1).";
}

namespace {

int portError(platform::Platform& os, const PortId& port, bool noWait) {
  printError(portErrorReason(os, port));
  return waitForKey(os, kExitPortError, portErrorMessage(port).c_str(), noWait);
}

// A usb: or auto argument becomes the one port that --list shows for it;
// false, after the port error, when none or several match.
bool resolvePort(platform::Platform& os, Options& options, PortRecorder& record, int& exitCode) {
  const std::vector<std::string> unresolved = resolvePorts(os, options);
  if (unresolved.empty() || unresolved[0].empty()) {
    record.device(deviceName(os, options.port));
    return true;
  }
  printError(unresolved[0]);
  record.portError(unresolved[0]);
  exitCode =
      waitForKey(os, kExitPortError, portErrorMessage(options.port, options.portTexts[0]).c_str(),
                 options.noWait);
  return false;
}

// The kernel writes its messages there, and a login may run on it.
void warnIfSystemConsole(const platform::Platform& os, const PortId& port) {
  const std::string name = deviceName(os, port);
  if (!name.empty() && os.isSystemConsole(name))
    printError("Warning: " + name +
               " is the system console: kernel messages (and a login, if one runs there) "
               "share the line with the load.");
}

}  // namespace

bool probePort(platform::Platform& os, const PortId& port) {
  const SerialPort probe(os, port, kProbeBaud);
  return probe.isOpen();
}

void releasePort(SerialPort& port) { port.close(); }

int waitForKey(platform::Platform& os, int exitCode, const char* message, bool noWait) {
  if (message != nullptr) printLine(message);
  if (noWait) return exitCode;
  if (os.finalWait(message != nullptr ? message : "") == platform::KeyWait::Interrupted) {
    printLine("Interrupted while waiting for a key");
    return interruptedExit(os.interruptRequest());
  }
  return exitCode;
}

const char* ackText(int code) {
  switch (code & 0xFF) {
    case 0:
      return "Ok";
    case 1:
      return "Data only received";
    case 2:
      return "Invalid data";
    case 3:
      return "No access";
    case 5:
      return "File r640_ext.bin not found";
    default:
      return "Unknown Ack";
  }
}

void printAckText(int code) { printLine(ackText(code)); }

const char* toolVersion() { return BASELOADER_VERSION; }

int runLoader(platform::Platform& os, int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseCommandLine(argc, argv, options, error)) {
    std::fprintf(stderr, "baseloader: %s\n%s", error.c_str(), usageText());
    return kExitUsage;
  }
  if (options.help) {
    printText(usageText());
    return kExitLoaded;
  }
  if (options.version) {
    printLine("baseloader " BASELOADER_VERSION);
    return kExitLoaded;
  }
  if (options.list) {
    const std::vector<platform::PortInfo> ports = os.listPorts();
    if (options.json) {
      printText(portListJson(ports));
      return kExitLoaded;
    }
    // Standard output stays empty for scripts; the person at the console is told why.
    if (ports.empty()) printError("No serial ports found.");
    printText(portListText(ports));
    return kExitLoaded;
  }
  if (options.ports.size() > 1) return runSeveralPorts(os, options);

  Report report;
  if (!openReport(os, options, report)) return kExitCannotCreate;
  PortRecorder record(&report, options.portTexts.empty() ? std::string("1") : options.portTexts[0],
                      deviceName(os, options.port), options.fast);

  if (!options.portNote.empty()) printError(options.portNote);
  os.catchInterrupts();
  const ImageResult image = assembleImage(os);
  for (const std::string& warning : image.warnings) printError(warning);
  if (!image.ok) {
    printError(image.error);
    record.imageProblem(image.error);
    return waitForKey(os, kExitImageProblem, "Done... Press any key", options.noWait);
  }
  record.image(image.bytes);
  printLine(std::to_string(image.size) + " bytes");

  if (int code = 0; !resolvePort(os, options, record, code)) return code;

  warnIfSystemConsole(os, options.port);
  if (!probePort(os, options.port)) {
    record.portError(portErrorReason(os, options.port));
    return portError(os, options.port, options.noWait);
  }
  if (os.interruptRequest() != 0) {
    printLine("Load interrupted before the first block");
    record.interrupted(os.interruptRequest(), nullptr);
    return interruptedExit(os.interruptRequest());
  }

  LoaderLink link(os, options.port, kLoadBaud);
  if (!link.isOpen()) {
    record.portError(portErrorReason(os, options.port));
    return portError(os, options.port, options.noWait);
  }
  link.setFastReplies(options.fast);
  link.setTrace(options.trace);

  std::uint8_t ack = 0;
  const std::int32_t status = link.loadBase(ack, "Loading base");
  if (link.outcome() == LoaderLink::Outcome::Interrupted) {
    printLine("Load interrupted at block " + std::to_string(link.currentBlock()));
    record.interrupted(os.interruptRequest(), &link);
    return interruptedExit(os.interruptRequest());
  }
  if (status == 0) printAckText(ack);
  const std::string reason = reasonFor(link);
  if (!reason.empty()) printError(reason);
  releasePort(link);
  record.finished(link, exitCodeFor(link.outcome()), ack, reason);
  return waitForKey(os, exitCodeFor(link.outcome()), "Done... Press any key", options.noWait);
}
