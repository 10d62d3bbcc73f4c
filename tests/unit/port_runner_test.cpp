// The port runner on simulated time, seen through a recording observer: the
// events of a port's sequence in order, and runners on threads of their own,
// each stopped only by its own cancel token.
#include "load/port_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "load/cancel.h"
#include "load/events.h"
#include "load/image.h"
#include "platform/platform.h"
#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_station.h"
#include "protocol/outcome.h"
#include "try_pause.h"

using platform::BlockDevice;
using platform::SimulatedPlatform;
using platform::SimulatedStation;
using protocol::Outcome;

namespace {

// Every event as one short text, in the order it came.
class Recorder final : public load::PortObserver {
 public:
  // The texts are compared as whole strings, so changing the wording of an override below means
  // changing each expected list and each hook that waits for such a text.
  std::vector<std::string> events;
  // Called after each event is recorded, with its text.
  std::function<void(const std::string&)> onEvent;

  void blockCount(int blocks) override { note("blocks " + std::to_string(blocks)); }
  void blockStarted(int block) override { note("block " + std::to_string(block)); }
  void trySent(const load::TrySent& s) override {
    // The size is that of the request as sent, not of the block's data: a 64-byte block goes out
    // as 73 bytes.
    note("sent " + std::to_string(s.block) + " try " + std::to_string(s.tryNumber) + " (" +
         std::to_string(s.size) + " bytes)");
  }
  void replyGathered(const load::ReplyGathered& r) override {
    note("reply " + std::to_string(r.size) + (r.valid ? " valid" : " invalid"));
  }
  void retry() override { note("retry"); }
  void transactionEnded(const load::TransactionEnded& e) override {
    note("write code " + std::to_string(e.status) + " try " + std::to_string(e.tryNumber));
  }
  void blockAccepted(int block) override { note("accepted " + std::to_string(block)); }
  void imageUnusable(const std::string& why) override { note("unusable: " + why); }
  void transferEnded(int status) override { note("error code " + std::to_string(status)); }
  void started(const std::string& device) override { note("started " + device); }
  void systemConsole(const std::string& device) override { note("console " + device); }
  void finished(const load::PortResult& r) override {
    // The outcome is written with the word that recordResult gives, so a line that is gone reads
    // "transfer-failed", not LineGone.
    note("finished " + std::string(protocol::recordResult(r.outcome)) + " exit " +
         std::to_string(r.exitCode));
  }

