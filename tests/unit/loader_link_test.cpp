// The request/reply protocol and the block transfer, against a simulated
// device on simulated time.
#include "load/loader_link.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "load/image.h"
#include "platform/simulated/simulated_platform.h"
#include "protocol/frame.h"
#include "ui/line_form.h"

using platform::BlockDevice;
using platform::SimulatedPlatform;
using Event = SimulatedPlatform::Event;

namespace {

// Drives LoaderLink against a simulated device and checks the exact bytes sent, the printed lines,
// the final status and the simulated time that passed. The usual path is connect with a responder
// that plays the device, then either a single transaction through blockTransact or a whole image
// through loadBase. The results are read back from the device's recorded requests, the platform's
// recorded events and the captured output in out_. A transaction returns the reply code, or 0 once
// its tries are used up or the line is gone. The clock is simulated, so a load of a thousand
// seconds can be tested.
constexpr std::uint64_t kMs = 1000;
const PortId kCom1{1, {}};

// The sum is taken before push_back runs, so it covers the bytes given and not itself: {0x07,
// 0x80, 1, 0, 0, 0} gets 0x88, the low byte of their total.
Bytes withSum(Bytes b) {
  b.push_back(frame::sum8(b.data(), b.size()));
  return b;
}

// The other fields of the reply keep their defaults, so a test that wants the line to drop sets
// hangUp on the result itself.
BlockDevice::Reply replyWith(std::vector<Bytes> pieces) {
  BlockDevice::Reply r;
  r.pieces = std::move(pieces);
  return r;
}

class Link : public ScratchFolder {
 protected:
  // A device that answers with `respond`, and a link to it.
  void connect(BlockDevice::Responder respond = {}) {
    // The old link goes first: the device and the form it was set up with are replaced below, and
    // it must not outlive them.
    link_.reset();
    device_ = std::make_unique<BlockDevice>(std::move(respond));
    os_.attach(device_.get());
    link_ = std::make_unique<LoaderLink>(os_, kCom1, 57600);
    // A failed ASSERT returns from connect alone; the calling test goes on.
    ASSERT_TRUE(link_->isOpen());
    form_ = std::make_unique<ui::ConsoleForm>(output_, false);
    link_->setObserver(*form_);
    // Whatever opening the port recorded is dropped here, so a test's event counts begin with its
    // first try.
    os_.events.clear();
  }
  // The payload's size is not passed on. The link writes 68 bytes for this command, so a shorter
  // payload would be read past its end. The 20 is the reply delay in milliseconds.
  std::int32_t blockTransact(const Bytes& payload = Bytes(68, 0)) {
    return link_->transact(frame::kBlockCommand, "Loading base", payload.data(), 20);
  }

  // Declared first and so destroyed last, because the link is built on a reference to it.
  SimulatedPlatform os_;
  std::unique_ptr<BlockDevice> device_;
  std::unique_ptr<LoaderLink> link_;
  std::unique_ptr<ui::ConsoleForm> form_;  // the single-port lines, into out_
};

// The device stays silent for tries 0 and 1 and answers try 2, which leaves three recorded copies
// of one request to compare.
TEST_F(Link, FirstRequestFrameAndLaterTries) {
  int calls = 0;
  connect([&](const BlockDevice::Request& rq) {
    return ++calls < 3 ? BlockDevice::Reply{} : replyWith({BlockDevice::blockReply(rq)});
  });
  Bytes payload(68);
  // The values run from 0 to 201 without wrapping, so no two payload bytes are equal and a shifted
  // or swapped byte would show.
  for (int i = 0; i < 68; ++i)
    payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3);
  EXPECT_EQ(blockTransact(payload), 0x80);

  ASSERT_EQ(device_->requests.size(), 3u);
  const Bytes& first = device_->requests[0].frame;
  ASSERT_EQ(first.size(), 73u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x49, 0x18, 0x01, 0x00}));
  EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 72), payload);
  EXPECT_EQ(first[72], frame::sum8(first.data(), 72));
  for (std::size_t t = 1; t < 3; ++t) {
    const Bytes& later = device_->requests[t].frame;
    EXPECT_EQ(later[3], t) << "try number";
    // Byte 2, the sequence number, is among the bytes that must not change: a retry repeats the
    // request under its old number and differs by its try byte.
    for (std::size_t i = 0; i < 72; ++i)
      if (i != 3) {
        EXPECT_EQ(later[i], first[i]) << "only the try byte and checksum change";
      }
    EXPECT_EQ(later[72], frame::sum8(later.data(), 72));
  }
  EXPECT_EQ(out_, "/\rWrite code:0, try=2\n");
  EXPECT_EQ(link_->status(), SerialPort::kOk);
}

