#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/win32/win32_platform.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <set>

// Newer than some SDKs' headers.
#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

namespace platform {
namespace win32 {
namespace {

// Set by the console control handler, which Windows runs on a thread of its own.
std::atomic<int> pendingInterrupt{0};
// Manual-reset, so every later pause or wait also ends at once.
HANDLE interruptEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
  const int signal = (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) ? SIGINT : SIGTERM;
  int none = 0;
  pendingInterrupt.compare_exchange_strong(none, signal);
  if (interruptEvent != nullptr) SetEvent(interruptEvent);
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
    // Windows ends the process as soon as this handler returns from a close,
    // logoff or shutdown event; hold it so the main thread can close the port
    // and clean up. Its exit ends this thread, and Windows cuts it after its
    // own grace period anyway.
    Sleep(10000);
  }
  return TRUE;
}

HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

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

// "COM" + 1..3 digits, any case, for a port 0..255; -1 for any other name.
int comNumber(const char* name) {
  if (_strnicmp(name, "COM", 3) != 0) return -1;
  const char* digits = name + 3;
  const std::size_t length = std::strlen(digits);
  if (length == 0 || length > 3) return -1;
  int number = 0;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') return -1;
    number = number * 10 + (*d - '0');
  }
  return number <= 255 ? number : -1;
}

}  // namespace

bool isKeyPress(bool keyDown, char character, std::uint16_t virtualKey) {
  if (!keyDown) return false;
  if (character != 0) return true;
  switch (virtualKey) {
    case VK_PRIOR:
    case VK_NEXT:
    case VK_END:
    case VK_HOME:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
    case VK_INSERT:
    case VK_DELETE:
    case VK_CLEAR:
      return true;
    default:
      return virtualKey >= VK_F1 && virtualKey <= VK_F24;
  }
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

Win32Platform::Win32Platform() {
  if (interruptEvent == nullptr) interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

Win32Platform::~Win32Platform() = default;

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
  lastOpenError_.clear();
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        lastOpenError_ = "does not exist";
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        lastOpenError_ = "in use by another program";
        break;
      default:
        lastOpenError_ = systemMessage(error);
        break;
    }
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(h);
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
  if (pendingInterrupt.load() != 0) return result;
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

std::string Win32Platform::lastOpenError() const { return lastOpenError_; }

bool Win32Platform::syncFile(std::FILE* file) {
  if (file == nullptr || std::fflush(file) != 0) return false;
  return _commit(_fileno(file)) == 0;
}

bool Win32Platform::replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::vector<std::string> Win32Platform::listPorts() {
  // Every serial port driver, USB adapters included, publishes a COMn DOS
  // device name while the port is present.
  std::vector<char> names(64 * 1024);
  for (;;) {
    if (QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size())) != 0) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (16u << 20)) return {};
    names.resize(names.size() * 2);
  }
  names.push_back('\0');  // the list ends with two NULs; make sure of one more
  std::set<int> numbers;
  for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
    const int number = comNumber(name);
    if (number >= 0) numbers.insert(number);
  }
  std::vector<std::string> ports;
  for (int number : numbers) ports.push_back("COM" + std::to_string(number));
  return ports;
}

void Win32Platform::sleepMs(std::uint32_t ms) {
  if (interruptEvent != nullptr) {
    WaitForSingleObject(interruptEvent, ms);
  } else {
    Sleep(ms);
  }
}

std::uint64_t Win32Platform::nowMs() { return GetTickCount64(); }

KeyWait Win32Platform::waitForKey() {
  // The console itself, not standard input: a redirected input must not
  // answer the prompt.
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return KeyWait::NoConsole;
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    return KeyWait::NoConsole;
  }

  KeyWait outcome = KeyWait::NoConsole;
  HANDLE waits[2] = {in, interruptEvent};
  const DWORD waitCount = interruptEvent != nullptr ? 2 : 1;
  for (;;) {
    if (pendingInterrupt.load() != 0) {
      outcome = KeyWait::Interrupted;
      break;
    }
    const DWORD woken = WaitForMultipleObjects(waitCount, waits, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0 + 1) {
      outcome = KeyWait::Interrupted;
      break;
    }
    if (woken != WAIT_OBJECT_0) break;  // the console went away: waiting would spin

    DWORD events = 0;
    if (!GetNumberOfConsoleInputEvents(in, &events)) break;
    if (events == 0) continue;
    INPUT_RECORD record;
    DWORD got = 0;
    if (!PeekConsoleInputA(in, &record, 1, &got)) break;
    if (got == 0) continue;
    const bool key =
        record.EventType == KEY_EVENT &&
        isKeyPress(record.Event.KeyEvent.bKeyDown != 0, record.Event.KeyEvent.uChar.AsciiChar,
                   record.Event.KeyEvent.wVirtualKeyCode);
    if (!key) {
      ReadConsoleInputA(in, &record, 1, &got);  // not a key press: drop it
      continue;
    }
    // Every input mode off for the one read: no line input, no echo, and no
    // Ctrl-C processing that could swallow the key.
    SetConsoleMode(in, 0);
    ReadConsoleInputA(in, &record, 1, &got);
    SetConsoleMode(in, mode);
    if (record.Event.KeyEvent.uChar.AsciiChar == 3) {
      // With processed input off, Ctrl-C arrives as a key instead of a signal.
      int none = 0;
      pendingInterrupt.compare_exchange_strong(none, SIGINT);
      outcome = KeyWait::Interrupted;
    } else {
      outcome = KeyWait::Key;
    }
    break;
  }
  CloseHandle(in);
  return outcome;
}

void Win32Platform::catchInterrupts() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

int Win32Platform::interruptRequest() const { return pendingInterrupt.load(); }

}  // namespace win32

Platform& systemPlatform() {
  static win32::Win32Platform instance;
  return instance;
}

}  // namespace platform
