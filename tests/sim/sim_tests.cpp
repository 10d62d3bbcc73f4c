// The simulated device's own logic: how it cuts the line into frames and
// finds its way back after garbage, what it answers, and its fault choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/sim_core.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<sim::FrameReader::Event>;

// A block request as the loader puts it on the line, written out by hand.
Bytes blockRequest(std::uint8_t seq, std::uint8_t tryNumber, int block, std::uint8_t fill) {
  // The length byte counts the whole frame, itself and the checksum included: 8 bytes here, 64 of
  // data and 1 checksum make 73, or 0x49. The block number goes low byte first, so 0x1234 is sent
  // as 34 12.
  Bytes f = {0x49,
             0x18,
             seq,
             tryNumber,
             0x44,
             0x00,
             static_cast<std::uint8_t>(block & 0xFF),
             static_cast<std::uint8_t>(block >> 8)};
  for (int i = 0; i < 64; ++i) f.push_back(static_cast<std::uint8_t>(fill + i));
  // The checksum is the sum of every byte before it, cut to its low 8 bits by the cast below. It
  // has to be added last, since it covers the length byte and the data too.
  unsigned sum = 0;
  for (auto b : f) sum += b;
  f.push_back(static_cast<std::uint8_t>(sum));
  return f;
}

// Runs the frame through a fresh reader, so a device test gets a request decoded the same way as
// on the line. The frame must be valid; with no event at all, at(0) throws and ends the test
// instead of reading past the end.
sim::Request requestOf(const Bytes& frame) {
  sim::FrameReader reader;
  Events events;
  reader.feed(frame.data(), frame.size(), 0, events);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(events.at(0).valid) << events.at(0).reason;
  return events.at(0).request;
}

// atMs is a time on the reader's clock, not a pause since the previous piece, so the pieces must
// be listed in rising order.
struct Timed {
  std::uint64_t atMs;
  Bytes bytes;
};

// Feeds each piece at its time and returns what came out, ticking once more
// well after the last piece.
Events play(const std::vector<Timed>& pieces) {
  sim::FrameReader reader;
  Events events;
  std::uint64_t last = 0;
  for (const auto& p : pieces) {
    // The tick goes before the feed so that a quiet spell which has already run out ends the old
    // partial frame before the new bytes can be joined to it.
    reader.tick(p.atMs, events);
    reader.feed(p.bytes.data(), p.bytes.size(), p.atMs, events);
    last = p.atMs;
  }
  // Without this last tick a frame cut short by the end of the pieces would leave no event to
  // check.
  reader.tick(last + 1000, events);
  return events;
}

TEST(FrameReader, TakesARequestWrittenInThreePieces) {
  // 0xFF data makes the checksum wrap several times.
  const Bytes f = blockRequest(7, 3, 0x1234, 0xC0);
  // The cuts fall after the four head bytes and just before the checksum, giving pieces of 4, 68
  // and 1 bytes. The last two arrive in the same millisecond, so the reader must not depend on
  // time passing between pieces.
  const Events events = play({{0, Bytes(f.begin(), f.begin() + 4)},
                              {1, Bytes(f.begin() + 4, f.end() - 1)},
                              {1, Bytes(f.end() - 1, f.end())}});
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].valid) << events[0].reason;
  const sim::Request& r = events[0].request;
  EXPECT_EQ(r.length, 0x49);
  EXPECT_EQ(r.command, 0x18);
  EXPECT_EQ(r.seq, 7);
  EXPECT_EQ(r.tryNumber, 3);
  // The payload leaves out the four head bytes and the checksum. For a block request that is 73 -
  // 5 = 68 bytes, starting with the 0x44 marker.
  EXPECT_EQ(r.payload, Bytes(f.begin() + 4, f.end() - 1));
}

TEST(FrameReader, ShortestAndBackToBackFrames) {
  // Five bytes are a frame with no payload: length, command, sequence, try and checksum, where 5 +
  // 1 + 2 + 3 = 0x0B.
  const Bytes minimal = {0x05, 0x01, 0x02, 0x03, 0x0B};
  Bytes both = minimal;
  const Bytes block = blockRequest(1, 0, 0, 0);
  both.insert(both.end(), block.begin(), block.end());
  // Both frames arrive in one feed, so the reader has to go on with the bytes left over after the
  // first frame instead of dropping them.
  const Events events = play({{0, both}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].valid);
  EXPECT_TRUE(events[0].request.payload.empty());
  EXPECT_TRUE(events[1].valid);
  EXPECT_EQ(events[1].request.length, 73);
}