TEST_F(Link, EachTryPurgesPausesAndWaitsTheReplyDelay) {
  connect();
  EXPECT_EQ(blockTransact(), 0x80);
  // purge, 30 ms, three writes, 20 ms reply delay, the reply, 20 ms, the empty read.
  std::vector<std::pair<Event::Kind, std::uint32_t>> seen;
  for (const Event& e : os_.events) seen.emplace_back(e.kind, e.count);
  // The closing read of 0 bytes belongs to the default mode: after the 7 bytes of the reply the
  // link listens once more, to be sure that nothing follows.
  const std::vector<std::pair<Event::Kind, std::uint32_t>> expected = {
      {Event::Purge, 0},  {Event::Sleep, 30}, {Event::Write, 4},
      {Event::Write, 68}, {Event::Write, 1},  {Event::Sleep, 20},
      {Event::Read, 7},   {Event::Sleep, 20}, {Event::Read, 0}};
  EXPECT_EQ(seen, expected);
}

TEST_F(Link, SequenceNumberCountsTransactionsAndWraps) {
  connect();
  // One more than the 256 values of a byte: numbering starts at 1 on a new link, the 255th
  // transaction carries 255, the 256th carries 0 and the 257th is back at 1.
  for (int i = 0; i < 257; ++i) blockTransact();
  ASSERT_EQ(device_->requests.size(), 257u);
  EXPECT_EQ(device_->requests[0].sequence, 1);
  EXPECT_EQ(device_->requests[254].sequence, 255);
  EXPECT_EQ(device_->requests[255].sequence, 0);
  EXPECT_EQ(device_->requests[256].sequence, 1);
  for (const auto& rq : device_->requests) EXPECT_EQ(rq.tryNumber, 0);
}

TEST_F(Link, ReplyValidation) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::int32_t result;  // on the first try; otherwise after 100 tries
  };
  // A valid reply states its whole length in byte 0, its code in byte 1 and the 8-bit sum of what
  // precedes in its last byte: 0x03 + 0x80 = 0x83. The number of bytes received must equal the
  // stated length, so a fourth byte after a good three-byte frame spoils it, while a frame split
  // over two arrivals is joined. In the row with 0x01 twice the second byte does match the sum of
  // the first, yet a frame of that length has no room for a code.
  const Case cases[] = {
      {"three-byte reply", {{0x03, 0x80, 0x83}}, 0x80},
      {"seven-byte reply", {withSum({0x07, 0x80, 1, 0, 0, 0})}, 0x80},
      {"other reply code", {withSum({0x04, 0x42, 9})}, 0x42},
      {"in two pieces", {{0x07, 0x80, 1}, {0, 0, 0, 0x88}}, 0x80},
      {"first byte 0x01", {{0x01}}, 0},
      {"first byte 0x01 twice", {{0x01, 0x01}}, 0},
      {"first byte 0x80", {withSum({0x80, 0x80, 0})}, 0},
      {"first byte 0xFF", {{0xFF}}, 0},
      {"bad checksum", {{0x03, 0x80, 0x84}}, 0},
      {"too long", {{0x03, 0x80, 0x83, 0x00}}, 0},
      {"too short", {{0x07, 0x80, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A platform, device and link of its own for each case, so request counts and output start
    // from nothing.
    SimulatedPlatform os;
    BlockDevice device([&](const BlockDevice::Request&) { return replyWith(c.pieces); });
    os.attach(&device);
    LoaderLink link(os, kCom1, 57600);
    std::string out, err;
    ui::CapturedOutput captured(out, err);
    ui::ConsoleForm form(captured, false);
    link.setObserver(form);
    const Bytes payload(68, 0);
    EXPECT_EQ(link.transact(frame::kBlockCommand, nullptr, payload.data(), 20), c.result);
    if (c.result != 0) {
      EXPECT_EQ(device.requests.size(), 1u);
      EXPECT_EQ(out, "Write code:0, try=0\n") << "no spinner without a label";
    } else {
      // An invalid reply is not final: the link tries again until 100 requests are out, and then
      // reports noise because bytes did arrive.
      EXPECT_EQ(device.requests.size(), 100u);
      EXPECT_EQ(out, "Write code:1, try=100\n");
      EXPECT_EQ(link.status(), SerialPort::kNoiseOnLine);
    }
  }
}

TEST_F(Link, SilentDeviceGivesUpAfterHundredTenSecondTries) {
  connect([](const BlockDevice::Request&) { return BlockDevice::Reply{}; });
  const std::uint64_t start = os_.nowUs();
  EXPECT_EQ(blockTransact(), 0);
  EXPECT_EQ(out_, "/\rWrite code:2, try=100\n");
  EXPECT_EQ(link_->status(), SerialPort::kNoLink);
  EXPECT_EQ(device_->requests.size(), 100u);
  EXPECT_EQ(os_.countEvents(Event::Read), 1000u);
  // In each try one sleep comes before the request, one is the reply delay, and nine stand between
  // the ten reads.
  EXPECT_EQ(os_.countEvents(Event::Sleep), 100u * (1 + 1 + 9));
  // The 12.7 ms on the wire are the 73 bytes of a request at ten bits each: 730 / 57600 s.
  const double seconds = static_cast<double>(os_.nowUs() - start) / 1e6;
  // 30 + 12.7 on the wire + 20 + 10 x 1001 + 9 x 20 ms a try
  EXPECT_NEAR(seconds, 100 * 10.2527, 0.5);
}

// A platform whose reads come back at once with nothing (Wine on a hung-up
// line) must neither spin nor shorten the tries: the load ends as against a
// silent device, after 100 tries of their full time.
TEST_F(Link, ReadsThatReturnAtOnceEmptyStillTakeTheTriesTime) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "--fast" : "default mode");
    out_.clear();
    // A new platform sets the clock and the recorded events back, so both modes are measured from
    // the same start.
    os_ = SimulatedPlatform();
    connect();
    os_.readsEmptyAtOnce = true;
    link_->setFastReplies(fast);
    const std::uint64_t start = os_.nowUs();
    // 200 bytes fill four blocks, numbered 0 to 3, and the highest goes first; the load therefore
    // stops at block 3 without reaching another.
    writeFile("r640_ext.mgr", pattern(200));
    std::uint8_t ack = 0;
    EXPECT_EQ(loadBase(*link_, ack, "Loading base"), SerialPort::kLoadAborted);
    EXPECT_EQ(link_->outcome(), LoaderLink::Outcome::NoAnswer);
    EXPECT_EQ(link_->currentBlock(), 3);
    EXPECT_EQ(link_->requestsSent(), 100);
    EXPECT_NE(out_.find("Write code:2, try=100\n"), std::string::npos) << out_;
    EXPECT_LE(os_.countEvents(Event::Read), 1000u);
    const double seconds = static_cast<double>(os_.nowUs() - start) / 1e6;
    EXPECT_NEAR(seconds, 100 * 10.2527, 0.5) << "the tries were cut short";
  }
}

