// Console interrupts (Ctrl-C, close, logoff) and the pauses they cut short.
#include <csignal>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform::win32 {

std::atomic<int> pendingInterrupt{0};
HANDLE interruptEvent = nullptr;

namespace {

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

}  // namespace

Win32Platform::Win32Platform() {
  if (interruptEvent == nullptr) interruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

Win32Platform::~Win32Platform() = default;

void Win32Platform::sleepMs(std::uint32_t ms) {
  if (interruptEvent != nullptr) {
    WaitForSingleObject(interruptEvent, ms);
  } else {
    Sleep(ms);
  }
}

std::uint64_t Win32Platform::nowMs() { return GetTickCount64(); }

void Win32Platform::catchInterrupts() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

int Win32Platform::interruptRequest() const { return pendingInterrupt.load(); }

void Win32Platform::clearInterruptRequest() {
  pendingInterrupt.store(0);
  if (interruptEvent != nullptr) ResetEvent(interruptEvent);
}

}  // namespace platform::win32
