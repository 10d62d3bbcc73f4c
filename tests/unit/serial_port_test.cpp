// The serial port on simulated time: open steps, checksum accounting and the
// reply-gathering timing rules.
#include "load/serial_port.h"

#include <gtest/gtest.h>

#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_station.h"

using platform::SimulatedPlatform;
using Event = SimulatedPlatform::Event;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Simulated time here is counted in microseconds, as in `deliver`, `lengthUs` and `nowUs`, so a
// millisecond figure has to be multiplied by this before it is compared with them.
constexpr std::uint64_t kMs = 1000;
// An empty path means the number picks the device: 1 opens as "COM1". Where a path is given, as in
// PathIsUsedAsItIs, it is opened unchanged.
const PortId kCom1{1, {}};

// Copies the matching events in the order they were recorded, so an index into the result is the
// n-th read or sleep, and a later `os.events.clear()` does not disturb it.
std::vector<Event> eventsOf(const SimulatedPlatform& os, Event::Kind kind) {
  std::vector<Event> out;
  for (const Event& e : os.events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

TEST(SerialPortOpen, AppliesLineSettingsTimeoutsAndPurges) {
  SimulatedPlatform os;
  SerialPort port(os, kCom1, 57600);
  ASSERT_TRUE(port.isOpen());
  EXPECT_EQ(os.opened, std::vector<std::string>{"COM1"});
  // An ASSERT and not an EXPECT, because element 0 is read next and an empty list must end the
  // test first.
  ASSERT_EQ(os.settingsApplied.size(), 1u);
  const auto& s = os.settingsApplied[0];
  EXPECT_EQ(s.baud, 57600u);
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.parity, platform::Parity::None);
  EXPECT_EQ(s.stopBits, 1);
  EXPECT_EQ(s.dtr, platform::LineControl::Disable);
  EXPECT_EQ(s.rts, platform::LineControl::Disable);
  ASSERT_EQ(os.timeoutsApplied.size(), 1u);
  const auto& t = os.timeoutsApplied[0];
  EXPECT_EQ(t.readInterval, 1u);
  EXPECT_EQ(t.readTotalMultiplier, 1u);
  EXPECT_EQ(t.readTotalConstant, 1u);
  EXPECT_EQ(t.writeTotalMultiplier, 1u);
  EXPECT_EQ(t.writeTotalConstant, 1u);
  EXPECT_EQ(os.countEvents(Event::Purge), 1u);
  EXPECT_EQ(port.status(), SerialPort::kOk);
}

TEST(SerialPortOpen, FailuresLeaveNoHandleAndCloseOnce) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // gets its platform as an argument.
    void (*setUp)(SimulatedPlatform&);
    PortId port;
    int expectedCloses;  // by the time the object is gone
  };
  // The expected closes tell how far the opening got. In the first three cases no device was ever
  // opened, so there is nothing to close; in the last two the device was open when a later step
  // failed, so it must be closed exactly once.
  const Case cases[] = {
      {"settings text rejected", [](SimulatedPlatform& os) { os.rejectSettingsText = true; }, kCom1,
       0},
      {"missing device", [](SimulatedPlatform&) {}, PortId{2, {}}, 0},
      {"number names no device", [](SimulatedPlatform&) {}, PortId{256, {}}, 0},
      {"settings refused", [](SimulatedPlatform& os) { os.failSetSettings = true; }, kCom1, 1},
      {"timeouts refused", [](SimulatedPlatform& os) { os.failSetTimeouts = true; }, kCom1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPlatform os;
    // The port opens in its constructor, so the failure has to be armed before the port is made.
    c.setUp(os);
    {
      // The inner block destroys the port before the closes are counted, so a second close made by
      // the destructor would show up in the count.
      SerialPort port(os, c.port, 57600);
      EXPECT_FALSE(port.isOpen());
      // A failed open leaves the link status at Ok; callers have to ask `isOpen()` to learn of it.
      EXPECT_EQ(port.status(), SerialPort::kOk);
      EXPECT_FALSE(os.isOpen());
      EXPECT_FALSE(port.close()) << "a second close must close nothing";
    }
    EXPECT_EQ(os.closes, c.expectedCloses);
  }
}

TEST(SerialPortOpen, PathIsUsedAsItIs) {
  SimulatedPlatform os;
  // The platform opens only devices it knows: COM1 is there from the start, as COM2 in the table
  // above is not, so this path must be added first.
  os.devices.insert("/dev/ttyUSB0");
  SerialPort port(os, PortId{0, "/dev/ttyUSB0"}, 115200);
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(os.opened, std::vector<std::string>{"/dev/ttyUSB0"});
  EXPECT_EQ(os.settingsApplied.at(0).baud, 115200u);
}

TEST(SerialPortOpen, DestructorClosesTheDevice) {
  SimulatedPlatform os;
  { SerialPort port(os, kCom1, 57600); }
  EXPECT_EQ(os.closes, 1);
  EXPECT_FALSE(os.isOpen());
}

