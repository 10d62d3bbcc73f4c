// Console interrupts (Ctrl-C, close, logoff) counted, a load's stop, and the
// pauses they end.
#include <csignal>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform {

Stop::Stop(bool bySignals) : bySignals_(bySignals) {
  // Manual-reset: once requested, every later wait of the load ends at once.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) wake_ = reinterpret_cast<Handle>(event);
}

Stop::~Stop() {
  if (wake_ != kInvalidHandle) CloseHandle(win32::toHandle(wake_));
}

void Stop::request(int signal) {
  int none = 0;
  if (signal_.compare_exchange_strong(none, signal) && wake_ != kInvalidHandle)
    SetEvent(win32::toHandle(wake_));
}

namespace win32 {

std::atomic<int> interruptCount{0};
std::atomic<int> endingSignal{0};
HANDLE interruptEvent = nullptr;
HANDLE signalEvent = nullptr;

void countInterrupt(int signal) {
  if (signal == SIGINT) {
    interruptCount.fetch_add(1);
  } else {
    int none = 0;
    endingSignal.compare_exchange_strong(none, signal);
  }
  if (interruptEvent != nullptr) SetEvent(interruptEvent);
  if (signalEvent != nullptr) SetEvent(signalEvent);
}

bool signalled() { return interruptCount.load() != 0 || endingSignal.load() != 0; }

namespace {

BOOL WINAPI onConsoleControl(DWORD type) {
  const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
  countInterrupt(interrupt ? SIGINT : SIGTERM);
  if (!interrupt) {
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
  if (signalEvent == nullptr) signalEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

Win32Platform::~Win32Platform() = default;

void Win32Platform::sleepMs(std::uint32_t ms) { Sleep(ms); }

void Win32Platform::pauseMs(std::uint32_t ms, const Stop* stop) {
  if (stop == nullptr) return sleepMs(ms);
  if (stop->requested() != 0 || (stop->bySignals() && signalled())) return;
  HANDLE waits[2];
  DWORD count = 0;
  if (stop->wakeHandle() != kInvalidHandle) waits[count++] = toHandle(stop->wakeHandle());
  if (stop->bySignals() && interruptEvent != nullptr) waits[count++] = interruptEvent;
  if (count == 0) return sleepMs(ms);
  WaitForMultipleObjects(count, waits, FALSE, ms);
}

std::uint64_t Win32Platform::nowMs() { return GetTickCount64(); }

void Win32Platform::catchInterrupts() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

SignalCount Win32Platform::signalCount() const {
  return {interruptCount.load(), endingSignal.load()};
}

void Win32Platform::waitForSignal(std::uint32_t ms) {
  if (signalEvent != nullptr)
    WaitForSingleObject(signalEvent, ms);
  else
    Sleep(ms);
}

}  // namespace win32
}  // namespace platform