 private:
  void note(const std::string& text) {
    // The text is stored before the hook runs, so the event that triggers a cancel is itself in
    // the list. The hook runs inside the observer call, which lets a test act at an exact point of
    // the sequence.
    events.push_back(text);
    if (onEvent) onEvent(text);
  }
};

// 152 bytes: blocks 2, 1, 0.
std::string image152() {
  std::string s(152, '\0');
  // The cast keeps the low eight bits: at i = 51 the sum is 256 and the byte is 0. As 5 is odd, no
  // value comes twice within the 152 bytes.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 5 + 1);
  return s;
}

ImageForLoad inMemory(const std::string& bytes) {
  ImageForLoad image;
  // The image only points to the caller's string, so that string must outlive the run that loads
  // it.
  image.shared = &bytes;
  return image;
}

struct Case {
  const char* name;
  BlockDevice::Responder respond;
  // Cases that set this must leave block 1 unanswered, or the sequence would go on past the
  // request.
  bool cancelAtBlock1;  // the observer cancels the token when block 1's request has gone out
  Outcome outcome;
  int exitCode;
  // Blocks are sent from the highest number down, so a stop at block 1 of three means that only
  // block 2 was accepted.
  int stoppedBlock;
  int accepted;
  std::vector<std::string> events;
};

TEST(PortRunner, EventsOfAPortInOrder) {
  // All three cases accept block 2 in the same way; what differs begins at block 1.
  const std::vector<std::string> block2 = {"block 2", "sent 2 try 0 (73 bytes)", "reply 7 valid",
                                           "write code 0 try 0", "accepted 2"};
  // The head is taken by value because it is extended and returned. With a head of 2 events and a
  // tail of 6, the refused case expects 2 + 5 + 6 = 13 events.
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), block2.begin(), block2.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"a refused block",
       [](const BlockDevice::Request& rq) {
         BlockDevice::Reply r;
         // Block 1's reply is well formed but carries 2 where an accepted block carries 0. The
         // exchange itself therefore ends with write code 0, and the refusal shows only in the
         // outcome and in exit code 3.
         r.pieces.push_back(BlockDevice::blockReply(rq, rq.block == 1 ? 2 : 0));
         return r;
       },
       false, Outcome::Refused, 3, 1, 1,
       with({"started COM1", "blocks 3"},
            {"block 1", "sent 1 try 0 (73 bytes)", "reply 7 valid", "write code 0 try 0",
             "error code 0", "finished refused exit 3"})},
      {"a hung-up line",
       [](const BlockDevice::Request& rq) {
         BlockDevice::Reply r;
         if (rq.block == 1) {
           // The line drops at once instead of answering, so the request ends as an invalid reply
           // of 0 bytes. No retry event is expected: a line that is gone is not tried again.
           r.hangUp = true;
           r.delayUs = 0;
         } else {
           r.pieces.push_back(BlockDevice::blockReply(rq));
         }
         return r;
       },
       false, Outcome::LineGone, 2, 1, 1,
       with({"started COM1", "blocks 3"},
            {"block 1", "sent 1 try 0 (73 bytes)", "reply 0 invalid", "write code 2 try 0",
             "error code 4", "finished transfer-failed exit 2"})},
      {"a cancel mid-block",
       [](const BlockDevice::Request& rq) {
         BlockDevice::Reply r;
         // A reply without pieces is silence, so the request is still waiting when the cancel
         // comes. The expected events then hold no write code and no error code, and the exit code
         // is 128 + 2 for SIGINT.
         if (rq.block != 1) r.pieces.push_back(BlockDevice::blockReply(rq));
         return r;
       },
       true, Outcome::Interrupted, 130, 1, 1,
       with({"started COM1", "blocks 3"}, {"block 1", "sent 1 try 0 (73 bytes)", "reply 0 invalid",
                                           "finished interrupted exit 130"})},
  };
  const std::string bytes = image152();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Platform, device, token and recorder are new for each case, so no cancel or event carries
    // over.
    SimulatedPlatform os;
    BlockDevice device(c.respond);
    os.attach(&device);
    load::CancelToken cancel(os);
    Recorder recorder;
    if (c.cancelAtBlock1)
      recorder.onEvent = [&](const std::string& e) {
        // The comparison is with trySent's exact text; if that text changed, the cancel would
        // never be given.
        if (e == "sent 1 try 0 (73 bytes)") cancel.cancel(SIGINT);
      };
    const load::PortResult r = load::runPort(
        os, {PortId{1, {}}, "1", {}}, [&] { return inMemory(bytes); }, load::RunOptions{true},
        recorder, cancel);
    // The whole list is compared, so a missing, repeated or misplaced event fails as well as a
    // wrong one.
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.stoppedBlock, c.stoppedBlock);
    EXPECT_EQ(r.blocksAccepted, c.accepted);
    EXPECT_EQ(r.device, "COM1");
    EXPECT_FALSE(os.isOpen()) << "the port is closed when the runner returns";
  }
}

// A port that will not open: its reason with and without the device's name,
// and nothing of a transfer.
TEST(PortRunner, PortErrorSaysWhyWithAndWithoutTheName) {
  SimulatedPlatform os;
  // The port is opened here and not closed, so the runner's own attempt to open it fails.
  os.openDevice("COM1");  // held by someone else
  Recorder recorder;
  const load::CancelToken cancel(os);
  const std::string bytes = image152();
  const load::PortResult r = load::runPort(
      os, {PortId{1, {}}, "1", {}}, [&] { return inMemory(bytes); }, load::RunOptions{}, recorder,
      cancel);
  // The start is told before the port is opened, and no block count follows, as the transfer never
  // begins.
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"started COM1", "finished port-error exit 1"}));
  EXPECT_EQ(r.reason, "COM1 is in use by another program");
  EXPECT_EQ(r.failure, "in use by another program");
  // The port was given as "1" but is shown by its device name.
  EXPECT_EQ(r.shown, "COM1");
}

