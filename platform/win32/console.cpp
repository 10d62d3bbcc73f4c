// The final key wait on the console's own input.
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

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

namespace {

void WINAPI cancelWrite(PVOID thread, BOOLEAN /*timedOut*/) {
  CancelSynchronousIo(static_cast<HANDLE>(thread));
}

// Whether the console's input holds a whole line (its Enter typed), so that
// a read of it returns at once.
bool lineTyped(HANDLE in) {
  DWORD events = 0;
  if (!GetNumberOfConsoleInputEvents(in, &events) || events == 0) return false;
  std::vector<INPUT_RECORD> records(events);
  DWORD got = 0;
  if (!PeekConsoleInputA(in, records.data(), events, &got)) return false;
  for (DWORD i = 0; i < got; ++i) {
    const INPUT_RECORD& r = records[i];
    if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown != 0 &&
        r.Event.KeyEvent.uChar.AsciiChar == '\r')
      return true;
  }
  return false;
}

InputRead readSome(HANDLE in, DWORD most, std::string& bytes) {
  char got[512];
  DWORD n = 0;
  if (!ReadFile(in, got, std::min<DWORD>(most, sizeof got), &n, nullptr) || n == 0)
    return InputRead::End;
  bytes.append(got, n);
  return InputRead::Bytes;
}

}  // namespace

long Win32Platform::writeStandard(StandardStream stream, std::string_view bytes, std::uint32_t ms,
                                  std::string& error) {
  HANDLE out = GetStdHandle(stream == StandardStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    error = "it is not open";
    return -1;
  }
  if (bytes.empty()) return 0;
  // A pipe or the console cannot be asked for room: the write is cut short
  // once its time is up instead.
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                       FALSE, DUPLICATE_SAME_ACCESS))
    self = nullptr;
  HANDLE timer = nullptr;
  if (self != nullptr && !CreateTimerQueueTimer(&timer, nullptr, cancelWrite, self,
                                                std::max<DWORD>(ms, 50), 0, WT_EXECUTEONLYONCE))
    timer = nullptr;
  // As stdio's text mode writes it, each line feed after a carriage return:
  // the same bytes as the rest of the program's output.
  const std::string_view piece = bytes.substr(0, std::min<std::size_t>(bytes.size(), 4096));
  std::string text;
  text.reserve(piece.size() + piece.size() / 8);
  for (const char c : piece) {
    if (c == '\n') text += '\r';
    text += c;
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  const DWORD code = ok ? 0 : GetLastError();
  // Waits for a cancel under way: none may reach a later write.
  if (timer != nullptr) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  if (self != nullptr) CloseHandle(self);
  if (!ok && code != ERROR_OPERATION_ABORTED) {
    error = win32::systemMessage(code);
    return -1;
  }
  // The bytes of `bytes` whose whole text went.
  long taken = 0;
  for (DWORD at = 0; taken < static_cast<long>(piece.size()); ++taken) {
    at += piece[static_cast<std::size_t>(taken)] == '\n' ? 2 : 1;
    if (at > written) break;
  }
  return taken;
}

InputRead Win32Platform::readInput(std::uint32_t ms, std::string& bytes) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return InputRead::End;
  const ULONGLONG until = GetTickCount64() + ms;
  switch (GetFileType(in)) {
    case FILE_TYPE_DISK:
      return readSome(in, 512, bytes);
    case FILE_TYPE_PIPE:
      while (true) {
        DWORD ready = 0;
        // A pipe whose writer is gone: the input has ended.
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &ready, nullptr)) return InputRead::End;
        if (ready > 0) return readSome(in, ready, bytes);
        if (GetTickCount64() >= until) return InputRead::Nothing;
        // A new signal ends the wait, as it ends the board's key wait.
        if (win32::signalEvent != nullptr) {
          if (WaitForSingleObject(win32::signalEvent, 20) == WAIT_OBJECT_0)
            return InputRead::Nothing;
        } else {
          Sleep(20);
        }
      }
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      // A device that is no console (NUL) is read as a file is.
      if (!GetConsoleMode(in, &mode)) return readSome(in, 512, bytes);
      HANDLE waits[2] = {in, win32::signalEvent};
      const DWORD waitCount = win32::signalEvent != nullptr ? 2 : 1;
      while (true) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < until ? static_cast<DWORD>(until - now) : 0;
        const DWORD woken = WaitForMultipleObjects(waitCount, waits, FALSE, left);
        if (woken == WAIT_FAILED) return InputRead::End;
        if (woken != WAIT_OBJECT_0) return InputRead::Nothing;
        // A line is read once it is whole: the read then never waits.
        if (lineTyped(in)) return readSome(in, 512, bytes);
        if (GetTickCount64() >= until) return InputRead::Nothing;
        Sleep(20);  // keys of a line not yet ended keep the console signalled
      }
    }
    default:
      return InputRead::End;
  }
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
