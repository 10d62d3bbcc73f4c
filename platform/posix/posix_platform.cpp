// The POSIX platform: its parts live in one file per concern beside this one.
#include "platform/posix/posix_platform.h"

#include "platform/crypto.h"

namespace platform {

Platform& systemPlatform() {
  static PosixPlatform instance;
  return instance;
}

bool PosixPlatform::sha256(const std::uint8_t* data, std::size_t size, Digest& digest) {
  return crypto::sha256(data, size, digest);
}

}  // namespace platform
