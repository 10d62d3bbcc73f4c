/*
 * Works out what the simulated device answers to one request and records the blocks it took.
 * handle tries the faults in a fixed order, hang-up first, then the shape checks, silence, ignored
 * tries and the flood, before it draws the random ones. It only describes bytes, delays and
 * hang-ups in a Response; the caller does the sending and waiting. Accepted data goes into a map
 * keyed by block number, which image later joins into one run of bytes.
 */
#include "sim/device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/frame.h"

namespace sim {

namespace {

constexpr std::uint8_t kBlockLength = 73;
constexpr std::uint8_t kBlockCommand = 0x18;

}  // namespace

std::uint8_t floodByte(std::size_t index) {
  return static_cast<std::uint8_t>(0x80 | (index & 0x7F));
}

std::vector<std::uint8_t> blockReply(std::uint8_t code, std::uint8_t seq, int block,
                                     std::uint8_t ack) {
  const auto r = frame::blockReply(code, seq, block, ack);
  return {r.begin(), r.end()};
}

// The second seed differs from the first, so the varying number of noise bytes drawn from garbage_
// does not shift the drop and corrupt choices.
Device::Device(const Options& options)
    : options_(options), decisions_(options.seed), garbage_(options.seed ^ 0x6E6F697365ull) {}

Response Device::handle(const Request& request) {
  Response r;
  ++frames_;
  const Faults& f = options_.faults;
  // frames_ already includes this request: with hangupAfter 3, the first three are handled and the
  // fourth hangs up.
  if (f.hangupAfter >= 0 && frames_ > f.hangupAfter) {
    r.hangUp = true;
    r.note = "hang-up";
    return r;
  }
  if (request.length != kBlockLength || request.command != kBlockCommand) {
    ++rejected_;
    r.note = "not a block request (length " + std::to_string(request.length) + ", command " +
             std::to_string(request.command) + "), no answer";
    return r;
  }
  if (request.payload.size() != frame::kBlockPayloadSize ||
      request.payload[0] != frame::kBlockMarker) {
    ++rejected_;
    r.note = "block request without the 'D' marker, no answer";
    return r;
  }
  // Low byte first: 0x2C, 0x01 is block 300.
  const int block = request.payload[2] | (request.payload[3] << 8);
  ++tries_;
  r.note = "block " + std::to_string(block) + " seq " + std::to_string(request.seq) + " try " +
           std::to_string(request.tryNumber) + ": ";
  if (f.silent) {
    r.note += "silent";
    return r;
  }
  if (request.tryNumber < f.ignoreFirst) {
    r.note += "ignored";
    return r;
  }
  if (request.tryNumber < f.floodTries) {
    r.note += "flood";
    r.flood = true;
    return r;
  }
  // Both drawn on every answered try, so one fault's setting does not shift
  // the other's choices.
  const bool drop = decisions_.chance(f.drop);
  const bool corrupt = decisions_.chance(f.corrupt);

  const auto refused = f.refuse.find(block);
  const std::uint8_t ack =
      refused == f.refuse.end() ? 0 : static_cast<std::uint8_t>(refused->second);
  // Stored before a lost or corrupted reply is acted on, so the block is held even if the loader
  // sends it again; the resend overwrites the same entry and is counted once.
  if (ack == 0) blocks_[block].assign(request.payload.begin() + 4, request.payload.end());

  std::vector<std::uint8_t> reply =
      f.shortReply ? std::vector<std::uint8_t>{0x03, 0x80, 0x83}
                   : blockReply(static_cast<std::uint8_t>(f.replyCode), request.seq, block, ack);
  if (corrupt) reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
  const bool noisy = f.noise && request.tryNumber == 0;

  r.note += "ack " + std::to_string(ack);
  if (f.hangupMidReply >= 0 && frames_ > f.hangupMidReply) {
    // Long enough after the first bytes that the loader has read them and
    // waits for the rest.
    r.note += ", hang-up mid-reply";
    r.chunks.push_back(
        {options_.thinkMs, std::vector<std::uint8_t>(reply.begin(), reply.begin() + 3)});
    r.hangUpAfterMs = options_.thinkMs + 100;
    return r;
  }
  if (drop) {
    r.note += ", reply lost";
    return r;
  }
  if (corrupt) r.note += ", wrong checksum";

  std::vector<std::uint8_t> first;
  if (noisy) {
    r.note += ", noise first";
    const int count = 1 + static_cast<int>(garbage_.next() % 6);
    for (int k = 0; k < count; ++k) first.push_back(static_cast<std::uint8_t>(garbage_.next()));
    first[0] |= 0x80;  // never a length byte, so the burst cannot pass as a reply
  }
  // A 7-byte reply splits into 3 and 4, the 3-byte short one into 2 and 1, so the second piece is
  // never empty.
  const std::size_t cut = f.splitMs > 0 ? std::min<std::size_t>(3, reply.size() - 1) : reply.size();
  first.insert(first.end(), reply.begin(), reply.begin() + static_cast<long>(cut));
  r.chunks.push_back({options_.thinkMs, std::move(first)});
  int last = options_.thinkMs;
  if (cut < reply.size()) {
    last += f.splitMs;
    r.chunks.push_back(
        {last, std::vector<std::uint8_t>(reply.begin() + static_cast<long>(cut), reply.end())});
    r.note += ", split";
  }
  // Counted from the last piece: with thinkMs 2, splitMs 10 and duplicateMs 50, the chunks are due
  // at 2, 12 and 62.
  if (f.duplicateMs > 0) {
    r.chunks.push_back({last + f.duplicateMs, reply});
    r.note += ", sent twice";
  }

  // A corrupted reply or one behind noise is taken as not received, so the transfer stays open for
  // another try.
  const bool heard = !corrupt && !noisy;
  const bool lastBlock = block == 0 || (options_.blocks > 0 && blocksAccepted() >= options_.blocks);
  r.endsTransfer = heard && (ack != 0 || f.shortReply || f.replyCode != 0x80 || lastBlock);
  return r;
}

std::vector<std::uint8_t> Device::image(long size) const {
  std::vector<std::uint8_t> out;
  if (!blocks_.empty()) {
    // A highest block of 5 gives 6 * 64 = 384 zeroed bytes, and gaps keep their zeros.
    out.assign(static_cast<std::size_t>(blocks_.rbegin()->first + 1) * kBlockSize, 0);
    for (const auto& [block, data] : blocks_)
      std::memcpy(out.data() + static_cast<std::size_t>(block) * kBlockSize, data.data(),
                  data.size());
  }
  // This also pads: 384 bytes with size 400 gain 16 zeros.
  if (size >= 0) out.resize(static_cast<std::size_t>(size), 0);
  return out;
}

std::string Device::summary() const {
  char line[160];
  std::snprintf(line, sizeof line, "sim: %d blocks accepted, %d tries, %d frames rejected",
                blocksAccepted(), tries_, rejected_);
  return line;
}

}  // namespace sim
