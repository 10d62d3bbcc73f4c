// The seam on POSIX: termios serial lines, poll() on a monotonic clock for the
// Win32 timeout rules, and the controlling terminal for the key wait.
#pragma once

#include <termios.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle_line.h"
#include "platform/platform.h"

namespace platform {

class PosixPlatform : public Platform {
 public:
  // lockDir: where the UUCP-style lock files of the serial devices go.
  explicit PosixPlatform(std::string lockDir = "/run/lock");
  std::string comDeviceName(int portNumber) const override;
  bool buildSettings(const char* text, LineSettings& out) override;
  std::unique_ptr<SerialLine> openLine(const std::string& name) override {
    return HandleLine::open(*this, *this, name);
  }
  Handle openDevice(const std::string& name) override;
  bool setSettings(Handle h, const LineSettings& settings) override;
  bool setTimeouts(Handle h, const Timeouts& timeouts) override;
  void clearErrors(Handle h) override;
  void purge(Handle h) override;
  std::uint32_t write(Handle h, const std::uint8_t* bytes, std::uint32_t count) override;
  ReadResult read(Handle h, std::uint8_t* into, std::uint32_t maxCount) override;
  void setStop(Handle h, const Stop* stop) override;
  bool close(Handle h) override;
  OpenError lastOpenError() const override;
  void holdDevice(const std::string& name) override;
  void releaseDevice(const std::string& name) override;
  // A file in the lock folder, flock'd for the station's run.
  ClaimResult claimPort(const std::string& key) override;
  // posix_spawnp in a group of its own (process.cpp).
  ProcessResult runProcess(const ProcessRequest& request, const Stop* stop) override;

  std::FILE* createNewFile(const std::string& name) override;
  bool syncFile(std::FILE* file) override;
  bool replaceFile(const std::string& from, const std::string& to) override;

  Handle openAppendFile(const std::string& path, std::string& error) override;
  bool appendToFile(Handle file, const std::string& bytes, std::string& error) override;
  bool appendAfterLastLine(Handle file, std::uint32_t waitMs, const Compose& compose,
                           std::string& error) override;
  long appendWithin(Handle file, const std::string& bytes, std::uint32_t ms,
                    std::string& error) override;
  void closeAppendFile(Handle file) override;
  bool namesAppendFile(const std::string& path, Handle file) override;
  bool checkAppendFile(const std::string& path, std::string& error) override;
  bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) override;
  std::string hostName() override;
  bool startLiveOutput() override;
  void endLiveOutput() override {}
  int outputColumns() override;
  int outputRows() override;

  std::vector<PortCheck> checkDevices(const std::vector<std::string>& devices) override;
  std::vector<PortInfo> listPorts() override;
  bool isSystemConsole(const std::string& name) const override;

  void sleepMs(std::uint32_t ms) override;
  void pauseMs(std::uint32_t ms, const Stop* stop) override;
  std::uint64_t nowMs() override;

  KeyWait waitForKey() override;
  KeyWait finalWait(const std::string& prompt) override;
  bool startKeys() override;
  std::string readKeys(std::uint32_t ms) override;
  void endKeys() override;
  long writeStandard(StandardStream stream, std::string_view bytes, std::uint32_t ms,
                     std::string& error) override;
  InputRead readInput(std::uint32_t ms, std::string& bytes) override;

  void catchInterrupts() override;
  SignalCount signalCount() const override;
  void waitForSignal(std::uint32_t ms) override;

 private:
  std::string lockDir_;
  // The terminal of startKeys, and its mode before.
  int keysFd_ = -1;
  termios keysSaved_{};
  termios keysRaw_{};
  Timeouts timeoutsOf(Handle h) const;
  void setTimeoutsOf(Handle h, const Timeouts& t);
  const Stop* stopOf(Handle h) const;
  // Several ports run on threads of their own; this guards the maps.
  mutable std::mutex timeoutsMutex_;
  std::map<Handle, Timeouts> timeouts_;
  std::map<Handle, const Stop*> stops_;
  struct OpenDevice {
    std::string name;
    std::string lockPath;  // empty: opened without a lock file
  };
  // An entry lives exactly as long as its descriptor is open, so a number
  // that another thread's open is given next never finds it.
  std::map<Handle, OpenDevice> openDevices_;
  struct HeldDevice {
    int holds = 0;
    std::string lockPath;  // the lock kept between a close and the next open
  };
  std::map<std::string, HeldDevice> held_;
};

// Turns `tio` into the raw line the settings describe (speed, data bits,
// parity, stop bits, no flow control, reads that never block); false when
// termios cannot express them. Apart so that flags a pty ignores can be checked.
bool termiosFor(const LineSettings& settings, termios& tio);

// The serial ports found under a sysfs tty class directory (normally
// /sys/class/tty) whose node devDir/NAME exists, in natural order, with what
// sysfs, devDir/serial and the consoles file (normally /proc/consoles; none
// when empty) tell of them. Split out so the rules can be checked against a
// made-up tree.
std::vector<PortInfo> listPortsIn(const std::string& sysClassTty, const std::string& devDir,
                                  const std::string& consolesFile = {});

// True when the device `dev` is one of the consoles listed in a file in the
// form of /proc/consoles ("ttyS0 -W- (EC p a) 4:64" a line).
bool listedAsConsole(const std::string& consolesFile, dev_t dev);

// Why the device at `name` must not be taken as a serial port (this
// process's own terminal, /dev/tty, /dev/ptmx), or empty.
OpenError ownTerminalReason(const std::string& name);

// Why this user may not open the device at `name`: the group to join, or who may.
OpenError permissionReason(const std::string& name);

}  // namespace platform
