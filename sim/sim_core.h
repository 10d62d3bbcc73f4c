// The simulated device's reading of the line and its settings: request
// frames cut off a byte stream, the faults chosen on its command line, and
// the random numbers behind them. The device itself is in device.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One request frame as the device reads it: byte 0 the frame length L, then
// command code, sequence number, try number, L - 5 payload bytes, checksum.
struct Request {
  std::uint8_t length = 0;
  std::uint8_t command = 0;
  std::uint8_t seq = 0;
  std::uint8_t tryNumber = 0;
  std::vector<std::uint8_t> payload;
};

// Cuts the incoming byte stream into frames.
//
// A frame starts at the first byte after the line has been quiet for at least
// kQuietMs, or right after a valid frame. Its first byte must be a length of
// 5 to 127; once that many bytes are in, the checksum (sum of bytes 0..L-2)
// must equal the last byte. A frame that fails either check, and one cut
// short by a quiet spell, is rejected, and the rest of that burst is skipped
// until the next quiet spell. The loader leaves at least 50 ms between
// requests (20 ms reply delay, 30 ms pause), so one burst is one request.
class FrameReader {
 public:
  static constexpr std::uint64_t kQuietMs = 25;

  struct Event {
    bool valid = false;
    Request request;     // when valid
    std::string reason;  // when rejected
  };

  // Bytes read off the line at time nowMs.
  void feed(const std::uint8_t* bytes, std::size_t count, std::uint64_t nowMs,
            std::vector<Event>& events);
  // Time passing with no bytes: a partial frame is rejected once the line has
  // been quiet for kQuietMs.
  void tick(std::uint64_t nowMs, std::vector<Event>& events);
  // When tick next has something to do, if ever.
  std::optional<std::uint64_t> nextDeadline() const;

 private:
  void endBurst(std::vector<Event>& events);

  std::vector<std::uint8_t> frame_;
  bool skipping_ = false;
  std::uint64_t lastByteMs_ = 0;
};

// Deterministic random numbers, the same on every platform and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // True with probability p.
  bool chance(double p);

 private:
  std::uint64_t state_;
};

struct Faults {
  int ignoreFirst = 0;        // no reply to tries 0..K-1 of every block
  double drop = 0;            // probability of losing a reply
  double corrupt = 0;         // probability of a wrong checksum in a reply
  bool noise = false;         // garbage before the reply to the first try of every block
  int splitMs = 0;            // reply in two pieces this far apart (0: one piece)
  int duplicateMs = 0;        // the same reply again this long after its end (0: once)
  std::map<int, int> refuse;  // block -> acknowledgement code
  int replyCode = 0x80;
  bool shortReply = false;  // answer 03 80 83
  bool silent = false;
  int hangupAfter = -1;  // answer this many frames, hang up on the next
  // Answer this many frames, then send the first bytes of the next reply and
  // hang up while the loader is still gathering it.
  int hangupMidReply = -1;
  int floodTries = 0;  // tries 0..K-1 of every block get a stream of bytes without pause
};

struct Options {
  Faults faults;
  std::uint64_t seed = 1;
  int blocks = 0;  // 0: the transfer ends with block 0
  std::string out;
  long size = -1;  // trim the written image to this many bytes
  double timeoutSec = 0;
  int idleMs = 3000;
  int runs = 1;  // loader runs served one after the other on the same line
  int thinkMs = 2;
  long pace = 0;  // baud; 0: replies go out at once
  bool ctty = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Parses the command line (argv[0] is the program). Returns false with a
// message for a bad one.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error);
const char* usageText();

}  // namespace sim