// One byte in 100 tries is enough to turn code 2 into code 1, even with 50 silent tries after it,
// so the link has to remember across tries that something was received.
TEST_F(Link, SomethingButNeverValidIsNoiseNotNoLink) {
  int calls = 0;
  connect([&](const BlockDevice::Request&) {
    // One stray byte on the 50th try only.
    return ++calls == 50 ? replyWith({{0x00}}) : BlockDevice::Reply{};
  });
  EXPECT_EQ(blockTransact(), 0);
  EXPECT_EQ(out_, "/\rWrite code:1, try=100\n");
}

TEST_F(Link, HangUpEndsTheTransactionAtOnce) {
  connect([](const BlockDevice::Request& rq) {
    BlockDevice::Reply r = replyWith({{0x07, 0x80, rq.sequence}});
    r.hangUp = true;  // unplugged in the middle of the reply
    return r;
  });
  const std::uint64_t start = os_.nowUs();
  EXPECT_EQ(blockTransact(), 0);
  EXPECT_EQ(device_->requests.size(), 1u);
  EXPECT_EQ(link_->status(), SerialPort::kNoLink);
  EXPECT_TRUE(link_->lineGone());
  // A single silent try takes over 10 s, so this bound shows that the link does not even wait out
  // the try in which the line dropped.
  EXPECT_LT(os_.nowUs() - start, 2000 * kMs);
  EXPECT_EQ(out_, "/\rWrite code:2, try=0\n");
}

TEST_F(Link, FastRepliesSkipTheEmptyRead) {
  connect();
  link_->setFastReplies(true);
  const std::uint64_t start = os_.nowUs();
  EXPECT_EQ(blockTransact(), 0x80);
  // In the default mode the second, empty read would add about a second to every transaction.
  EXPECT_EQ(os_.countEvents(Event::Read), 1u);
  // 30 + 12.7 + 20 + the 2 ms the device thinks + 1.2 ms of reply
  EXPECT_LT(os_.nowUs() - start, 70 * kMs);
}

