// The final key wait on the console's own input.
#include <csignal>
#include <string>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform::win32 {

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

KeyWait Win32Platform::finalWait(const std::string& prompt) {
  DWORD mode = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const bool outputIsConsole =
      out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) != 0;
  if (!prompt.empty() && !outputIsConsole) {
    // The prompt went to a file or a pipe: say on the console why it waits.
    HANDLE console =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      std::string line;
      for (const char c : prompt + "\n") {
        if (c == '\n') line += '\r';
        line += c;
      }
      DWORD written = 0;
      WriteFile(console, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(console);
    }
  }
  return waitForKey();
}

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
    if (signalled()) {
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
      countInterrupt(SIGINT);
      outcome = KeyWait::Interrupted;
    } else {
      outcome = KeyWait::Key;
    }
    break;
  }
  CloseHandle(in);
  return outcome;
}

bool Win32Platform::startKeys() {
  HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  // No line input and no echo; processed input kept, so Ctrl-C stays an interrupt.
  if (!GetConsoleMode(in, &mode) || !SetConsoleMode(in, ENABLE_PROCESSED_INPUT)) {
    CloseHandle(in);
    return false;
  }
  keysIn_ = in;
  keysMode_ = mode;
  return true;
}

std::string Win32Platform::readKeys(std::uint32_t ms) {
  if (keysIn_ == nullptr) {
    waitForSignal(ms);
    return {};
  }
  HANDLE waits[2] = {keysIn_, signalEvent};
  const DWORD waitCount = signalEvent != nullptr ? 2 : 1;
  const DWORD woken = WaitForMultipleObjects(waitCount, waits, FALSE, ms);
  std::string keys;
  if (woken == WAIT_FAILED) {
    // The console went away: waiting on it would spin.
    endKeys();
    waitForSignal(ms);
  }
  if (woken != WAIT_OBJECT_0) return keys;
  DWORD events = 0;
  while (GetNumberOfConsoleInputEvents(keysIn_, &events) && events > 0) {
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputA(keysIn_, &record, 1, &got) || got == 0) break;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0 &&
        record.Event.KeyEvent.uChar.AsciiChar != 0)
      keys += record.Event.KeyEvent.uChar.AsciiChar;
  }
  return keys;
}

void Win32Platform::endKeys() {
  if (keysIn_ == nullptr) return;
  SetConsoleMode(keysIn_, keysMode_);
  CloseHandle(keysIn_);
  keysIn_ = nullptr;
}

bool Win32Platform::startLiveOutput() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  savedOutputMode_ = mode;
  outputModeChanged_ = true;
  return true;
}

void Win32Platform::endLiveOutput() {
  if (!outputModeChanged_) return;
  SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), savedOutputMode_);
  outputModeChanged_ = false;
}

int Win32Platform::outputColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 80;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? columns : 80;
}

int Win32Platform::outputRows() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return rows > 0 ? rows : 0;
}

}  // namespace platform::win32
