// The serial lines of the machine: which there are, and one opened line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/interrupts.h"

namespace platform {

enum class Parity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class LineControl : std::uint8_t { Disable, Enable, Handshake };

// The settings record of a line (the DCB on Win32), built from a settings text
// such as "baud=57600 parity=N data=8 stop=1" and applied by setSettings.
struct LineSettings {
  std::uint32_t baud = 0;
  std::uint8_t dataBits = 0;
  Parity parity = Parity::None;
  std::uint8_t stopBits = 0;  // 1 or 2
  LineControl dtr = LineControl::Enable;
  LineControl rts = LineControl::Enable;
};

// The five Win32 timeouts, in ms. Reads: wait at most
// readTotalConstant + readTotalMultiplier * requested for the whole read, and
// once a byte has come, end when the line is silent for more than
// readInterval. Writes: at most writeTotalConstant + writeTotalMultiplier * n.
struct Timeouts {
  std::uint32_t readInterval = 0;
  std::uint32_t readTotalMultiplier = 0;
  std::uint32_t readTotalConstant = 0;
  std::uint32_t writeTotalMultiplier = 0;
  std::uint32_t writeTotalConstant = 0;
};

struct ReadResult {
  std::uint32_t count = 0;
  // The line is gone for good (hang-up, unplugged adapter, I/O error). A
  // silent line is not gone: it just reads 0 bytes after the timeout.
  bool lineGone = false;
};

// Why a device would not open: as a sentence that names it, and its cause
// alone for a line that names the port already.
struct OpenError {
  std::string named;  // "/dev/ttyUSB0 is in use by another program"
  std::string alone;  // "in use by another program"
  static OpenError of(const std::string& name, const char* joint, const std::string& cause) {
    return {name + joint + cause, cause};
  }
  bool empty() const { return named.empty(); }
};

// What the system knows of one serial port. Unknown fields stay empty.
struct PortInfo {
  std::string name;         // what a port argument takes: /dev/ttyUSB0, COM5
  std::string description;  // the USB manufacturer and product, the UART type, the driver's name
  std::string manufacturer;
  std::string product;
  std::string vendorId;  // USB ids, 4 lowercase hex digits; empty when not USB
  std::string productId;
  std::string serialNumber;
  std::string location;           // where it is plugged in (Linux: the USB interface, "1-1.2:1.0")
  std::vector<std::string> byId;  // Linux: names under /dev/serial/by-id that lead to it
  std::vector<std::string> byPath;  // and under /dev/serial/by-path
  std::string hardwareId;           // Windows: SetupAPI's first hardware id
  std::string instanceId;           // and the device instance id
  bool console = false;             // the system console
  bool isUsb() const { return !vendorId.empty(); }
};

// What can be told of a device without opening it: whether it is there,
// whether this user may open it, and whether another program holds it.
struct PortCheck {
  bool present = false;
  // False where only an open can tell whether it may be opened and is free
  // (Windows): then no problem of that kind is ever said.
  bool accessKnown = true;
  // Each one sentence that names the device, in the words an open's refusal
  // uses; none when a load could start on it now.
  std::vector<std::string> problems;
  bool ready() const { return problems.empty(); }
};

// One opened line. It owns its device, which its destruction closes, and it
// keeps the time of everything done on it: on simulated time each line has a
// clock of its own.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  SerialLine() = default;
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  virtual bool setSettings(const LineSettings& settings) = 0;
  virtual bool setTimeouts(const Timeouts& timeouts) = 0;
  virtual void clearErrors() = 0;
  // Aborts pending transfers and discards both queues.
  virtual void purge() = 0;
  // Returns how many bytes were written.
  virtual std::uint32_t write(const std::uint8_t* bytes, std::uint32_t count) = 0;
  // Reads up to maxCount bytes as the timeouts last set govern.
  virtual ReadResult read(std::uint8_t* into, std::uint32_t maxCount) = 0;
  // Closes the device before the line goes; false when that failed or it was
  // closed already. The clock stays.
  virtual bool close() = 0;
  // The load's request to stop, which ends its reads and pauses at once
  // (null: none); it must outlive the line or be set to null first.
  virtual void setStop(const Stop* stop) = 0;
  // A pause that the line's stop ends early.
  virtual void sleepMs(std::uint32_t ms) = 0;
  // Monotonic milliseconds on this line's clock.
  virtual std::uint64_t nowMs() = 0;
};

class SerialLines {
 public:
  virtual ~SerialLines() = default;

  // Device name for COM port n ("\\.\COMn" on Win32, /dev/ttyS(n-1) on
  // POSIX); empty when the number names no device here.
  virtual std::string comDeviceName(int portNumber) const = 0;

  // Fills `out` from a settings text; false when the text is rejected.
  virtual bool buildSettings(const char* text, LineSettings& out) = 0;
  // Opens a serial device exclusively, for synchronous reading and writing;
  // null when it would not open (lastOpenError says why).
  virtual std::unique_ptr<SerialLine> openLine(const std::string& name) = 0;
  // The same as a bare handle, for the forms of SerialLine to build on.
  virtual Handle openDevice(const std::string& name) = 0;
  virtual bool setSettings(Handle h, const LineSettings& settings) = 0;
  virtual bool setTimeouts(Handle h, const Timeouts& timeouts) = 0;
  virtual void clearErrors(Handle h) = 0;
  // Aborts pending transfers and discards both queues.
  virtual void purge(Handle h) = 0;
  // Returns how many bytes were written.
  virtual std::uint32_t write(Handle h, const std::uint8_t* bytes, std::uint32_t count) = 0;
  // Reads up to maxCount bytes as the timeouts last set govern, less when
  // the handle's stop ends the read.
  virtual ReadResult read(Handle h, std::uint8_t* into, std::uint32_t maxCount) = 0;
  // The stop that ends the handle's reads early, until the handle closes.
  virtual void setStop(Handle h, const Stop* stop) {
    static_cast<void>(h);
    static_cast<void>(stop);
  }
  virtual bool close(Handle h) = 0;
  // Why this thread's last openDevice failed, in plain words ("in use", ...); may be empty.
  virtual OpenError lastOpenError() const = 0;
  // While a device is held, closing it keeps this process's claim on it (the
  // lock file), so that no other program takes it between two opens (the
  // probe and the load); releaseDevice ends the hold, after the last close.
  virtual void holdDevice(const std::string& name) { static_cast<void>(name); }
  virtual void releaseDevice(const std::string& name) { static_cast<void>(name); }

  // Each device looked at without opening it (no lock taken, no modem line
  // raised), in the order given; "" stands for a COM number that names no
  // device here.
  virtual std::vector<PortCheck> checkDevices(const std::vector<std::string>& devices) = 0;

  // The serial ports this machine has, in the order to show them.
  virtual std::vector<PortInfo> listPorts() = 0;
  // True for a port that is also the system console (kernel messages, maybe a
  // login, share the line).
  virtual bool isSystemConsole(const std::string& name) const = 0;
};

}  // namespace platform
