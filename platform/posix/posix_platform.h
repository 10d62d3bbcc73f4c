// The seam on POSIX: termios serial lines, poll() on a monotonic clock for the
// Win32 timeout rules, and the controlling terminal for the key wait.
#pragma once

#include <termios.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

class PosixPlatform final : public Platform {
 public:
  PosixPlatform();
  std::string comDeviceName(int portNumber) const override;
  bool buildSettings(const char* text, LineSettings& out) override;
  Handle openDevice(const std::string& name) override;
  bool setSettings(Handle h, const LineSettings& settings) override;
  bool setTimeouts(Handle h, const Timeouts& timeouts) override;
  void clearErrors(Handle h) override;
  void purge(Handle h) override;
  std::uint32_t write(Handle h, const std::uint8_t* bytes, std::uint32_t count) override;
  ReadResult read(Handle h, std::uint8_t* into, std::uint32_t maxCount) override;
  bool close(Handle h) override;
  std::string lastOpenError() const override;

  std::FILE* createNewFile(const std::string& name) override;
  bool syncFile(std::FILE* file) override;
  bool replaceFile(const std::string& from, const std::string& to) override;

  std::vector<std::string> listPorts() override;
  bool isSystemConsole(const std::string& name) const override;

  void sleepMs(std::uint32_t ms) override;
  std::uint64_t nowMs() override;

  KeyWait waitForKey() override;
  KeyWait finalWait(const std::string& prompt) override;

  void catchInterrupts() override;
  int interruptRequest() const override;

 private:
  std::map<Handle, Timeouts> timeouts_;
  std::string lastOpenError_;
};

// Turns `tio` into the raw line the settings describe (speed, data bits,
// parity, stop bits, no flow control, reads that never block); false when
// termios cannot express them. Apart so that flags a pty ignores can be checked.
bool termiosFor(const LineSettings& settings, termios& tio);

// The serial ports found under a sysfs tty class directory (normally
// /sys/class/tty) whose node devDir/NAME exists, in natural order. Split out so the
// selection rules can be checked against a made-up tree.
std::vector<std::string> listPortsIn(const std::string& sysClassTty, const std::string& devDir);

// True when the device `dev` is one of the consoles listed in a file in the
// form of /proc/consoles ("ttyS0 -W- (EC p a) 4:64" a line).
bool listedAsConsole(const std::string& consolesFile, dev_t dev);

// Why the device at `name` must not be taken as a serial port (this
// process's own terminal, /dev/tty, /dev/ptmx), or empty.
std::string ownTerminalReason(const std::string& name);

}  // namespace platform
