// The request and reply frames the device speaks, shared by the loader and the
// simulated device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace frame {

// Block request: frame length 0x49 (73 bytes), command code 0x18.
inline constexpr std::int16_t kBlockCommand = 0x4918;
inline constexpr int kHeaderSize = 4;
inline constexpr int kBlockPayloadSize = 68;
inline constexpr int kBlockDataSize = 64;
inline constexpr std::uint8_t kBlockMarker = 0x44;  // 'D'
inline constexpr std::uint8_t kBlockReplyCode = 0x80;
inline constexpr int kAckOffset = 5;
inline constexpr int kBlockReplySize = 7;

// 8-bit additive checksum.
inline std::uint8_t sum8(const std::uint8_t* bytes, std::size_t count, std::uint8_t start = 0) {
  unsigned s = start;
  for (std::size_t i = 0; i < count; ++i) s += bytes[i];
  return static_cast<std::uint8_t>(s);
}

// The reply's own length: its first byte read as a signed value.
inline int replyLength(const std::uint8_t* bytes) { return static_cast<std::int8_t>(bytes[0]); }

// True when `count` gathered bytes are exactly one reply whose length byte and
// checksum are right. A first byte of 1 or of 0x80 and above is never valid.
inline bool isValidReply(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return false;
  const int r = replyLength(bytes);
  if (r < 1 || static_cast<std::size_t>(r) != count) return false;
  return sum8(bytes, static_cast<std::size_t>(r - 1)) == bytes[r - 1];
}

// True when the bytes gathered so far hold a whole frame by its length byte
// (2..127), so nothing more needs to be waited for.
inline bool holdsCompleteFrame(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return false;
  const int r = replyLength(bytes);
  return r >= 2 && count >= static_cast<std::size_t>(r);
}

// The device's 7-byte reply to a block request: 07, the reply code, the
// request's sequence number, the block number (low byte first), the
// acknowledgement, and the checksum.
inline std::array<std::uint8_t, kBlockReplySize> blockReply(std::uint8_t code, std::uint8_t seq,
                                                            int block, std::uint8_t ack) {
  std::array<std::uint8_t, kBlockReplySize> r = {kBlockReplySize,
                                                 code,
                                                 seq,
                                                 static_cast<std::uint8_t>(block & 0xFF),
                                                 static_cast<std::uint8_t>((block >> 8) & 0xFF),
                                                 ack,
                                                 0};
  r[6] = sum8(r.data(), 6);
  return r;
}

}  // namespace frame
