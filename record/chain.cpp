/*
 * Adds a hash chain to JSON lines and reads it back. chained() ends a record with the previous
 * line's hash and, given a key, a signature; tailOf() finds both again by fixed distances from the
 * line's end, and signatureHolds() rebuilds the signed bytes and checks them. Hash and signature
 * cover raw text, not parsed JSON, so writer and reader must agree on every byte, member order
 * included.
 */
#include "record/chain.h"

#include <algorithm>

namespace chain {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Upper case gives -1, so a digest has a single accepted spelling.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool digestOfBytes(std::string_view bytes, platform::crypto::Digest& digest) {
  return platform::crypto::sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                  digest);
}

}  // namespace

std::string hexOf(const platform::crypto::Digest& digest) {
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

bool digestOf(std::string_view text, platform::crypto::Digest& digest) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // For example "a7" is 10 * 16 + 7 = 167. A bad digit further on leaves the earlier bytes
    // stored, so `digest` has a meaning only on true.
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t a = data[i];
    // Bytes past the end count as zero and their characters become padding: the single byte 0xFF
    // gives bits 0xFF0000, indexes 63 and 48, and so "/w==".
    const std::uint32_t b = i + 1 < size ? data[i + 1] : 0;
    const std::uint32_t c = i + 2 < size ? data[i + 2] : 0;
    const std::uint32_t bits = (a << 16) | (b << 8) | c;
    out += kBase64[(bits >> 18) & 63];
    out += kBase64[(bits >> 12) & 63];
    out += i + 1 < size ? kBase64[(bits >> 6) & 63] : '=';
    out += i + 2 < size ? kBase64[bits & 63] : '=';
  }
  return out;
}

bool fromBase64(std::string_view text, std::uint8_t* out, std::size_t size) {
  if (text.size() != (size + 2) / 3 * 4) return false;
  std::size_t written = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding counts as zero wherever it stands; the re-encoding at the end settles the
      // spelling. "/x==" also decodes to 0xFF, but is refused since 0xFF is written "/w==".
      const int v = text[i + k] == '=' ? 0 : base64Value(text[i + k]);
      if (v < 0) return false;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    for (int shift = 16; shift >= 0 && written < size; shift -= 8)
      out[written++] = static_cast<std::uint8_t>((bits >> shift) & 0xFF);
  }
  // One spelling only: padding where it belongs, no stray bits.
  return base64(out, size) == text;
}

// An empty string means the hash could not be computed; chained() refuses a previous hash that is
// not 64 long, so the failure cannot enter a record.
std::string lineHash(std::string_view line) {
  platform::crypto::Digest digest{};
  return digestOfBytes(line, digest) ? hexOf(digest) : std::string();
}

bool chained(std::string_view record, const std::string& prevHex,
             const platform::crypto::EcKey* key, std::string& line, std::string& error) {
  if (record.empty() || record.back() != '}' || prevHex.size() != 64) {
    error = "the record cannot be chained";
    return false;
  }
  line.assign(record.substr(0, record.size() - 1));
  line += ",\"";
  line += kPrev;
  line += "\":\"" + prevHex + "\"";
  if (key != nullptr) {
    platform::crypto::Digest digest{};
    // The signature covers a whole object, closing brace included, with `prev` already in it;
    // signatureHolds() must rebuild exactly these bytes. If signing fails, `line` is left
    // unfinished.
    const std::string signedLine = line + "}";
    platform::crypto::Signature signature{};
    if (!digestOfBytes(signedLine, digest) ||
        !platform::crypto::sign(*key, digest, signature, error))
      return false;
    line += ",\"";
    line += kSig;
    line += "\":\"" + base64(signature.data(), signature.size()) + "\"";
  }
  line += '}';
  return true;
}

// The views in the result point into the text of `line`, which must outlive them.
Tail tailOf(std::string_view line) {
  Tail tail;
  if (line.empty() || line.back() != '}') return tail;
  std::string_view rest = line.substr(0, line.size() - 1);
  tail.signedPart = rest;
  // ,"sig":"<88 base64>"
  constexpr std::string_view kSigStart = R"(,"sig":")";
  constexpr std::size_t kSigText = 88;
  if (rest.size() > kSigStart.size() + kSigText + 1 && rest.back() == '"') {
    // The size test above keeps the subtraction from wrapping: the shortest `rest` it lets through
    // is 98 long, and 98 - 1 - 88 - 8 = 1.
    const std::size_t at = rest.size() - 1 - kSigText - kSigStart.size();
    const std::string_view sig = rest.substr(at + kSigStart.size(), kSigText);
    if (rest.substr(at, kSigStart.size()) == kSigStart &&
        std::all_of(sig.begin(), sig.end(),
                    [](char c) { return base64Value(c) >= 0 || c == '='; })) {
      tail.hasSig = true;
      tail.sig = rest.substr(at + kSigStart.size(), kSigText);
      // With `sig` cut off, `prev` stands at the end of `rest`, so the one test below serves
      // signed and unsigned lines.
      rest = rest.substr(0, at);
      tail.signedPart = rest;
    }
  }
  // ,"prev":"<64 hex>"
  constexpr std::string_view kPrevStart = R"(,"prev":")";
  if (rest.size() > kPrevStart.size() + 64 + 1 && rest.back() == '"') {
    const std::size_t at = rest.size() - 1 - 64 - kPrevStart.size();
    if (rest.substr(at, kPrevStart.size()) == kPrevStart) {
      tail.hasPrev = true;
      tail.prev = rest.substr(at + kPrevStart.size(), 64);
    }
  }
  return tail;
}

bool signatureHolds(const Tail& tail, const platform::crypto::EcKey& key) {
  platform::crypto::Signature signature{};
  if (!tail.hasSig || !fromBase64(tail.sig, signature.data(), signature.size())) return false;
  std::string signedLine(tail.signedPart);
  signedLine += '}';
  platform::crypto::Digest digest{};
  return digestOfBytes(signedLine, digest) && platform::crypto::verify(key, digest, signature);
}

}  // namespace chain