// Each bad burst is rejected once, and the next request after a quiet spell
// is read again.
TEST(FrameReader, RejectsABadBurstOnceAndResynchronises) {
  const Bytes good = blockRequest(2, 0, 5, 0x10);
  Bytes badSum = good;
  // Flipping the lowest bit puts the checksum off by exactly one and leaves the length and the
  // data intact.
  badSum.back() ^= 0x01;
  Bytes badSumThenGood = badSum;
  badSumThenGood.insert(badSumThenGood.end(), good.begin(), good.end());
  const Bytes noLength = {0x49 + 0x80, 0x18, 0x02, 0x00};  // a high length byte
  // The name is more than a label: the check on the number of events below picks out one case by
  // it.
  const struct {
    const char* name;
    std::vector<Timed> pieces;
  } cases[] = {
      {"bad checksum", {{0, badSum}}},
      {"length byte 0", {{0, {0x00, 0x49, 0x18}}}},
      {"length byte 4", {{0, {0x04, 0x01, 0x02, 0x07}}}},
      {"length byte 0x80 and up", {{0, noLength}}},
      {"frame cut short by quiet", {{0, Bytes(good.begin(), good.begin() + 40)}}},
      // The request that follows a bad one in the same burst is lost with it.
      {"good frame glued to a bad one", {{0, badSumThenGood}}},
      // A pause inside a request: the rest of it must not pass as a frame
      // (its first byte, 'D', looks like a length).
      {"gap inside a request",
       {{0, Bytes(good.begin(), good.begin() + 4)}, {30, Bytes(good.begin() + 4, good.end())}}},
  };
  for (const auto& c : cases) {
    std::vector<Timed> pieces = c.pieces;
    // The good request comes 40 ms after the last piece, so kQuietMs may not be longer than that.
    // The gap case is stricter: with a quiet spell above 30 ms its two halves would join into a
    // valid frame.
    pieces.push_back({pieces.back().atMs + 40, good});
    const Events events = play(pieces);
    ASSERT_GE(events.size(), 2u) << c.name;
    // The last event is the good request, so the loop stops one short of it. Writing i + 1 <
    // size() also avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
      EXPECT_FALSE(events[i].valid) << c.name << ": event " << i;
    EXPECT_TRUE(events.back().valid) << c.name << ": " << events.back().reason;
    // Payload bytes 2 and 3 hold the block number, low byte first. The 5 shows that the request
    // read last is the good one, with its bytes in the right places.
    EXPECT_EQ(events.back().request.payload[2], 5) << c.name;
    // A gap makes two bursts out of one request, the cut head and the 69 bytes after it, and each
    // may be rejected on its own. The number of events is therefore left open for this case.
    if (std::string(c.name) != "gap inside a request") {
      EXPECT_EQ(events.size(), 2u) << c.name << ": one rejection per burst";
    }
  }
}

TEST(FrameReader, WaitsForTheQuietSpellBeforeDroppingAPartialFrame) {
  const Bytes good = blockRequest(1, 0, 0, 0);
  sim::FrameReader reader;
  Events events;
  // Ten of the 73 bytes arrive at 100 ms, so the deadline must count from that moment and not from
  // zero.
  reader.feed(good.data(), 10, 100, events);
  ASSERT_TRUE(reader.nextDeadline().has_value());
  EXPECT_EQ(*reader.nextDeadline(), 100 + sim::FrameReader::kQuietMs);
  reader.tick(100 + sim::FrameReader::kQuietMs - 1, events);
  EXPECT_TRUE(events.empty());
  // The rest, late but inside the quiet spell, still completes the frame.
  reader.feed(good.data() + 10, good.size() - 10, 100 + sim::FrameReader::kQuietMs - 1, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].valid);
  // With no partial frame held there is nothing to time out, so the reader reports no deadline.
  EXPECT_FALSE(reader.nextDeadline().has_value());
}

// Drops the delays and the chunk borders, so a reply can be compared byte for byte however it was
// split.
Bytes joined(const sim::Response& r) {
  Bytes all;
  for (const auto& c : r.chunks) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
  return all;
}

