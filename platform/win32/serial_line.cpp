// The COM port through the Win32 communications functions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/presence.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

// Newer than some SDKs' headers.
#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

namespace platform::win32 {

namespace {
// Each port's thread asks about its own last open.
thread_local OpenError openError;
}  // namespace

std::wstring widen(const std::string& utf8) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string systemMessage(DWORD error) {
  char text[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           error, 0, text, sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error";
  return message + " (error " + std::to_string(error) + ")";
}

bool isRemovalError(std::uint32_t error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:        // the device object has been deleted
    case ERROR_INVALID_HANDLE:        // the handle's device is gone
    case ERROR_ACCESS_DENIED:         // usbser.sys after an unplug
    case ERROR_BAD_COMMAND:           // CP210x and others after an unplug
    case ERROR_GEN_FAILURE:           // Prolific and others after an unplug
    case ERROR_NOT_READY:             // the device stopped
    case ERROR_DEV_NOT_EXIST:         // the device no longer exists
    case ERROR_BAD_UNIT:              // the device was removed from its bus
    case ERROR_NO_SUCH_DEVICE:        // no device behind the handle
    case ERROR_DEVICE_NOT_CONNECTED:  // USB adapters report an unplug this way
    case ERROR_DEVICE_REMOVED:        // the device was removed
      return true;
    default:
      return false;
  }
}

std::string Win32Platform::comDeviceName(int portNumber) const {
  // Always the device-namespace form: plain "COM10" and above name no device.
  if (portNumber < 0 || portNumber > 255) return {};
  return "\\\\.\\COM" + std::to_string(portNumber);
}

bool Win32Platform::buildSettings(const char* text, LineSettings& out) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!BuildCommDCBA(text, &dcb)) return false;

  LineSettings settings;
  settings.baud = dcb.BaudRate;
  settings.dataBits = dcb.ByteSize;
  switch (dcb.Parity) {
    case NOPARITY:
      settings.parity = Parity::None;
      break;
    case ODDPARITY:
      settings.parity = Parity::Odd;
      break;
    case EVENPARITY:
      settings.parity = Parity::Even;
      break;
    case MARKPARITY:
      settings.parity = Parity::Mark;
      break;
    case SPACEPARITY:
      settings.parity = Parity::Space;
      break;
    default:
      return false;
  }
  switch (dcb.StopBits) {
    case ONESTOPBIT:
      settings.stopBits = 1;
      break;
    case TWOSTOPBITS:
      settings.stopBits = 2;
      break;
    default:  // 1.5 stop bits cannot be carried by LineSettings
      return false;
  }
  switch (dcb.fDtrControl) {
    case DTR_CONTROL_DISABLE:
      settings.dtr = LineControl::Disable;
      break;
    case DTR_CONTROL_HANDSHAKE:
      settings.dtr = LineControl::Handshake;
      break;
    default:
      settings.dtr = LineControl::Enable;
      break;
  }
  switch (dcb.fRtsControl) {
    case RTS_CONTROL_DISABLE:
      settings.rts = LineControl::Disable;
      break;
    case RTS_CONTROL_HANDSHAKE:
      settings.rts = LineControl::Handshake;
      break;
    default:  // enable, or toggle (asserted while sending)
      settings.rts = LineControl::Enable;
      break;
  }
  out = settings;
  return true;
}

Handle Win32Platform::openDevice(const std::string& name) {
  openError = {};
  HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Every reason names the port, as the user knows it (COM3, not \\.\COM3).
    const std::string shown = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        openError = OpenError::of(shown, " ", "does not exist");
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        openError = OpenError::of(shown, " is ", "in use by another program");
        break;
      default:
        openError = OpenError::of(shown, ": ", systemMessage(error));
        break;
    }
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(h);
}