// Two lines open on one thread: each keeps its own time, whichever opened
// last, and its device until it closes or goes.
TEST(SerialLine, EachLineOwnsItsDeviceAndItsClock) {
  platform::SimulatedStation station;
  SimulatedPlatform& one = station.addLine("COM1");
  SimulatedPlatform& two = station.addLine("COM2");
  auto first = station.openLine("COM1");
  auto second = station.openLine("COM2");
  ASSERT_TRUE(first && second);
  // Different sleeps on the two lines make a shared clock visible: it would show 520 on both
  // instead of 500 and 20.
  first->sleepMs(500);
  second->sleepMs(20);
  EXPECT_EQ(first->nowMs(), 500u);
  EXPECT_EQ(second->nowMs(), 20u);
  EXPECT_EQ(one.nowMs(), 500u);

  EXPECT_TRUE(first->close());
  EXPECT_FALSE(first->close()) << "a second close must close nothing";
  EXPECT_EQ(first->nowMs(), 500u) << "the clock outlives the device";
  // The second line is closed by destroying it, the first by calling `close()`. Both ways must
  // count as one close, and the refused repeat on the first must add none.
  second.reset();
  EXPECT_EQ(one.closes, 1);
  EXPECT_EQ(two.closes, 1);
  EXPECT_FALSE(two.isOpen());

  EXPECT_EQ(station.openLine("COM3"), nullptr);
  EXPECT_EQ(station.lastOpenError().named, "COM3 does not exist");
}

TEST(SerialPortWrite, ChecksumCountsOnlyBytesWritten) {
  SimulatedPlatform os;
  SerialPort port(os, kCom1, 57600);
  const std::uint8_t header[] = {0x49, 0x18, 0x01, 0x00};
  EXPECT_TRUE(port.write(header, 4));
  // 0x49 + 0x18 + 0x01 + 0x00 = 0x62; the checksum is the running sum of the bytes sent, kept in 8
  // bits.
  EXPECT_EQ(port.checksum(), 0x62);

  const std::size_t writesBefore = os.countEvents(Event::Write);
  EXPECT_TRUE(port.write(header, 0));
  EXPECT_EQ(os.countEvents(Event::Write), writesBefore) << "a count of 0 makes no write";
  EXPECT_EQ(port.checksum(), 0x62);

  os.writeLimit = 2;  // a short write: only 0x49 and 0x18 go out
  EXPECT_FALSE(port.write(header, 4));
  // The write fails, yet its two bytes did go out and are counted: 0x62 + 0x49 + 0x18 = 0xC3.
  EXPECT_EQ(port.checksum(), static_cast<std::uint8_t>(0x62 + 0x49 + 0x18));
  // With a limit of 0 nothing goes out, so the sum has to stay at 0xC3.
  os.writeLimit = 0;
  EXPECT_FALSE(port.write(header, 4));
  EXPECT_EQ(port.checksum(), static_cast<std::uint8_t>(0x62 + 0x49 + 0x18));
}

TEST(SerialPortStatus, Texts) {
  SimulatedPlatform os;
  // Only 0 to 3 have texts of their own; other values, negative ones included, must fall back to
  // "Unknown error".
  const std::pair<int, const char*> table[] = {{0, "Ok"},
                                               {1, "Noise on line"},
                                               {2, "No link"},
                                               {3, "Unknown answer"},
                                               {4, "Unknown error"},
                                               {5, "Unknown error"},
                                               {7, "Unknown error"},
                                               {-1, "Unknown error"}};
  for (const auto& [status, text] : table) EXPECT_STREQ(linkStatusText(status), text) << status;
  SerialPort port(os, kCom1, 57600);
  EXPECT_STREQ(port.statusText(), "Ok");
}

// --- reply gathering ---

class ReadReply : public ::testing::Test {
 protected:
  // Declared before the port, which holds on to it: members are built in this order and destroyed
  // in reverse, so the port can still close its device on a living platform.
  SimulatedPlatform os;
  SerialPort port{os, kCom1, 57600};
  // Drops the events of the opening, so that each test counts only what its replies cause. The
  // clock is not reset.
  void SetUp() override { os.events.clear(); }
};

TEST_F(ReadReply, SilentLineMakesTenFullReadsWithNinePauses) {
  EXPECT_EQ(port.readReply(), 0);
  const auto reads = eventsOf(os, Event::Read);
  const auto sleeps = eventsOf(os, Event::Sleep);
  ASSERT_EQ(reads.size(), 10u);
  // The port's timeouts give this figure: 1 ms for each of the 1000 bytes asked for plus a
  // constant 1 ms makes 1001 ms for a read that gets nothing.
  for (const Event& r : reads) EXPECT_EQ(r.lengthUs, 1001 * kMs);
  ASSERT_EQ(sleeps.size(), 9u);
  for (const Event& s : sleeps) EXPECT_EQ(s.count, 20u);
  // Pauses lie only between reads, none after the last: 10 * 1001 + 9 * 20 = 10190 ms for a silent
  // line.
  EXPECT_EQ(os.nowUs(), (10 * 1001 + 9 * 20) * kMs);
  EXPECT_FALSE(port.lineGone());
}

