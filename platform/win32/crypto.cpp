// SHA-256 and ECDSA P-256 from CNG (BCrypt), the system's own crypto.
// windows.h (through win32_internal.h) must come first: bcrypt.h builds on its types.
#include "platform/win32/win32_internal.h"
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/ec_key_der.h"

namespace platform::crypto {

// BCrypt calls return an NTSTATUS, negative on failure, hence the tests against 0. Once a step
// fails, ok skips the later ones, but the handles are still released.
bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  // BCryptHashData takes at most 4 GB at a time.
  for (std::size_t at = 0; ok && at < size;) {
    // Pieces of 1 GiB keep the length within a ULONG: 0x50000000 bytes go as 0x40000000 and then
    // 0x10000000. With size 0 the loop never runs and the digest is that of the empty message.
    const ULONG chunk = static_cast<ULONG>(size - at > 0x40000000 ? 0x40000000 : size - at);
    ok = BCryptHashData(hash, const_cast<PUCHAR>(data + at), chunk, 0) >= 0;
    at += chunk;
  }
  ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
  // The hash goes before the provider it was created from.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

// CNG's hash objects are cheap once the provider is open.
Sha256::Sha256() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // A failed open is not reported here; hash() tests state_ for null and takes the slower way.
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0)
    state_ = algorithm;
}

Sha256::~Sha256() {
  if (state_ != nullptr) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(state_), 0);
}

bool Sha256::hash(const std::uint8_t* data, std::size_t size, Digest& digest) {
  // BCryptHash takes its length as a ULONG, so a size above 0xFFFFFFFF would be cut by the cast.
  // Such data, or a missing provider, goes to the function above, which opens a provider for the
  // call and feeds the data in pieces.
  if (state_ == nullptr || size > 0xFFFFFFFFu) return crypto::sha256(data, size, digest);
  return BCryptHash(static_cast<BCRYPT_ALG_HANDLE>(state_), nullptr, 0, const_cast<PUCHAR>(data),
                    static_cast<ULONG>(size), digest.data(),
                    static_cast<ULONG>(digest.size())) >= 0;
}

namespace {

// Owns the key and the provider it was imported through, and releases them in that order. Copying
// is deleted because two owners would release the same handles twice.
class CngKey final : public EcKey {
 public:
  CngKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE key) : algorithm_(algorithm), key_(key) {}
  ~CngKey() override {
    BCryptDestroyKey(key_);
    BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  CngKey(const CngKey&) = delete;
  CngKey& operator=(const CngKey&) = delete;
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_ALG_HANDLE algorithm_;
  BCRYPT_KEY_HANDLE key_;
};

// CNG takes a key only as its numbers: a header, x, y, and for a private key d.
std::unique_ptr<EcKey> importKey(const der::EcNumbers& numbers, bool secret, std::string& error) {
  // The numbers follow the 8-byte header without gaps. With cbKey at 32, CNG expects 8 + 32 + 32 =
  // 72 bytes for a public key and 104 with d; the magic and the blob type passed to the import
  // must both match that choice.
  std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB));
  BCRYPT_ECCKEY_BLOB header{};
  header.dwMagic = secret ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = 32;
  std::memcpy(blob.data(), &header, sizeof header);
  blob.insert(blob.end(), numbers.x.begin(), numbers.x.end());
  blob.insert(blob.end(), numbers.y.begin(), numbers.y.end());
  if (secret) blob.insert(blob.end(), numbers.d.begin(), numbers.d.end());
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) < 0) {
    error = "the system offers no ECDSA P-256";
    return nullptr;
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  if (BCryptImportKeyPair(algorithm, nullptr,
                          secret ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, &key,
                          blob.data(), static_cast<ULONG>(blob.size()), 0) < 0) {
    // No CngKey owns the provider yet, so it is closed by hand on this path.
    BCryptCloseAlgorithmProvider(algorithm, 0);
    error = "the system refused the key";
    return nullptr;
  }
  return std::make_unique<CngKey>(algorithm, key);
}

}  // namespace

// A null result comes with its reason in error: either the PEM did not parse, or importKey() could
// not get the key into CNG.
std::unique_ptr<EcKey> privateKey(const std::string& pem, std::string& error) {
  der::EcNumbers numbers;
  if (!der::privateNumbers(pem, numbers)) {
    error = "it holds no ECDSA P-256 private key in PEM";
    return nullptr;
  }
  return importKey(numbers, true, error);
}

std::unique_ptr<EcKey> publicKey(const std::string& pem, std::string& error) {
  der::EcNumbers numbers;
  if (!der::publicNumbers(pem, numbers)) {
    error = "it holds no ECDSA P-256 public key in PEM";
    return nullptr;
  }
  return importKey(numbers, false, error);
}

bool sign(const EcKey& key, const Digest& digest, Signature& signature, std::string& error) {
  ULONG length = 0;
  // The cast is unchecked, so key must come from privateKey() or publicKey() above. CNG writes a
  // P-256 signature as raw r and s, 32 bytes each, not as DER; a length other than the whole of
  // signature counts as a failure.
  const bool ok =
      BCryptSignHash(static_cast<const CngKey&>(key).get(), nullptr,
                     const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                     signature.data(), static_cast<ULONG>(signature.size()), &length, 0) >= 0 &&
      length == signature.size();
  if (!ok) error = "the key did not sign";
  return ok;
}

// False covers a signature that does not match as well as a call that failed; the two are not told
// apart. The signature is taken in the raw form that sign() writes.
bool verify(const EcKey& key, const Digest& digest, const Signature& signature) {
  return BCryptVerifySignature(static_cast<const CngKey&>(key).get(), nullptr,
                               const_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
                               const_cast<PUCHAR>(signature.data()),
                               static_cast<ULONG>(signature.size()), 0) >= 0;
}

}  // namespace platform::crypto
