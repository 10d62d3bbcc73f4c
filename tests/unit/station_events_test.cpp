// The station's events (--events): each kind's line as the contract gives
// it, one unit's load on simulated time as events, standard output, and
// events from several slots' threads at once.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "load/port_runner.h"
#include "platform/simulated/simulated_platform.h"
#include "record/events_log.h"

using platform::BlockDevice;
using platform::SimulatedPlatform;
using record::EventsLog;
using record::StationEvent;
using Kind = record::StationEvent::Kind;

namespace {

// The tests name their files without a folder, as in "events.jsonl", and read them back by the
// same bare name, so log and reader must run in the same working folder.
class StationEvents : public ScratchFolder {
 protected:
  // Reads a log back as parsed lines. The text is cut at each line feed, so a tail without one is
  // reported as a failure and left out of the result. An empty file gives an empty vector. After
  // the last complete line `at` equals the text's size, which ends the loop.
  static std::vector<nlohmann::json> events(const std::string& path) {
    std::vector<nlohmann::json> all;
    const std::string text = readFile(path);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "an event without its line feed: " << text.substr(at);
        break;
      }
      // The last argument turns parse exceptions off: a bad line becomes a discarded value that
      // the next check reports with its text, and the remaining lines are still read.
      all.push_back(nlohmann::json::parse(text.substr(at, end - at), nullptr, false));
      EXPECT_FALSE(all.back().is_discarded()) << text.substr(at, end - at);
      at = end + 1;
    }
    return all;
  }

  SimulatedPlatform os_;
};

// The base that the tests change field by field. What is not set here keeps StationEvent's own
// default, and the contract test expects those fields as null.
StationEvent event(Kind kind) {
  StationEvent e;
  e.kind = kind;
  e.timeMs = 1'798'058'751'123;  // 2026-12-23T20:45:51.123Z
  e.slot = "A1";
  e.unit = 17;
  e.port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0";
  return e;
}

