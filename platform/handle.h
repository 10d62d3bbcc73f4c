// An opened serial device or file: a file descriptor, a Win32 HANDLE, or a
// simulated line.
#pragma once

#include <cstdint>

namespace platform {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

}  // namespace platform