// A frame that arrives during the pause before a request (a late copy of
// the last reply, or one nobody asked for) is purged with the line in --fast,
// so only what comes after the request can be its reply.
TEST_F(Link, FastPurgesAgainRightBeforeTheRequest) {
  connect();
  link_->setFastReplies(true);
  // Sequence 9 and ack 2 both differ from the real reply's 1 and 0, so taking the wrong frame
  // shows in the buffer. It arrives 10 ms in, after the first purge and inside the 30 ms pause.
  BlockDevice::Request stale{};
  stale.sequence = 9;
  os_.deliver(os_.nowUs() + 10 * kMs, BlockDevice::blockReply(stale, 2));
  EXPECT_EQ(blockTransact(), 0x80);
  EXPECT_EQ(link_->receiveBuffer()[2], 1) << "the reply to this request, sequence 1";
  EXPECT_EQ(link_->receiveBuffer()[frame::kAckOffset], 0);
  std::vector<std::pair<Event::Kind, std::uint32_t>> seen;
  for (const Event& e : os_.events) seen.emplace_back(e.kind, e.count);
  const std::vector<std::pair<Event::Kind, std::uint32_t>> expected = {
      {Event::Purge, 0},  {Event::Sleep, 30}, {Event::Purge, 0},  {Event::Write, 4},
      {Event::Write, 68}, {Event::Write, 1},  {Event::Sleep, 20}, {Event::Read, 7}};
  EXPECT_EQ(seen, expected);
}

// --- loadBase ---

TEST_F(Link, LoadsEveryBlockLastFirst) {
  struct Case {
    std::size_t size;
    const char* blocksLine;
  };
  // The sizes stand at the edges of the rounding up to 64-byte blocks: 64 still fits one, 65 needs
  // a second. 32000 is the largest image accepted.
  for (const Case c : {Case{6, "1 blocks"}, Case{64, "1 blocks"}, Case{65, "2 blocks"},
                       Case{152, "3 blocks"}, Case{32000, "500 blocks"}}) {
    SCOPED_TRACE(c.size);
    const std::string image = pattern(c.size, 3);
    writeFile("r640_ext.mgr", image);
    out_.clear();
    connect();
    link_->setFastReplies(true);
    // Starts at a value the device does not send here, so the 0 expected below must have been
    // stored by loadBase.
    std::uint8_t ack = 9;
    EXPECT_EQ(loadBase(*link_, ack, "Loading base"), 0);
    EXPECT_EQ(ack, 0);
    EXPECT_EQ(link_->outcome(), LoaderLink::Outcome::Loaded);
    EXPECT_EQ(out_.substr(0, out_.find('\n')), c.blocksLine);
    EXPECT_EQ(out_.substr(out_.size() - 13), "Error code:0\n");

    const std::size_t blocks = (c.size + 63) / 64;
    ASSERT_EQ(device_->requests.size(), blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      const Bytes& f = device_->requests[i].frame;
      EXPECT_EQ(f[4], 0x44);
      EXPECT_EQ(f[5], 0x00) << "reserved byte";
      EXPECT_EQ(device_->requests[i].block, blocks - 1 - i) << "last block first";
    }
    std::string received;
    // The device keeps its blocks by number, so joining them gives the image in its own order
    // although they were sent backwards.
    for (const Bytes& b : device_->blocks) received.append(b.begin(), b.end());
    ASSERT_EQ(received.size(), blocks * 64);
    EXPECT_EQ(received.substr(0, c.size), image);
    EXPECT_EQ(received.substr(c.size), std::string(blocks * 64 - c.size, '\0'))
        << "past the image end the last block carries zeros";
  }
}

