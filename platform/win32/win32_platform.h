// The Win32 implementation of the platform seam: the COM port through the
// Win32 communications functions, the console through its input functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/handle_line.h"
#include "platform/platform.h"

namespace platform::win32 {

// True for a console key-down record that counts as a key press for the final
// wait: one with a character, or an extended key (arrows, F1..F24, Home, ...).
// Modifier keys alone (Shift, Ctrl, Alt, Caps Lock, ...) do not count.
bool isKeyPress(bool keyDown, char character, std::uint16_t virtualKey);

// Whether a failed ReadFile's error code means the device itself is gone (an
// unplugged USB adapter), rather than a passing fault on a present line.
bool isRemovalError(std::uint32_t error);

// Fills the USB ids and serial number of `port` from SetupAPI's ids: the
// hardware id (USB\VID_0403&PID_6001, FTDIBUS\COMPORT&VID_0403&PID_6001),
// the instance id, and for a composite device's interface its parent's id.
void describeUsb(const std::string& hardwareId, const std::string& instanceId,
                 const std::string& parentId, PortInfo& port);

class Win32Platform final : public Platform {
 public:
  Win32Platform();
  ~Win32Platform() override;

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
  bool close(Handle h) override;
  OpenError lastOpenError() const override;

  std::FILE* createNewFile(const std::string& name) override;
  bool syncFile(std::FILE* file) override;
  bool replaceFile(const std::string& from, const std::string& to) override;

  Handle openAppendFile(const std::string& path, std::string& error) override;
  bool appendToFile(Handle file, const std::string& bytes, std::string& error) override;
  bool appendAfterLastLine(Handle file, std::uint32_t waitMs, const Compose& compose,
                           std::string& error) override;
  void closeAppendFile(Handle file) override;
  bool namesAppendFile(const std::string& path, Handle file) override;
  bool checkAppendFile(const std::string& path, std::string& error) override;
  bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) override;
  // CreateProcessW in a job object of its own (process.cpp).
  ProcessResult runProcess(const ProcessRequest& request, const Stop* stop) override;
  std::string hostName() override;
  bool startLiveOutput() override;
  void endLiveOutput() override;
  int outputColumns() override;
  int outputRows() override;

  std::vector<PortCheck> checkDevices(const std::vector<std::string>& devices) override;
  // A named mutex held for the station's run.
  ClaimResult claimPort(const std::string& key) override;
  std::vector<PortInfo> listPorts() override;
  // Windows keeps no kernel console on a COM port.
  bool isSystemConsole(const std::string& /*name*/) const override { return false; }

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
  std::uint32_t savedOutputMode_ = 0;
  // The console input of startKeys, and its mode before.
  void* keysIn_ = nullptr;
  std::uint32_t keysMode_ = 0;
  bool outputModeChanged_ = false;
};

}  // namespace platform::win32
