// The raw numbers of an ECDSA P-256 key in PEM, for a crypto library that
// imports keys only as numbers (CNG). Plain code on both systems, so that the
// POSIX tests hold it against libcrypto.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::crypto::der {

// x and y of the public point, and for a private key d: 32 bytes each.
struct EcNumbers {
  std::vector<std::uint8_t> x, y, d;
};

// The bytes between "-----BEGIN LABEL-----" and its END line, base64 decoded;
// empty when there is no such block or it is not base64.
inline std::vector<std::uint8_t> pemBlock(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  const std::size_t from = pem.find(begin);
  if (from == std::string::npos) return {};
  const std::size_t to = pem.find(end, from + begin.size());
  if (to == std::string::npos) return {};
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  bool padded = false;
  for (std::size_t i = from + begin.size(); i < to; ++i) {
    const char c = pem[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      padded = true;
      continue;
    } else if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      continue;
    } else {
      return {};
    }
    if (padded) return {};
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// One DER element at a time, never past its end.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}
  // The next element if it has `tag`: its content in `inner`.
  bool take(std::uint8_t tag, Reader& inner) {
    if (end_ - at_ < 2 || *at_ != tag) return false;
    const std::uint8_t* p = at_ + 1;
    std::size_t length = *p++;
    if (length & 0x80) {
      const std::size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 2 || static_cast<std::size_t>(end_ - p) < bytes) return false;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | *p++;
    }
    if (static_cast<std::size_t>(end_ - p) < length) return false;
    inner = Reader(p, length);
    at_ = p + length;
    return true;
  }
  bool peek(std::uint8_t tag) const { return at_ < end_ && *at_ == tag; }
  bool empty() const { return at_ == end_; }
  bool is(const std::vector<std::uint8_t>& bytes) const {
    return static_cast<std::size_t>(end_ - at_) == bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), at_);
  }
  const std::uint8_t* data() const { return at_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

inline const std::vector<std::uint8_t> kEcPublicKeyOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
inline const std::vector<std::uint8_t> kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// AlgorithmIdentifier { ecPublicKey, prime256v1 }.
inline bool p256Algorithm(Reader& outer) {
  Reader algorithm(nullptr, 0), oid(nullptr, 0), curve(nullptr, 0);
  return outer.take(0x30, algorithm) && algorithm.take(0x06, oid) && oid.is(kEcPublicKeyOid) &&
         algorithm.take(0x06, curve) && curve.is(kP256Oid);
}

// A BIT STRING holding an uncompressed point: 0, 4, x, y.
inline bool point(Reader bits, EcNumbers& key) {
  if (bits.size() != 66 || bits.data()[0] != 0 || bits.data()[1] != 4) return false;
  key.x.assign(bits.data() + 2, bits.data() + 34);
  key.y.assign(bits.data() + 34, bits.data() + 66);
  return true;
}

// SEC1's ECPrivateKey; its curve, when named, must be P-256, and its public
// point must be there.
inline bool sec1(Reader outer, EcNumbers& key) {
  Reader body(nullptr, 0), version(nullptr, 0), secret(nullptr, 0);
  if (!outer.take(0x30, body) || !body.take(0x02, version) || !version.is({1}) ||
      !body.take(0x04, secret) || secret.size() != 32)
    return false;
  key.d.assign(secret.data(), secret.data() + 32);
  Reader tagged(nullptr, 0);
  if (body.peek(0xA0)) {
    Reader oid(nullptr, 0);
    if (!body.take(0xA0, tagged) || !tagged.take(0x06, oid) || !oid.is(kP256Oid)) return false;
  }
  Reader bits(nullptr, 0);
  return body.take(0xA1, tagged) && tagged.take(0x03, bits) && point(bits, key);
}

// A private key in PEM: PKCS#8 ("PRIVATE KEY") or SEC1 ("EC PRIVATE KEY").
inline bool privateNumbers(const std::string& pem, EcNumbers& key) {
  std::vector<std::uint8_t> bytes = pemBlock(pem, "EC PRIVATE KEY");
  if (!bytes.empty()) return sec1(Reader(bytes.data(), bytes.size()), key);
  bytes = pemBlock(pem, "PRIVATE KEY");
  Reader outer(bytes.data(), bytes.size()), body(nullptr, 0), version(nullptr, 0),
      inner(nullptr, 0);
  return !bytes.empty() && outer.take(0x30, body) && body.take(0x02, version) && version.is({0}) &&
         p256Algorithm(body) && body.take(0x04, inner) && sec1(inner, key);
}

// A public key in PEM ("PUBLIC KEY", SubjectPublicKeyInfo).
inline bool publicNumbers(const std::string& pem, EcNumbers& key) {
  const std::vector<std::uint8_t> bytes = pemBlock(pem, "PUBLIC KEY");
  Reader outer(bytes.data(), bytes.size()), body(nullptr, 0), bits(nullptr, 0);
  return !bytes.empty() && outer.take(0x30, body) && p256Algorithm(body) && body.take(0x03, bits) &&
         point(bits, key);
}

}  // namespace platform::crypto::der