TEST(Device, AnswersABlockRequestAndKeepsItsData) {
  sim::Options o;
  sim::Device device(o);
  // The two bytes of 0x0102 differ, so swapping them in the reply or in the place where the data
  // is stored would show.
  const sim::Response r = device.handle(requestOf(blockRequest(0x42, 0, 0x0102, 0xF0)));
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].delayMs, o.thinkMs);
  // 07 80 seq lo hi ack, then the sum of those six.
  EXPECT_EQ(r.chunks[0].bytes,
            (Bytes{0x07, 0x80, 0x42, 0x02, 0x01, 0x00,
                   static_cast<std::uint8_t>(0x07 + 0x80 + 0x42 + 0x02 + 0x01)}));
  EXPECT_FALSE(r.endsTransfer);
  EXPECT_EQ(device.blocksAccepted(), 1);
  const Bytes image = device.image();
  // The image reaches to the end of the highest block received: 0x0102 is 258, so it holds 259
  // blocks of 64 bytes, 16576 in all.
  ASSERT_EQ(image.size(), 0x0103u * 64);
  EXPECT_EQ(image[std::size_t{0x0102} * 64], 0xF0);
  EXPECT_EQ(image[0x0102 * 64 + 63], static_cast<std::uint8_t>(0xF0 + 63));
  EXPECT_EQ(image[0], 0);  // a block never sent reads as zeros
}

TEST(Device, RepeatedBlockOverwritesAndImageIsTrimmed) {
  sim::Options o;
  sim::Device device(o);
  device.handle(requestOf(blockRequest(1, 0, 1, 0x10)));
  // The same block again as try 1, with other data. It counts as a third try but not as another
  // accepted block, and its data replaces the first.
  device.handle(requestOf(blockRequest(1, 1, 1, 0x20)));
  const sim::Response last = device.handle(requestOf(blockRequest(2, 0, 0, 0x30)));
  // Block 0 is the last one of a transfer, since the loader sends from the highest block down.
  // Accepting it ends the transfer.
  EXPECT_TRUE(last.endsTransfer);
  EXPECT_EQ(device.blocksAccepted(), 2);
  EXPECT_EQ(device.tries(), 3);
  const Bytes image = device.image();
  ASSERT_EQ(image.size(), 128u);
  EXPECT_EQ(image[0], 0x30);
  EXPECT_EQ(image[64], 0x20);
  // A given size decides the length whatever was received: 70 cuts the 128 bytes short and 200
  // goes beyond them.
  EXPECT_EQ(device.image(70).size(), 70u);
  EXPECT_EQ(device.image(200).size(), 200u);
  EXPECT_EQ(device.summary(), "sim: 2 blocks accepted, 3 tries, 0 frames rejected");
}

TEST(Device, ReplyFaults) {
  sim::Options refuse;
  // The key is the block number and the value is the acknowledgement byte sent back for it, so
  // block 2 is answered with ack 3.
  refuse.faults.refuse[2] = 3;
  sim::Options code;
  code.faults.replyCode = 0x81;
  sim::Options shortReply;
  shortReply.faults.shortReply = true;
  const struct {
    const char* name;
    // A reference, so the three Options above must outlive the table. Two cases share the refusing
    // one to show that a refusal concerns just its own block.
    const sim::Options& options;
    int block;
    Bytes reply;
    bool stored;
  } cases[] = {
      {"refused block", refuse, 2, {0x07, 0x80, 0x05, 0x02, 0x00, 0x03, 0x91}, false},
      {"other block of a refusing device",
       refuse,
       1,
       {0x07, 0x80, 0x05, 0x01, 0x00, 0x00, 0x8D},
       true},
      {"reply code", code, 1, {0x07, 0x81, 0x05, 0x01, 0x00, 0x00, 0x8E}, true},
      {"short reply", shortReply, 1, {0x03, 0x80, 0x83}, true},
  };
  for (const auto& c : cases) {
    sim::Device device(c.options);
    const sim::Response r = device.handle(requestOf(blockRequest(5, 0, c.block, 0)));
    EXPECT_EQ(joined(r), c.reply) << c.name;
    // A wrong reply code or a short reply spoils just the answer: the block itself is still
    // stored. Only a refused block is not.
    EXPECT_EQ(device.blocksAccepted(), c.stored ? 1 : 0) << c.name;
    // Every one of these but a plain accepted block ends the loader's transfer.
    EXPECT_EQ(r.endsTransfer, c.reply != sim::blockReply(0x80, 5, c.block, 0)) << c.name;
  }
}