// The fields in their order, every one in every event, null where it does
// not apply: what a station's software reads.
TEST_F(StationEvents, EachKindAsTheContractHasIt) {
  // The %s is no printf format. The loop below finds these two characters and replaces them with
  // the event's name, so the text must hold them exactly once, before any other use.
  const std::string head =
      R"({"schema":1,"event":"%s","time":"2026-12-23T20:45:51.123Z","station_run":"5f3a9c0e2b7d4e61",)";
  // Matches the slot, unit and port that event() fills in. A change to one needs the same change
  // to the other.
  const std::string slot =
      R"("slot":"A1","unit":17,"port":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0",)";
  // Starts at "result", after "device", so a case has to supply its own device field between the
  // slot part and this one.
  const std::string none =
      R"("result":null,"reason":null,"blocks":null,"blocks_accepted":null,"percent":null,"retries":null,"failed_in_row":null,"unit_serial":null,"replaces":null,"product":null,"chain_head":null})";
  // Takes the event by value, so the change is made to a copy and the changed event can stand
  // directly in the table's initializer.
  auto with = [](StationEvent e, auto change) {
    change(e);
    return e;
  };
  const struct {
    StationEvent e;
    std::string line;
  } cases[] = {
      {event(Kind::Present), slot + R"("device":null,)" + none},
      {with(event(Kind::Started), [](StationEvent& e) { e.device = "/dev/ttyUSB3"; }),
       slot + R"("device":"/dev/ttyUSB3",)" + none},
      {with(event(Kind::Progress),
            [](StationEvent& e) {
              // Zero retries must come out as 0 and not as null: for a count zero is a value,
              // unlike for the unit, where 0 means there is none.
              e.blocks = 500;
              e.blocksAccepted = 250;
              e.percent = 50;
              e.retries = 0;
            }),
       slot +
           R"("device":null,"result":null,"reason":null,"blocks":500,"blocks_accepted":250,"percent":50,"retries":0,"failed_in_row":null,"unit_serial":null,"replaces":null,"product":null,"chain_head":null})"},
      {with(event(Kind::Ended),
            [](StationEvent& e) {
              e.device = "/dev/ttyUSB3";
              e.result = "transfer-failed";
              e.reason = "the line hung up";
              // Blocks and accepted blocks are given but no percent, and the expected line has
              // null there: the log writes what it was handed and does not work out 12 of 500 by
              // itself.
              e.blocks = 500;
              e.blocksAccepted = 12;
              e.retries = 3;
            }),
       slot +
           R"("device":"/dev/ttyUSB3","result":"transfer-failed","reason":"the line hung up","blocks":500,"blocks_accepted":12,"percent":null,"retries":3,"failed_in_row":null,"unit_serial":null,"replaces":null,"product":null,"chain_head":null})"},
      {event(Kind::Removed), slot + R"("device":null,)" + none},
      // A station of products: the slot's or unit's product in every event.
      {with(event(Kind::Started),
            [](StationEvent& e) {
              e.device = "/dev/ttyUSB3";
              e.product = "r640";
            }),
       slot +
           R"("device":"/dev/ttyUSB3","result":null,"reason":null,"blocks":null,"blocks_accepted":null,"percent":null,"retries":null,"failed_in_row":null,"unit_serial":null,"replaces":null,"product":"r640","chain_head":null})"},
      // A port that went with no unit loaded while it was there.
      {with(event(Kind::Removed), [](StationEvent& e) { e.unit = 0; }),
       R"("slot":"A1","unit":null,"port":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0","device":null,)" +
           none},
      {with(event(Kind::Quarantined), [](StationEvent& e) { e.failedInRow = 3; }),
       slot +
           R"("device":null,"result":null,"reason":null,"blocks":null,"blocks_accepted":null,"percent":null,"retries":null,"failed_in_row":3,"unit_serial":null,"replaces":null,"product":null,"chain_head":null})"},
      {with(event(Kind::Cleared), [](StationEvent& e) { e.unit = 0; }),
       R"("slot":"A1","unit":null,"port":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0","device":null,)" +
           none},
      // --next scan: the serial bound to the slot's next unit, and the one it replaced.
      {with(event(Kind::Scanned),
            [](StationEvent& e) {
              // Unit 0 stands for no unit and is written as null, though the slot and port are
              // still named.
              e.unit = 0;
              e.unitSerial = "SN-0042";
              e.replaces = "SN-0041";
            }),
       R"("slot":"A1","unit":null,"port":"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0",)"
       R"("device":null,"result":null,"reason":null,"blocks":null,"blocks_accepted":null,"percent":null,)"
       R"("retries":null,"failed_in_row":null,"unit_serial":"SN-0042","replaces":"SN-0041","product":null,"chain_head":null})"},
      {with(event(Kind::Started),
            [](StationEvent& e) {
              e.device = "/dev/ttyUSB3";
              e.unitSerial = "SN-0042";
            }),
       slot +
           R"("device":"/dev/ttyUSB3","result":null,"reason":null,"blocks":null,"blocks_accepted":null,)"
           R"("percent":null,"retries":null,"failed_in_row":null,"unit_serial":"SN-0042","replaces":null,"product":null,"chain_head":null})"},
      {with(event(Kind::Stopping),
            [](StationEvent& e) {
              // An event of the whole station belongs to no slot: an empty slot, unit 0 and an
              // empty port each become null, and the keys stay in the line.
              e.slot.clear();
              e.unit = 0;
              e.port.clear();
            }),
       R"("slot":null,"unit":null,"port":null,"device":null,)" + none},
      // The station's last event: its record chain's head.
      {with(event(Kind::Closed),
            [](StationEvent& e) {
              e.slot.clear();
              e.unit = 0;
              e.port.clear();
              e.chainHead = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
            }),
       R"("slot":null,"unit":null,"port":null,"device":null,"result":null,"reason":null,"blocks":null,"blocks_accepted":null,"percent":null,"retries":null,"failed_in_row":null,"unit_serial":null,"replaces":null,"product":null,"chain_head":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})"},
  };
  // The log must be open before line() is compared, since the run's id is handed over in open()
  // and appears in each line as station_run.
  EventsLog log(os_, output_);
  std::string error;
  ASSERT_TRUE(log.open("events.jsonl", "5f3a9c0e2b7d4e61", error)) << error;
  std::string expected;
  // Checks each event twice: line() against the contract's text, and write() through the file,
  // which must in the end hold the same lines in the same order with nothing between them.
  for (const auto& c : cases) {
    std::string line = head;
    line.replace(line.find("%s"), 2, record::eventName(c.e.kind));
    line += c.line + "\n";
    EXPECT_EQ(log.line(c.e), line);
    EXPECT_TRUE(log.write(c.e));
    expected += line;
  }
  // Compares the whole file at once, so an extra byte, a missing line feed or a line out of order
  // fails here even if each line() was right.
  EXPECT_EQ(readFile("events.jsonl"), expected);
  EXPECT_EQ(log.lost(), 0);
  EXPECT_EQ(err_, "");
}

