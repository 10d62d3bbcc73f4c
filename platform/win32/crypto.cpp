// SHA-256 from CNG (BCrypt), the system's own crypto.
// windows.h (through win32_internal.h) must come first: bcrypt.h builds on its types.
#include "platform/win32/win32_internal.h"
// clang-format off
#include <bcrypt.h>
// clang-format on

#include "platform/win32/win32_platform.h"

namespace platform::win32 {

bool Win32Platform::sha256(const std::uint8_t* data, std::size_t size, Digest& digest) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  // BCryptHashData takes at most 4 GB at a time.
  for (std::size_t at = 0; ok && at < size;) {
    const ULONG chunk = static_cast<ULONG>(size - at > 0x40000000 ? 0x40000000 : size - at);
    ok = BCryptHashData(hash, const_cast<PUCHAR>(data + at), chunk, 0) >= 0;
    at += chunk;
  }
  ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

}  // namespace platform::win32