TEST(Device, IgnoresTheFirstTriesOfEveryBlock) {
  sim::Options o;
  o.faults.ignoreFirst = 2;
  sim::Device device(o);
  // Two blocks are needed to show that the ignored tries are counted per block. With one count for
  // the whole transfer, block 0 would be answered at its first try.
  for (int block : {1, 0}) {
    for (std::uint8_t t = 0; t < 3; ++t) {
      const sim::Response r = device.handle(requestOf(blockRequest(1, t, block, 0)));
      EXPECT_EQ(r.chunks.empty(), t < 2) << "block " << block << " try " << int(t);
    }
  }
  // Ignored tries are counted too: three for each of the two blocks.
  EXPECT_EQ(device.tries(), 6);
  EXPECT_EQ(device.blocksAccepted(), 2);
}

TEST(Device, AnswersOnlyBlockRequests) {
  sim::Device device{sim::Options{}};
  Bytes noMarker = blockRequest(1, 0, 0, 0);
  noMarker[4] = 'E';
  // 'E' is one more than 'D', so adding one keeps the checksum right. The reader passes the frame,
  // and it is the device that has to turn it down.
  noMarker.back() = static_cast<std::uint8_t>(noMarker.back() + 1);
  Bytes otherCommand = blockRequest(1, 0, 0, 0);
  otherCommand[1] = 0x19;
  otherCommand.back() = static_cast<std::uint8_t>(otherCommand.back() + 1);
  // The third frame has the right command but no payload, so the device must check the payload's
  // size before it looks for the marker. Its checksum is 0x05 + 0x18 + 0x01 = 0x1E.
  for (const Bytes& f : {noMarker, otherCommand, Bytes{0x05, 0x18, 0x01, 0x00, 0x1E}})
    EXPECT_TRUE(device.handle(requestOf(f)).chunks.empty());
  EXPECT_EQ(device.rejected(), 3);
  EXPECT_EQ(device.tries(), 0);
  EXPECT_EQ(device.blocksAccepted(), 0);
}

TEST(Device, NoiseAndSplitReplies) {
  sim::Options o;
  o.faults.noise = true;
  o.faults.splitMs = 40;
  sim::Device device(o);
  const Bytes reply = sim::blockReply(0x80, 9, 0, 0);

  const sim::Response first = device.handle(requestOf(blockRequest(9, 0, 0, 0)));
  ASSERT_EQ(first.chunks.size(), 2u);
  EXPECT_GE(first.chunks[0].bytes[0], 0x80) << "noise must never pass as a length byte";
  // Chunk delays count from the request, not from the chunk before, so the split time is the
  // difference of the two.
  EXPECT_EQ(first.chunks[1].delayMs - first.chunks[0].delayMs, 40);
  const Bytes all = joined(first);
  ASSERT_GT(all.size(), reply.size());
  // A block reply is 7 bytes long and must come out whole after the noise.
  EXPECT_EQ(Bytes(all.end() - 7, all.end()), reply);
  EXPECT_FALSE(first.endsTransfer);  // the loader cannot read it

  const sim::Response second = device.handle(requestOf(blockRequest(9, 1, 0, 0)));
  ASSERT_EQ(second.chunks.size(), 2u);
  // Without noise the split falls after the third of the 7 reply bytes.
  EXPECT_EQ(second.chunks[0].bytes.size(), 3u);
  EXPECT_EQ(joined(second), reply) << "noise only before each block's first try";
  EXPECT_TRUE(second.endsTransfer);
}

// The reply again, whole, the given time after the first one.
TEST(Device, DuplicateReplies) {
  sim::Options o;
  o.faults.duplicateMs = 10;
  o.thinkMs = 25;
  // A refusal makes the reply differ from a plain accepting one, so the copy is shown to repeat
  // the acknowledgement as well.
  o.faults.refuse[0] = 2;
  sim::Device device(o);
  const sim::Response r = device.handle(requestOf(blockRequest(4, 0, 0, 0)));
  ASSERT_EQ(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[0].delayMs, 25);
  EXPECT_EQ(r.chunks[1].delayMs, 35);
  EXPECT_EQ(r.chunks[0].bytes, sim::blockReply(0x80, 4, 0, 2));
  EXPECT_EQ(r.chunks[1].bytes, r.chunks[0].bytes);
  EXPECT_TRUE(r.endsTransfer);
}

