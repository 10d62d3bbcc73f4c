// The system's own crypto (libcrypto on POSIX, CNG on Windows): SHA-256 and
// ECDSA P-256 signatures, for the records' chain. Free of the rest of the
// platform, so that the report program links it alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::crypto {

using Digest = std::array<std::uint8_t, 32>;
// r then s, 32 bytes each, big-endian (IEEE P1363, as CNG gives it).
using Signature = std::array<std::uint8_t, 64>;

// False when the library is not available.
bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest);

// SHA-256 again and again (the lines of a long record file): the library's
// digest is looked up once, not per call. One thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool hash(const std::uint8_t* data, std::size_t size, Digest& digest);

 private:
  void* state_ = nullptr;
};

// An ECDSA P-256 key: the private one signs, the public one verifies.
class EcKey {
 public:
  virtual ~EcKey() = default;
};

// From PEM text: "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" (SEC1) for a
// private key, "PUBLIC KEY" for a public one; any other curve is refused.
// None, with the reason, when the text holds no such key.
std::unique_ptr<EcKey> privateKey(const std::string& pem, std::string& error);
std::unique_ptr<EcKey> publicKey(const std::string& pem, std::string& error);

bool sign(const EcKey& key, const Digest& digest, Signature& signature, std::string& error);
bool verify(const EcKey& key, const Digest& digest, const Signature& signature);

}  // namespace platform::crypto
