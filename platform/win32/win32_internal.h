// What the Win32 files share among themselves: the interrupt state that every
// pause and wait watches, and the system's words for an error.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace platform::win32 {

// Counted by the console control handler, which Windows runs on a thread of
// its own: the Ctrl-C (SIGINT) so far, and the first other request (SIGTERM).
extern std::atomic<int> interruptCount;
extern std::atomic<int> endingSignal;
// Set at each request. Manual-reset, so that every later key wait and every
// pause of a stop made by signals also ends at once.
extern HANDLE interruptEvent;
// Auto-reset, for the one thread that waits for the next request (the
// coordinator's pause, the board's keys).
extern HANDLE signalEvent;
// Counts a request and sets both events.
void countInterrupt(int signal);
// Whether any request came so far.
bool signalled();

inline HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

// The system's message for an error code, with the code itself.
std::string systemMessage(DWORD error);

// A name as the program holds it (UTF-8, from the typed command line) for
// the wide file functions.
std::wstring widen(const std::string& utf8);

}  // namespace platform::win32