std::vector<PortCheck> Win32Platform::checkDevices(const std::vector<std::string>& devices) {
  std::vector<PortCheck> checks;
  for (const std::string& name : devices) {
    PortCheck check;
    // Windows keeps no lock files, and whether a port may be opened and is
    // free shows only in an open, which a check never makes.
    check.accessKnown = false;
    const std::string shown = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    if (name.empty()) {
      check.problems.emplace_back("no serial device has that port number here");
    } else if (name.rfind("\\\\.\\", 0) == 0) {
      // As a station's slot sees it: the system's device list.
      check.present = devicePresent(name);
    } else {
      check.present = GetFileAttributesW(widen(name).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    if (!name.empty() && !check.present)
      check.problems.push_back(OpenError::of(shown, " ", "does not exist").named);
    checks.push_back(std::move(check));
  }
  return checks;
}

bool Win32Platform::setSettings(Handle h, const LineSettings& settings) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  dcb.fBinary = TRUE;
  dcb.BaudRate = settings.baud;
  dcb.ByteSize = settings.dataBits;
  switch (settings.parity) {
    case Parity::None:
      dcb.Parity = NOPARITY;
      break;
    case Parity::Odd:
      dcb.Parity = ODDPARITY;
      break;
    case Parity::Even:
      dcb.Parity = EVENPARITY;
      break;
    case Parity::Mark:
      dcb.Parity = MARKPARITY;
      break;
    case Parity::Space:
      dcb.Parity = SPACEPARITY;
      break;
  }
  dcb.fParity = settings.parity == Parity::None ? FALSE : TRUE;
  dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  switch (settings.dtr) {
    case LineControl::Disable:
      dcb.fDtrControl = DTR_CONTROL_DISABLE;
      break;
    case LineControl::Enable:
      dcb.fDtrControl = DTR_CONTROL_ENABLE;
      break;
    case LineControl::Handshake:
      dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
      break;
  }
  switch (settings.rts) {
    case LineControl::Disable:
      dcb.fRtsControl = RTS_CONTROL_DISABLE;
      break;
    case LineControl::Enable:
      dcb.fRtsControl = RTS_CONTROL_ENABLE;
      break;
    case LineControl::Handshake:
      dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
      break;
  }
  // Flow control stays off, so these are never used; some drivers still
  // reject equal XON and XOFF characters.
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return SetCommState(toHandle(h), &dcb) != 0;
}

bool Win32Platform::setTimeouts(Handle h, const Timeouts& timeouts) {
  COMMTIMEOUTS t;
  t.ReadIntervalTimeout = timeouts.readInterval;
  t.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
  t.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
  t.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
  t.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
  return SetCommTimeouts(toHandle(h), &t) != 0;
}

void Win32Platform::clearErrors(Handle h) {
  DWORD errors = 0;
  ClearCommError(toHandle(h), &errors, nullptr);
}

void Win32Platform::purge(Handle h) {
  PurgeComm(toHandle(h), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
}

std::uint32_t Win32Platform::write(Handle h, const std::uint8_t* bytes, std::uint32_t count) {
  // A failed or timed-out write still reports what went out before it ended.
  DWORD written = 0;
  WriteFile(toHandle(h), bytes, count, &written, nullptr);
  return std::min<std::uint32_t>(written, count);
}

ReadResult Win32Platform::read(Handle h, std::uint8_t* into, std::uint32_t maxCount) {
  ReadResult result;
  DWORD got = 0;
  if (ReadFile(toHandle(h), into, maxCount, &got, nullptr)) {
    result.count = std::min<std::uint32_t>(got, maxCount);
    return result;
  }
  const DWORD error = GetLastError();
  result.count = std::min<std::uint32_t>(got, maxCount);
  if (signalled()) return result;
  if (isRemovalError(error)) {
    result.lineGone = true;
  } else {
    // Any other failure (a read aborted by a line error, say) leaves a present
    // port able to report its state; a vanished one cannot.
    DWORD errors = 0;
    result.lineGone = ClearCommError(toHandle(h), &errors, nullptr) == 0;
  }
  return result;
}

bool Win32Platform::close(Handle h) {
  if (h == kInvalidHandle) return false;
  return CloseHandle(toHandle(h)) != 0;
}

namespace {

class MutexClaim final : public PortClaim {
 public:
  explicit MutexClaim(HANDLE mutex) : mutex_(mutex) {}
  ~MutexClaim() override { ::CloseHandle(mutex_); }
  MutexClaim(const MutexClaim&) = delete;
  MutexClaim& operator=(const MutexClaim&) = delete;

 private:
  HANDLE mutex_;
};

}  // namespace

ClaimResult Win32Platform::claimPort(const std::string& key) {
  ClaimResult result;
  // A kernel object's name holds no backslash after its namespace.
  std::string name = "Local\\baseloader-slot-" + key;
  for (std::size_t i = 6; i < name.size(); ++i)
    if (name[i] == '\\') name[i] = '_';
  // The object lives while any handle to it does: being there is the claim.
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, widen(name).c_str());
  if (mutex == nullptr) return result;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    result.refused = true;
    return result;
  }
  result.claim = std::make_unique<MutexClaim>(mutex);
  return result;
}

OpenError Win32Platform::lastOpenError() const { return openError; }

}  // namespace platform::win32