TEST_F(ReadReply, OneBurstEndsWithTheEmptyReadAfterIt) {
  os.deliver(0, {7, 1, 2, 3, 4, 5, 6}, 174);
  EXPECT_EQ(port.readReply(), 7);
  const auto reads = eventsOf(os, Event::Read);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].count, 7u);
  // Once bytes have come, the 1 ms read interval ends the read soon after the last of them, long
  // before the full 1001 ms.
  EXPECT_LT(reads[0].lengthUs, 3 * kMs);
  EXPECT_EQ(reads[1].count, 0u);
  EXPECT_EQ(reads[1].lengthUs, 1001 * kMs);
  EXPECT_EQ(os.countEvents(Event::Sleep), 1u);
  EXPECT_EQ(Bytes(port.receiveBuffer(), port.receiveBuffer() + 7), (Bytes{7, 1, 2, 3, 4, 5, 6}));
}

TEST_F(ReadReply, PiecesAreGatheredAcrossThePauses) {
  os.deliver(5 * kMs, {1, 2, 3});
  os.deliver(15 * kMs, {4, 5});  // arrives during the pause after the first piece
  os.deliver(60 * kMs, {6});     // after the second pause
  EXPECT_EQ(port.readReply(), 6);
  const auto reads = eventsOf(os, Event::Read);
  // Three reads bring 3, 2 and 1 bytes, each followed by a pause. Bytes that arrive during a pause
  // wait for the next read, and only the fourth, empty read ends the reply.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].count, 3u);
  EXPECT_EQ(reads[1].count, 2u);
  EXPECT_EQ(reads[2].count, 1u);
  EXPECT_EQ(reads[3].count, 0u);
  EXPECT_EQ(Bytes(port.receiveBuffer(), port.receiveBuffer() + 6), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(ReadReply, LongBurstIsReadInThousandByteChunks) {
  os.deliver(0, Bytes(2500, 0x55), 100);
  EXPECT_EQ(port.readReply(), 2500);
  const auto reads = eventsOf(os, Event::Read);
  // 2500 bytes come as 1000 + 1000 + 500. A short chunk does not end the reply; the empty read
  // after it does.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].count, 1000u);
  EXPECT_EQ(reads[1].count, 1000u);
  EXPECT_EQ(reads[2].count, 500u);
  EXPECT_EQ(reads[3].count, 0u);
}

TEST_F(ReadReply, FloodStopsAtTheBufferEnd) {
  os.deliver(0, Bytes(20000, 0x07), 50);
  // More bytes arrive than the buffer holds, so the reply ends with the buffer full and not with
  // an empty read.
  EXPECT_EQ(port.readReply(), SerialPort::kReceiveBufferSize);
  EXPECT_EQ(os.countEvents(Event::Read), 10u);
}

TEST_F(ReadReply, FastModeEndsAtAWholeFrame) {
  port.setFastReplies(true);
  // The first byte, 7, equals the number of bytes received, which makes the frame whole: one read,
  // with neither the pause nor the empty read that normal mode needs.
  os.deliver(0, {7, 0x80, 1, 0, 0, 0, 0x88});
  EXPECT_EQ(port.readReply(), 7);
  EXPECT_EQ(os.countEvents(Event::Read), 1u);
  EXPECT_EQ(os.countEvents(Event::Sleep), 0u);

  // A frame in pieces is still gathered; a first byte that is no length waits as usual.
  os.events.clear();
  // The clock has moved on, so the new bytes are timed from now. The first read gets 3 of 7 bytes
  // and gathering goes on; the second completes the frame and ends it.
  os.deliver(os.nowUs() + 2 * kMs, {7, 0x80, 1});
  os.deliver(os.nowUs() + 12 * kMs, {0, 0, 0, 0x88});
  EXPECT_EQ(port.readReply(), 7);
  EXPECT_EQ(os.countEvents(Event::Read), 2u);

  os.events.clear();
  os.deliver(os.nowUs(), {0x90, 1, 2});
  EXPECT_EQ(port.readReply(), 3);
  EXPECT_EQ(os.countEvents(Event::Read), 2u) << "not a frame: ended by the empty read";
}

TEST_F(ReadReply, HangUpEndsAtOnceAndForGood) {
  os.deliver(0, {7, 1, 2});
  // The first reply is over before this moment: a short read, a 20 ms pause and an empty read of
  // 1001 ms end a little past 1021 ms. The hang-up then falls into the first read of the next
  // reply and cuts it short.
  os.hangUpAt(1500 * kMs);
  EXPECT_EQ(port.readReply(), 3);
  EXPECT_FALSE(port.lineGone());
  os.events.clear();
  const std::uint64_t before = os.nowUs();
  EXPECT_EQ(port.readReply(), 0);
  EXPECT_TRUE(port.lineGone());
  EXPECT_EQ(os.countEvents(Event::Read), 1u);
  EXPECT_LT(os.nowUs() - before, 1001 * kMs);
  EXPECT_EQ(port.readReply(), 0);
  EXPECT_EQ(os.countEvents(Event::Read), 1u) << "a line that is gone is not read again";
}

}  // namespace