// A slot's name or a reason from outside that is no UTF-8 still makes a
// line of JSON, and a quote or a line feed in it cannot end the line early.
TEST_F(StationEvents, TextFromOutsideStaysOneLineOfJson) {
  EventsLog log(os_, output_);
  std::string error;
  ASSERT_TRUE(log.open("events.jsonl", "r", error)) << error;
  StationEvent e = event(Kind::Ended);
  // Neither 0xff nor 0xfe can occur in UTF-8. Each is replaced on its own by U+FFFD, the bytes EF
  // BF BD, so the slot expected below is an A and two such characters.
  e.slot = "A\xff\xfe";
  // A quote, a line feed, a carriage return and an escape character: each has to be escaped in the
  // JSON string for the line to stay one line and still parse.
  e.reason = "said \"no\"\nand then\r\x1b[2J";
  const std::string line = log.line(e);
  // The first line feed found must be the last character, which proves both that the line ends
  // with one and that none comes earlier.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto j = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << line;
  // The reason is valid UTF-8, so it must come back unchanged after parsing: escaping may not lose
  // or replace anything.
  EXPECT_EQ(j["reason"], e.reason);
  EXPECT_EQ(j["slot"], "A\xef\xbf\xbd\xef\xbf\xbd");
}

// One unit's load as the events of its slot: started, a progress event at
// each tenth of the blocks accepted (fewer for a small image), and the end
// with the record's result.
TEST_F(StationEvents, AUnitsLoadAsEvents) {
  // With 25 blocks each is worth 4 percent, so a tenth is passed at 3 blocks (12), 5 (20), 8 (32),
  // 10 (40) and so on: the event gives the percent reached, not the tenth. With 3 blocks each one
  // passes a tenth, hence 33, 66 and 100.
  const struct {
    const char* name;
    std::size_t bytes;
    int refuseBlock;  // -1: none
    int retryBlock;   // the block whose first try gets no reply; -1: none
    std::vector<int> percents;
    const char* result;
    int accepted;
    int retries;
  } cases[] = {
      {"three blocks", 152, -1, -1, {33, 66, 100}, "loaded", 3, 0},
      {"forty blocks and a retry",
       std::size_t{40} * 64,
       -1,
       20,
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
       "loaded",
       40,
       1},
      {"twenty-five blocks",
       std::size_t{25} * 64,
       -1,
       -1,
       {12, 20, 32, 40, 52, 60, 72, 80, 92, 100},
       "loaded",
       25,
       0},
      {"refused half way", std::size_t{20} * 64, 9, -1, {10, 20, 30, 40, 50}, "refused", 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, and the count of events below holds only if the file has no
    // lines from the case before.
    std::filesystem::remove("events.jsonl");
    // A platform for each case instead of the fixture's os_, so that neither simulated time nor an
    // attached device carries over from one case to the next.
    SimulatedPlatform os;
    // Declared before the device because the device's callback keeps a reference to it and uses it
    // throughout the load.
    std::set<int> retried;
    BlockDevice device([&](const BlockDevice::Request& rq) {
      BlockDevice::Reply r;
      // insert() reports true only the first time a block number goes in. The first request for
      // the chosen block therefore gets a reply without pieces, which is no reply, and the
      // repeated request gets a normal one: exactly one retry.
      if (rq.block == c.retryBlock && retried.insert(rq.block).second) return r;
      // A reply with 2 in place of 0 is what makes the load end as refused.
      r.pieces.push_back(BlockDevice::blockReply(rq, rq.block == c.refuseBlock ? 2 : 0));
      return r;
    });
    os.attach(&device);
    EventsLog log(os, output_);
    std::string error;
    ASSERT_TRUE(log.open("events.jsonl", "run-1", error)) << error;
    record::UnitEvents unit(&log, "A1", 5, "1");
    const std::string bytes = pattern(c.bytes);
    ImageForLoad image;
    // The image holds only a pointer to the bytes, and the copy that the callback returns points
    // to the same string, so `bytes` has to outlive the run.
    image.shared = &bytes;
    const load::CancelToken cancel(os);
    // The observer `unit` turns the run's progress into events while it goes on. The file is read
    // only after this returns, when the ended event must already be written.
    const load::PortResult r = load::runPort(
        os, {PortId{1, {}}, "1", {}}, [&] { return image; }, load::RunOptions{true}, unit, cancel);
    const std::vector<nlohmann::json> got = events("events.jsonl");
    // Two more than the progress events: one for the start and one for the end. The checks by
    // position below rely on this count.
    ASSERT_EQ(got.size(), c.percents.size() + 2);
    for (const auto& j : got) {
      EXPECT_EQ(j["slot"], "A1");
      EXPECT_EQ(j["unit"], 5);
      EXPECT_EQ(j["port"], "1");
      EXPECT_EQ(j["station_run"], "run-1");
      EXPECT_EQ(j["schema"], 1);
      EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
          << j["time"];
    }
    EXPECT_EQ(got.front()["event"], "started");
    EXPECT_EQ(got.front()["device"], "COM1");
    // Rounds up to whole blocks of 64 bytes: 152 bytes give 215 / 64, which is 3.
    const int blocks = static_cast<int>((c.bytes + 63) / 64);
    int retriesSoFar = 0;
    for (std::size_t i = 0; i < c.percents.size(); ++i) {
      const auto& p = got[1 + i];
      EXPECT_EQ(p["event"], "progress");
      EXPECT_EQ(p["percent"], c.percents[i]);
      EXPECT_EQ(p["blocks"], blocks);
      // Ties the percent to the counts in the same event, rounded down: 2 of 3 blocks give 200 /
      // 3, which is 66.
      EXPECT_EQ(p["percent"], p["blocks_accepted"].get<int>() * 100 / blocks);
      // The retry count is a running total, so it may stay or grow from one progress event to the
      // next but not fall.
      EXPECT_GE(p["retries"].get<int>(), retriesSoFar);
      retriesSoFar = p["retries"].get<int>();
    }
    const auto& end = got.back();
    EXPECT_EQ(end["event"], "ended");
    EXPECT_EQ(end["result"], c.result);
    // The event must name the same result as the record does for this outcome, so that the two
    // cannot drift apart even if the table above is changed.
    EXPECT_EQ(end["result"], protocol::recordResult(r.outcome));
    EXPECT_EQ(end["blocks_accepted"], c.accepted);
    EXPECT_EQ(end["retries"], c.retries);
    // The last progress event already carries the full count, since the one retry, at block 20 of
    // 40, comes before the final tenth.
    EXPECT_EQ(retriesSoFar, c.retries);
    EXPECT_EQ(end["device"], "COM1");
    // The reason is null exactly when the run gave an empty one, and otherwise present.
    EXPECT_EQ(end["reason"].is_null(), r.reason.empty());
  }
}

// --events -: the events go to standard output through the run's output,
// whole lines between the line form's; one that cannot be written is said
// once on standard error, and counted.
class FailingOutput final : public ui::Output {
 public:
  void out(const std::string& text) override { out_ += text; }
  void err(const std::string& text) override { err_ += text; }
  // While failing, nothing is added to out_ and the error's text is set. That text must then turn
  // up in the one message on standard error.
  bool outChecked(const std::string& text, std::string& error) override {
    if (failing) {
      error = "Broken pipe";
      return false;
    }
    out_ += text;
    return true;
  }
  // Switched by the test between writes, to show an output that breaks and later works again.
  bool failing = false;
  std::string out_, err_;
};

TEST_F(StationEvents, StandardOutput) {
  FailingOutput output;
  EventsLog log(os_, output);
  std::string error;
  ASSERT_TRUE(log.open("-", "r", error)) << error;
  EXPECT_FALSE(std::filesystem::exists("-")) << "\"-\" is standard output, not a file";
  EXPECT_TRUE(log.write(event(Kind::Present)));
  EXPECT_EQ(output.out_, log.line(event(Kind::Present)));
  output.failing = true;
  // Three failures in a row, yet the comparison below allows one message only: the first failure
  // is told, and the later ones are merely counted.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(log.write(event(Kind::Removed)));
  EXPECT_EQ(output.err_,
            "An event could not be written to standard output: Broken pipe; events from here on "
            "may be missing.\n");
  EXPECT_EQ(log.lost(), 3);
  output.failing = false;
  EXPECT_TRUE(log.write(event(Kind::Present)));
  // The next event goes through once the output works again, and the count stays at 3: it is a
  // total for the run, not a state that a success resets.
  EXPECT_EQ(log.lost(), 3);
}

// A log that is not open takes events and writes nothing; so does a unit's
// observer without a log.
TEST_F(StationEvents, NoLogNoEvents) {
  EventsLog log(os_, output_);
  EXPECT_FALSE(log.isOpen());
  // A write to a log that was not opened counts as a success, so a caller that checks the result
  // sees no failure when events are simply not wanted.
  EXPECT_TRUE(log.write(event(Kind::Present)));
  // Two ways to have no events: no log at all, and a log that exists but was not opened. The same
  // calls must be harmless on both.
  record::UnitEvents none(nullptr, "A1", 1, "1");
  record::UnitEvents closed(&log, "A1", 1, "1");
  for (record::UnitEvents* u : {&none, &closed}) {
    u->started("COM1");
    u->blockCount(1);
    u->blockAccepted(0);
  }
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
  // Not even an empty file may appear, so nothing is created before open() is called.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Eight slots' threads at once: every event a whole line, none lost.
TEST_F(StationEvents, SeveralThreadsAtOnce) {
  EventsLog log(os_, output_);
  std::string error;
  ASSERT_TRUE(log.open("events.jsonl", "r", error)) << error;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  // The thread's number is captured by value, because the loop changes t while earlier threads
  // still run. The log is shared by reference and outlives them, since all are joined before the
  // test ends.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 1; i <= kEach; ++i) {
        StationEvent e = event(Kind::Progress);
        e.slot = "S" + std::to_string(t);
        e.unit = i;
        // From 7 to 1400 characters, so that a write that was split or mixed with another thread's
        // would show as a broken line.
        e.reason = std::string(static_cast<std::size_t>(i * 7), 'x');  // lines of many lengths
        // The result is not checked in the thread. A failed write shows afterwards in the number
        // of lines and in lost().
        log.write(e);
      }
    });
  // The file may be read only after all threads are done, or the last lines could still be
  // missing.
  for (std::thread& t : threads) t.join();
  // A slot not seen yet starts at 0, so its first event must be unit 1. From there each must be
  // one higher than the last, which catches a lost, repeated or swapped event while leaving the
  // slots free to mix.
  std::map<std::string, int> last;
  const std::vector<nlohmann::json> got = events("events.jsonl");
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& j : got) {
    // Each slot's events in the order its thread wrote them.
    const int unit = j["unit"].get<int>();
    EXPECT_EQ(unit, last[j["slot"].get<std::string>()] + 1);
    last[j["slot"].get<std::string>()] = unit;
  }
  EXPECT_EQ(log.lost(), 0);
}

}  // namespace
