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

// Set by the console control handler, which Windows runs on a thread of its own.
extern std::atomic<int> pendingInterrupt;
// Manual-reset, so every later pause or wait also ends at once.
extern HANDLE interruptEvent;

inline HANDLE toHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }

// The system's message for an error code, with the code itself.
std::string systemMessage(DWORD error);

// A name as the program holds it (UTF-8, from the typed command line) for
// the wide file functions.
std::wstring widen(const std::string& utf8);

}  // namespace platform::win32
