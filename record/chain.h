// The records' chain: every record names the line before it in its file by
// that line's SHA-256 (`prev`), and may be signed (`sig`, its last member).
// Written by Report::append, checked by baseloader-report --verify; header and
// code need nothing of the loader but the system's crypto.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "record/fields.h"

namespace chain {

inline constexpr const char* kPrev = fields::kPrev;
inline constexpr const char* kSig = fields::kSig;

std::string hexOf(const platform::crypto::Digest& digest);
// False when `text` is not 64 hex digits (lower case, as written).
bool digestOf(std::string_view text, platform::crypto::Digest& digest);

std::string base64(const std::uint8_t* data, std::size_t size);
// False when `text` is not the base64 of exactly `size` bytes.
bool fromBase64(std::string_view text, std::uint8_t* out, std::size_t size);

// The hex SHA-256 of a line as it stands, without its line feed.
std::string lineHash(std::string_view line);

// A record line (one JSON object, no line feed) with `prev` added as its
// last member, then, with a key, `sig` after it over the line so far. False,
// with the reason, when it cannot be signed.
bool chained(std::string_view record, const std::string& prevHex,
             const platform::crypto::EcKey* key, std::string& line, std::string& error);

// What a line's end says of the chain: the line must end so, exactly,
// for its `prev` and `sig` to count; a member of that name anywhere else is
// none of the chain's.
struct Tail {
  bool hasPrev = false;
  std::string_view prev;  // the 64 hex digits
  bool hasSig = false;
  std::string_view sig;  // the base64
  // The bytes that `sig` signs: the line without its `sig` member (the
  // closing brace put back by the caller: signedPart + "}").
  std::string_view signedPart;
};
Tail tailOf(std::string_view line);

// Whether `sig` of the line is the key's over its bytes without it.
bool signatureHolds(const Tail& tail, const platform::crypto::EcKey& key);

}  // namespace chain