// Two ports at once, each with its own token: one is cancelled in the middle
// of its load, the other loads to the end, untouched.
TEST(PortRunner, TwoRunnersOnThreadsEachWithItsOwnToken) {
  // One station serves both threads, with a line of its own for each port.
  SimulatedStation os;
  // Block 12 is never answered on the first line: its cancel comes while that request waits.
  BlockDevice first([](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    if (rq.block != 12) r.pieces.push_back(BlockDevice::blockReply(rq));
    return r;
  });
  BlockDevice second;
  os.addLine("COM1").attach(&first);
  os.addLine("COM2").attach(&second);
  // 1280 bytes are exactly 20 blocks of 64, numbered 19 to 0, so what the device receives can be
  // compared without a filled-up tail.
  std::string bytes(std::size_t{64} * 20, '\0');
  // The bytes repeat only after 256, that is after four blocks, so neighbouring blocks differ and
  // an exchange of two would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 3 + 7);

  load::CancelToken cancelFirst(os), cancelSecond(os);
  Recorder one, two;
  one.onEvent = [&](const std::string& e) {
    if (e == "sent 12 try 0 (73 bytes)") cancelFirst.cancel(SIGTERM);
  };
  // Each thread writes only its own result, and both are read only after the joins.
  load::PortResult r1, r2;
  std::thread a([&] {
    r1 = load::runPort(
        os, {PortId{1, {}}, "1", {}}, [&] { return inMemory(bytes); }, load::RunOptions{true}, one,
        cancelFirst);
  });
  std::thread b([&] {
    r2 = load::runPort(
        os, {PortId{2, {}}, "2", {}}, [&] { return inMemory(bytes); }, load::RunOptions{true}, two,
        cancelSecond);
  });
  // Both joins must come before any check: they make the results visible here, and a std::thread
  // destroyed while joinable ends the program.
  a.join();
  b.join();

  EXPECT_EQ(r1.outcome, Outcome::Interrupted);
  // 128 + 15, the number of SIGTERM.
  EXPECT_EQ(r1.exitCode, 143);
  EXPECT_EQ(r1.stoppedBlock, 12);
  EXPECT_EQ(r1.blocksAccepted, 7) << "blocks 19 to 13";
  EXPECT_EQ(first.requests.size(), 8u) << "one try of block 12, then no more";
  // The first port's cancel must not reach the other token, though both are built on the same
  // station.
  EXPECT_EQ(cancelSecond.requested(), 0);
  EXPECT_EQ(r2.outcome, Outcome::Loaded);
  EXPECT_EQ(r2.blocksAccepted, 20);
  std::string received;
  for (const Bytes& block : second.blocks) received.append(block.begin(), block.end());
  EXPECT_EQ(received, bytes);
  EXPECT_EQ(two.events.back(), "finished loaded exit 0");
}

}  // namespace

// A cancel that comes while a try waits to go out: that try is never sent,
// whether the cancel is the run's own or a signal that ends the load.
TEST(PortRunner, NoTryGoesOutOnceTheCancelHasCome) {
  const std::string bytes = image152();
  // Inside the third try's pause: tries 0 and 1 are out, try 2 is not.
  const std::uint64_t inPauseUs = tryPauseAtUs(3) + 10'000;
  ASSERT_NE(inPauseUs, UINT64_MAX);
  const struct {
    const char* name;
    bool bySignal;
  } cases[] = {{"the run's cancel, after the second try's failure", false},
               {"SIGTERM in the pause", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPlatform os;
    // The device never answers, so each try fails and the runner goes on to the next one until it
    // is cancelled.
    BlockDevice device([](const BlockDevice::Request&) { return BlockDevice::Reply{}; });
    os.attach(&device);
    load::CancelToken own;
    // This token is built on the platform and is the one used when the signal comes from there;
    // the other is cancelled only by the hook.
    load::CancelToken bySignals(os);
    Recorder recorder;
    int retries = 0;
    if (c.bySignal) {
      os.interruptSignal = SIGTERM;
      // The signal is set before the run starts and comes when simulated time reaches the pause.
      os.interruptAtUs = inPauseUs;
    } else {
      recorder.onEvent = [&](const std::string& e) {
        // The counter moves only on "retry" events. The second one follows the failure of try 1,
        // so the cancel comes when two requests are out and the third is still to go.
        if (e == "retry" && ++retries == 2) own.cancel(SIGTERM);
      };
    }
    const load::PortResult r = load::runPort(
        os, {PortId{1, {}}, "1", {}}, [&] { return inMemory(bytes); }, load::RunOptions{true},
        recorder, c.bySignal ? bySignals : own);
    EXPECT_EQ(r.outcome, Outcome::Interrupted);
    EXPECT_EQ(r.exitCode, 143);
    EXPECT_EQ(device.requests.size(), 2u) << "no third try";
    // The runner's own count must agree with what the device saw.
    EXPECT_EQ(r.requestsSent, 2);
    for (const SimulatedPlatform::Event& e : os.events) {
      if (c.bySignal && e.kind == SimulatedPlatform::Event::Write) {
        EXPECT_LT(e.atUs, inPauseUs) << "a write after the signal";
      }
    }
  }
}
