// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "platform/posix/posix_platform.h"

namespace platform {

// Hashes the whole buffer in one call; true only if that succeeds and the length written exactly
// fills `digest`.
bool PosixPlatform::sha256(const std::uint8_t* data, std::size_t size, Digest& digest) {
  unsigned int length = 0;
  return EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == digest.size();
}

}  // namespace platform