TEST_F(Link, OutcomesOfABlockTransfer) {
  using O = LoaderLink::Outcome;
  struct Case {
    const char* name;
    // reply for block n (of blocks 2, 1, 0), on every try
    std::function<BlockDevice::Reply(const BlockDevice::Request&)> respond;
    std::int32_t status;
    std::uint8_t ack;
    O outcome;
    std::size_t requests;
    const char* tail;
  };
  // The returned lambda captures by copy because block and code are gone once refuse returns.
  auto refuse = [](std::uint16_t block, std::uint8_t code) {
    return [=](const BlockDevice::Request& rq) {
      return replyWith({BlockDevice::blockReply(rq, rq.block == block ? code : 0)});
    };
  };
  auto failAt = [](std::uint16_t block) {
    return [=](const BlockDevice::Request& rq) {
      return rq.block == block ? BlockDevice::Reply{} : replyWith({BlockDevice::blockReply(rq)});
    };
  };
  // A refusal is a completed exchange: the status stays 0, and just the ack and the outcome tell
  // of it. Where no ack was ever read, ack keeps the 7 it started with. When block 0 fails it is
  // 0, left by the accepted blocks 2 and 1, and the requests are 1 + 1 + 100 = 102. A frame that
  // is valid but has the wrong code or is too short for an ack ends the load at once, without
  // retries.
  const Case cases[] = {
      {"first block refused", refuse(2, 2), 0, 2, O::Refused, 1,
       "Write code:0, try=0\nError code:0\n"},
      {"later block refused", refuse(1, 3), 0, 3, O::Refused, 2,
       "Write code:0, try=0\nError code:0\n"},
      {"first block fails", failAt(2), 4, 7, O::NoAnswer, 100,
       "Write code:2, try=100\nError code:4\n"},
      {"later block fails", failAt(0), 4, 0, O::NoAnswer, 102,
       "Write code:2, try=100\nError code:4\n"},
      {"wrong reply code",
       [](const BlockDevice::Request& rq) {
         return replyWith({BlockDevice::blockReply(rq, 0, 0x81)});
       },
       4, 7, O::WrongReplyCode, 1, "Write code:0, try=0\nError code:4\n"},
      {"reply too short for an ack",
       [](const BlockDevice::Request&) {
         return replyWith({{0x03, 0x80, 0x83}});
       },
       4, 7, O::ShortReply, 1, "Write code:0, try=0\nError code:4\n"},
      {"six-byte reply",
       [](const BlockDevice::Request&) {
         return replyWith({withSum({0x06, 0x80, 1, 2, 0})});
       },
       4, 7, O::ShortReply, 1, "Write code:0, try=0\nError code:4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("r640_ext.mgr", pattern(152));
    out_.clear();
    connect(c.respond);
    link_->setFastReplies(true);
    std::uint8_t ack = 7;
    EXPECT_EQ(loadBase(*link_, ack, "Loading base"), c.status);
    EXPECT_EQ(link_->status(), c.status);
    EXPECT_EQ(ack, c.ack);
    EXPECT_EQ(link_->outcome(), c.outcome);
    EXPECT_EQ(device_->requests.size(), c.requests);
    EXPECT_EQ(out_.substr(out_.size() - std::string(c.tail).size()), c.tail);
  }
}

TEST_F(Link, ImageProblemsSendNothing) {
  struct Case {
    const char* name;
    void (*make)();
    std::int32_t returned;
    std::int32_t statusField;
    std::uint8_t ack;
    const char* printed;
  };
  // A missing image is the one case where the returned value and the status differ: loadBase
  // returns 0 while status and ack are both 5, so a caller cannot rely on the returned value
  // alone.
  const Case cases[] = {
      {"missing", [] {}, 0, 5, 5, ""},
      {"empty", [] { writeFile("r640_ext.mgr", ""); }, 4, 4, 7, "0 blocks\nError code:4\n"},
      {"larger than 32000 bytes", [] { writeFile("r640_ext.mgr", std::string(32001, 'x')); }, 4, 4,
       7, "Error code:4\n"},
      {"a folder", [] { std::filesystem::create_directory("r640_ext.mgr"); }, 4, 4, 7,
       "Error code:4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a file or a folder under this name.
    std::filesystem::remove_all("r640_ext.mgr");
    c.make();
    out_.clear();
    connect();
    std::uint8_t ack = 7;
    EXPECT_EQ(loadBase(*link_, ack, "Loading base"), c.returned);
    EXPECT_EQ(link_->status(), c.statusField);
    EXPECT_EQ(ack, c.ack);
    EXPECT_EQ(out_, c.printed);
    EXPECT_TRUE(device_->requests.empty());
  }
}

TEST_F(Link, SpinnerCyclesAcrossTransactions) {
  // Five blocks, one more than the four spinner signs, so the last block shows the first sign
  // again. The position carries over from one transaction to the next.
  writeFile("r640_ext.mgr", pattern(std::size_t{64} * 5));
  connect();
  link_->setFastReplies(true);
  std::uint8_t ack = 0;
  loadBase(*link_, ack, "Loading base");
  EXPECT_EQ(out_,
            "5 blocks\n"
            "Block 4\n/\rWrite code:0, try=0\n"
            "Block 3\n-\rWrite code:0, try=0\n"
            "Block 2\n\\\rWrite code:0, try=0\n"
            "Block 1\n|\rWrite code:0, try=0\n"
            "Block 0\n/\rWrite code:0, try=0\n"
            "Error code:0\n");
}

}  // namespace
