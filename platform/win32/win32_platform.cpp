// The Win32 platform: its parts live in one file per concern beside this one.
#include "platform/win32/win32_platform.h"

#include "platform/crypto.h"

namespace platform {

Platform& systemPlatform() {
  static win32::Win32Platform instance;
  return instance;
}

bool win32::Win32Platform::sha256(const std::uint8_t* data, std::size_t size, Digest& digest) {
  return crypto::sha256(data, size, digest);
}

}  // namespace platform
