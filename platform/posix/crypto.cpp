// SHA-256 and ECDSA P-256 from OpenSSL's libcrypto.
#include "platform/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace platform::crypto {

// Hashes with SHA-256 and signs and verifies with ECDSA P-256, all through libcrypto's EVP calls.
// A key enters as PEM through privateKey or publicKey, which share readKey, and leaves as an EcKey
// that sign and verify cast back to reach its EVP_PKEY. Signatures cross this interface as 64 raw
// bytes, r then s, while libcrypto works in DER, so sign unpacks DER and verify rebuilds it. Both
// take a finished digest and do no hashing themselves.
bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) {
  unsigned int length = 0;
  return EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == digest.size();
}

Sha256::Sha256() : state_(EVP_MD_CTX_new()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

// The init restarts the context on each call, so one object can hash many inputs in turn, even
// after a failed call. Since the context is changed in place, two threads must not share an
// object. A failed allocation in the constructor shows up here as false.
bool Sha256::hash(const std::uint8_t* data, std::size_t size, Digest& digest) {
  // Fetched once per process and never freed, which spares each call the algorithm lookup; if the
  // fetch fails, the null stays and every later call returns false.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  auto* context = static_cast<EVP_MD_CTX*>(state_);
  unsigned int length = 0;
  return context != nullptr && kSha256 != nullptr &&
         EVP_DigestInit_ex(context, kSha256, nullptr) == 1 &&
         EVP_DigestUpdate(context, data, size) == 1 &&
         EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == digest.size();
}

namespace {

class OpenSslKey final : public EcKey {
 public:
  explicit OpenSslKey(EVP_PKEY* key) : key_(key) {}
  ~OpenSslKey() override { EVP_PKEY_free(key_); }
  OpenSslKey(const OpenSslKey&) = delete;
  OpenSslKey& operator=(const OpenSslKey&) = delete;
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

std::unique_ptr<EcKey> readKey(const std::string& pem, bool secret, std::string& error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  EVP_PKEY* key = secret ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                         : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    error = secret ? "it holds no private key in PEM" : "it holds no public key in PEM";
    return nullptr;
  }
  char group[64] = {};
  std::size_t length = 0;
  // A key without a named group, such as RSA, fails the query itself and gets the same refusal as
  // one on another curve.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1 ||
      std::string(group) != "prime256v1") {
    EVP_PKEY_free(key);
    error = "it is no ECDSA P-256 key";
    return nullptr;
  }
  return std::make_unique<OpenSslKey>(key);
}

}  // namespace

std::unique_ptr<EcKey> privateKey(const std::string& pem, std::string& error) {
  return readKey(pem, true, error);
}

std::unique_ptr<EcKey> publicKey(const std::string& pem, std::string& error) {
  return readKey(pem, false, error);
}

bool sign(const EcKey& key, const Digest& digest, Signature& signature, std::string& error) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(static_cast<const OpenSslKey&>(key).get(), nullptr);
  // The longest P-256 signature in DER is 72 bytes: a 2-byte sequence header and two integers of 2
  // + 33 bytes, the 33rd being a leading zero when the top bit is set.
  unsigned char der[80];
  std::size_t length = sizeof der;
  const bool signed_ = context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
                       EVP_PKEY_sign(context, der, &length, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(context);
  if (!signed_) {
    error = "the key did not sign";
    return false;
  }
  // libcrypto gives DER; the record holds r||s as CNG does.
  const unsigned char* at = der;
  ECDSA_SIG* parts = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length));
  // DER drops leading zeros, so each number is padded back to 32 bytes: a 31-byte r gets one zero
  // in front and s still starts at offset 32.
  const bool split = parts != nullptr &&
                     BN_bn2binpad(ECDSA_SIG_get0_r(parts), signature.data(), 32) == 32 &&
                     BN_bn2binpad(ECDSA_SIG_get0_s(parts), signature.data() + 32, 32) == 32;
  ECDSA_SIG_free(parts);
  if (!split) error = "the signature could not be read";
  return split;
}

bool verify(const EcKey& key, const Digest& digest, const Signature& signature) {
  ECDSA_SIG* parts = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // Once set0 succeeds, parts owns r and s and frees them with itself; until then they must be
  // freed separately.
  if (parts == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(parts, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(parts);
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, libcrypto allocates the buffer, hence the OPENSSL_free below.
  const int length = i2d_ECDSA_SIG(parts, &der);
  ECDSA_SIG_free(parts);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(static_cast<const OpenSslKey&>(key).get(), nullptr);
  const bool good = length > 0 && context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
                    EVP_PKEY_verify(context, der, static_cast<std::size_t>(length), digest.data(),
                                    digest.size()) == 1;
  EVP_PKEY_CTX_free(context);
  OPENSSL_free(der);
  return good;
}

}  // namespace platform::crypto
