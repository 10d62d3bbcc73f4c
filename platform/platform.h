// The seam to the operating system. Everything above platform/ reaches the machine only
// through this interface, so the same protocol and timing code runs on POSIX,
// on Win32, and on simulated time in the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// An opened serial device: a file descriptor, a Win32 HANDLE, or a simulated line.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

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

enum class KeyWait : std::uint8_t {
  Key,          // one key was taken
  NoConsole,    // nothing to wait on (no terminal, a service, CI)
  Interrupted,  // an interrupt request ended the wait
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

class Platform {
 public:
  virtual ~Platform() = default;

  // Device name for COM port n ("\\.\COMn" on Win32, /dev/ttyS(n-1) on
  // POSIX); empty when the number names no device here.
  virtual std::string comDeviceName(int portNumber) const = 0;

  // Fills `out` from a settings text; false when the text is rejected.
  virtual bool buildSettings(const char* text, LineSettings& out) = 0;
  // Opens a serial device exclusively, for synchronous reading and writing.
  virtual Handle openDevice(const std::string& name) = 0;
  virtual bool setSettings(Handle h, const LineSettings& settings) = 0;
  virtual bool setTimeouts(Handle h, const Timeouts& timeouts) = 0;
  virtual void clearErrors(Handle h) = 0;
  // Aborts pending transfers and discards both queues.
  virtual void purge(Handle h) = 0;
  // Returns how many bytes were written.
  virtual std::uint32_t write(Handle h, const std::uint8_t* bytes, std::uint32_t count) = 0;
  // Reads up to maxCount bytes as the timeouts last set govern.
  virtual ReadResult read(Handle h, std::uint8_t* into, std::uint32_t maxCount) = 0;
  virtual bool close(Handle h) = 0;
  // Why this thread's last openDevice failed, in plain words ("in use", ...); may be empty.
  virtual OpenError lastOpenError() const = 0;

  // Creates a file for binary writing only if no file of that name exists
  // (one step, so two processes never both get it); nullptr with errno set
  // (EEXIST when the name is taken) otherwise.
  virtual std::FILE* createNewFile(const std::string& name) = 0;
  // Forces a written file's bytes to the disk.
  virtual bool syncFile(std::FILE* file) = 0;
  // Replaces `to` by `from` in one step, so a reader sees the old file or the new one.
  virtual bool replaceFile(const std::string& from, const std::string& to) = 0;

  // A file opened for appending, shared with other processes: each append is
  // one write at the end of the file, so records never mix. kInvalidHandle,
  // with the reason, when it cannot be opened.
  virtual Handle openAppendFile(const std::string& path, std::string& error) = 0;
  virtual bool appendToFile(Handle file, const std::string& bytes) = 0;
  virtual void closeAppendFile(Handle file) = 0;

  using Digest = std::array<std::uint8_t, 32>;
  // SHA-256 from the system's own crypto library; false when it is not available.
  virtual bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) = 0;
  // This machine's name, for records.
  virtual std::string hostName() = 0;

  // Standard output as a terminal that takes cursor movement (VT escapes;
  // Windows switches its console into that mode here). False when it is not
  // a terminal or cannot be switched; endLiveOutput restores the mode.
  virtual bool startLiveOutput() = 0;
  virtual void endLiveOutput() = 0;
  // Width of the terminal on standard output, in columns.
  virtual int outputColumns() = 0;

  // The serial ports this machine has, in the order to show them.
  virtual std::vector<PortInfo> listPorts() = 0;
  // True for a port that is also the system console (kernel messages, maybe a
  // login, share the line).
  virtual bool isSystemConsole(const std::string& name) const = 0;

  virtual void sleepMs(std::uint32_t ms) = 0;
  // Monotonic milliseconds, for time stamps.
  virtual std::uint64_t nowMs() = 0;

  // Waits for one key press on the console, without echo and without Enter.
  virtual KeyWait waitForKey() = 0;
  // The final wait, by the rules for a person who may not see standard
  // output: no wait at all (NoConsole) when the process is not in the
  // foreground of its terminal (started with & or nohup); when standard
  // output is not the console, the prompt line (already on standard output)
  // is written to the console as well, so the person at it sees why it
  // waits; then one key, as waitForKey.
  virtual KeyWait finalWait(const std::string& prompt) = 0;

  // From now on, Ctrl-C and termination requests are recorded instead of
  // ending the process, and they cut short a read, a pause or the key wait.
  virtual void catchInterrupts() = 0;
  // The signal number of a pending interrupt request (SIGINT, SIGTERM), or 0.
  virtual int interruptRequest() const = 0;
};

// The implementation for the machine the program was built for.
Platform& systemPlatform();

}  // namespace platform