// Decisions for drop and corrupt over many tries with one seed.
std::string decisions(std::uint64_t seed, double drop, double corrupt, int count) {
  sim::Options o;
  o.seed = seed;
  o.faults.drop = drop;
  o.faults.corrupt = corrupt;
  sim::Device device(o);
  std::string out;
  for (int i = 0; i < count; ++i) {
    const sim::Response r = device.handle(requestOf(blockRequest(1, 0, 1, 0)));
    if (r.chunks.empty())
      out += 'L';
    else if (joined(r) != sim::blockReply(0x80, 1, 1, 0))
      out += 'C';
    else
      out += '.';
  }
  return out;
}

TEST(Device, LostAndMisSummedRepliesFollowTheSeed) {
  const std::string a = decisions(7, 0.2, 0.1, 2000);
  EXPECT_EQ(a, decisions(7, 0.2, 0.1, 2000));
  EXPECT_NE(a, decisions(8, 0.2, 0.1, 2000));
  const auto lost = std::count(a.begin(), a.end(), 'L');
  const auto bad = std::count(a.begin(), a.end(), 'C');
  // For 2000 tries at 0.2 the standard deviation is about 0.009, so 0.04 leaves more than four of
  // them. The seed is fixed, so the result does not vary from run to run.
  EXPECT_NEAR(lost / 2000.0, 0.2, 0.04);
  // A corrupt reply is only seen when it was not lost as well.
  EXPECT_NEAR(bad / 2000.0, 0.8 * 0.1, 0.03);
  // At 0 and 1 the choice must be exact, not merely likely.
  EXPECT_EQ(decisions(7, 0, 0, 200), std::string(200, '.'));
  EXPECT_EQ(decisions(7, 1, 0, 50), std::string(50, 'L'));
  EXPECT_EQ(decisions(7, 0, 1, 50), std::string(50, 'C'));
  // Turning corruption on leaves the lost replies where they were.
  const std::string lossOnly = decisions(7, 0.2, 0, 2000);
  // This holds only if the corrupt setting does not shift the random sequence from which the drops
  // are decided. Otherwise a fault could not be added to a known run without changing its losses.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i] == 'L', lossOnly[i] == 'L') << i;
}

TEST(Device, HangsUpOnTheFrameAfterK) {
  sim::Options o;
  // Two frames are answered, and the third brings the hang-up, with no reply and without being
  // stored.
  o.faults.hangupAfter = 2;
  sim::Device device(o);
  EXPECT_FALSE(device.handle(requestOf(blockRequest(1, 0, 2, 0))).hangUp);
  EXPECT_FALSE(device.handle(requestOf(blockRequest(2, 0, 1, 0))).hangUp);
  const sim::Response r = device.handle(requestOf(blockRequest(3, 0, 0, 0)));
  EXPECT_TRUE(r.hangUp);
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_EQ(device.blocksAccepted(), 2);
}

TEST(Device, FloodsTheFirstTriesThenAnswers) {
  sim::Options o;
  o.faults.floodTries = 2;
  sim::Device device(o);
  for (std::uint8_t t = 0; t < 2; ++t) {
    const sim::Response r = device.handle(requestOf(blockRequest(1, t, 0, 0)));
    EXPECT_TRUE(r.flood) << int(t);
    EXPECT_TRUE(r.chunks.empty());
  }
  // The third request, try 2, is past the two flooded ones and gets a normal reply.
  const sim::Response r = device.handle(requestOf(blockRequest(1, 2, 0, 0)));
  EXPECT_FALSE(r.flood);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].bytes, sim::blockReply(0x80, 1, 0, 0));
  // Whatever byte a read starts at, it is no reply length.
  for (std::size_t i = 0; i < 300; ++i) ASSERT_GE(sim::floodByte(i), 0x80) << i;
}

