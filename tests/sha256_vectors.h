// Published SHA-256 test vectors (FIPS 180-2, appendix B), shared by the
// POSIX and the Windows checks of the platform's crypto.
#pragma once

#include <string>

// Pairs each message with its expected SHA-256 digest in lowercase hex. A check hashes the
// message, passes the raw digest through hexOf and compares the two as text.
struct Sha256Vector {
  std::string message;
  const char* digest;
};

inline const Sha256Vector* sha256Vectors(std::size_t& count) {
  static const Sha256Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The count comes from the array itself, 4 here, so a vector added above reaches callers without
  // another change.
  count = sizeof vectors / sizeof vectors[0];
  return vectors;
}

inline std::string hexOf(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: 0x1F becomes "1f".
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}
