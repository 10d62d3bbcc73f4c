// The simulated device: answers each request with the reply and faults its
// options ask for, and keeps the blocks it accepted. The program in
// sim_main.cpp feeds it the frames it reads and time; the tests feed it directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/sim_core.h"

namespace sim {

// A piece of output, due `delayMs` after the request was read.
struct Chunk {
  int delayMs = 0;
  std::vector<std::uint8_t> bytes;
};

struct Response {
  std::vector<Chunk> chunks;
  bool hangUp = false;
  int hangUpAfterMs = -1;  // hang up this long after the request, once the chunks are out
  // Bytes without pause (floodByte) from now until the next request.
  bool flood = false;
  // The loader, on reading this, has nothing more to send.
  bool endsTransfer = false;
  std::string note;  // what happened, for --verbose
};

// The device: answers requests and keeps the accepted blocks.
class Device {
 public:
  static constexpr int kBlockSize = 64;

  explicit Device(const Options& options);

  Response handle(const Request& request);
  void noteRejected() { ++rejected_; }

  int blocksAccepted() const { return static_cast<int>(blocks_.size()); }
  int tries() const { return tries_; }
  int rejected() const { return rejected_; }
  int frames() const { return frames_; }
  // Blocks 0..highest concatenated, a missing one as zeros; trimmed to
  // `size` bytes when size >= 0.
  std::vector<std::uint8_t> image(long size = -1) const;
  std::string summary() const;

 private:
  Options options_;
  Random decisions_;
  Random garbage_;
  std::map<int, std::vector<std::uint8_t>> blocks_;
  int tries_ = 0;
  int rejected_ = 0;
  int frames_ = 0;
};

// The flood's bytes cycle through 0x80..0xFF: read from any point, the first
// byte is never a reply length, so no stretch of the flood passes as a reply.
std::uint8_t floodByte(std::size_t index);

// The 7-byte reply to a block request.
std::vector<std::uint8_t> blockReply(std::uint8_t code, std::uint8_t seq, int block,
                                     std::uint8_t ack);

}  // namespace sim