TEST(Device, HangsUpHalfwayThroughTheReplyAfterK) {
  sim::Options o;
  o.faults.hangupMidReply = 1;
  sim::Device device(o);
  const sim::Response first = device.handle(requestOf(blockRequest(1, 0, 1, 0)));
  // A negative time means that no hang-up follows this reply.
  EXPECT_LT(first.hangUpAfterMs, 0);
  const sim::Response r = device.handle(requestOf(blockRequest(2, 0, 0, 0)));
  EXPECT_FALSE(r.hangUp);  // not before the first bytes are out
  ASSERT_EQ(r.chunks.size(), 1u);
  const Bytes whole = sim::blockReply(0x80, 2, 0, 0);
  // Three of the 7 reply bytes go out, so the loader is left with a started reply that cannot be
  // completed.
  EXPECT_EQ(r.chunks[0].bytes, Bytes(whole.begin(), whole.begin() + 3));
  EXPECT_GT(r.hangUpAfterMs, r.chunks[0].delayMs);
}

TEST(Options, ParsesGoodAndRefusesBadCommandLines) {
  {
    // Both ways of giving a value are mixed here, as the next argument and after an equals sign.
    // The reply code is in hex, and --refuse comes twice because its entries add up in a map.
    const char* argv[] = {"sim",
                          "--drop",
                          "0.25",
                          "--corrupt=0.5",
                          "--refuse",
                          "3:2",
                          "--refuse",
                          "0:1",
                          "--reply-code",
                          "0x81",
                          "--seed",
                          "99",
                          "--hangup-after",
                          "4",
                          "--hangup-mid-reply=6",
                          "--flood",
                          "3",
                          "--noise",
                          "--split",
                          "40",
                          "--duplicate-reply",
                          "12",
                          "--out",
                          "x.bin",
                          "--size",
                          "152",
                          "--timeout",
                          "2.5"};
    sim::Options o;
    std::string error;
    ASSERT_TRUE(sim::parseOptions(std::size(argv), argv, o, error)) << error;
    EXPECT_DOUBLE_EQ(o.faults.drop, 0.25);
    EXPECT_DOUBLE_EQ(o.faults.corrupt, 0.5);
    EXPECT_EQ(o.faults.refuse, (std::map<int, int>{{3, 2}, {0, 1}}));
    EXPECT_EQ(o.faults.replyCode, 0x81);
    EXPECT_EQ(o.seed, 99u);
    EXPECT_EQ(o.faults.hangupAfter, 4);
    EXPECT_EQ(o.faults.hangupMidReply, 6);
    EXPECT_EQ(o.faults.floodTries, 3);
    EXPECT_TRUE(o.faults.noise);
    EXPECT_EQ(o.faults.splitMs, 40);
    EXPECT_EQ(o.faults.duplicateMs, 12);
    EXPECT_EQ(o.out, "x.bin");
    EXPECT_EQ(o.size, 152);
    EXPECT_DOUBLE_EQ(o.timeoutSec, 2.5);
    EXPECT_FALSE(o.help || o.version);
  }
  for (const char* flag : {"--help", "--version"}) {
    const char* argv[] = {"sim", flag};
    sim::Options o;
    std::string error;
    ASSERT_TRUE(sim::parseOptions(2, argv, o, error)) << error;
    EXPECT_EQ(o.help, std::string(flag) == "--help");
    EXPECT_EQ(o.version, std::string(flag) == "--version");
  }
  // The rows cover values out of range, missing or malformed, a value given to a plain flag, and
  // unknown or stray arguments. The 256 rows fail because an acknowledgement and a reply code are
  // one byte each.
  const std::vector<std::vector<const char*>> bad = {
      {"--drop", "1.5"},
      {"--drop"},
      {"--refuse", "3"},
      {"--refuse", "3:256"},
      {"--blocks", "0"},
      {"--flood", "0"},
      {"--seed", "-1"},
      {"--noise=1"},
      {"--frobnicate"},
      {"--pace", "fast"},
      {"--reply-code", "256"},
      {"--ignore-first", "2x"},
      {"stray"},
      {"--duplicate-reply", "0"},
      {"--version=2"},
      {"-V"},
  };
  for (const auto& args : bad) {
    std::vector<const char*> argv = {"sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    sim::Options o;
    std::string error;
    EXPECT_FALSE(sim::parseOptions(static_cast<int>(argv.size()), argv.data(), o, error))
        << args[0];
    // A refusal without a message would leave the user with no reason, so the text is checked as
    // well as the result.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
