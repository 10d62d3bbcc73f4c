// Several ports in one run, on simulated time: each port its own simulated
// line, device and clock (SimulatedStation), every port on its own thread.
#include "app/multi_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/driver.h"
#include "app/run_steps.h"
#include "fixtures.h"
#include "load/loader_link.h"
#include "platform/simulated/simulated_station.h"
#include "protocol/version.h"
#include "record/report.h"
#include "try_pause.h"
#include "ui/board.h"
#include "ui/summary.h"

using platform::BlockDevice;
using platform::SimulatedPlatform;
using platform::SimulatedStation;
using ui::boardRow;
using ui::PortView;

namespace {

// Line ends are dropped and empty lines kept. A last line without a newline still counts, and
// empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the transfers that start with "PORT: ", without the prefix,
// in their order; `after` lines at the end (summary, totals, prompt) are left out.
std::vector<std::string> linesOfPort(const std::string& text, const std::string& port,
                                     std::size_t after) {
  std::vector<std::string> all = linesOf(text);
  // The summary lines carry the same "PORT: " prefix, so they have to be cut off before filtering.
  // For eight ports that is 8 summaries, the totals and the prompt: 10 lines. A text shorter than
  // that leaves nothing instead of wrapping below zero.
  all.resize(all.size() > after ? all.size() - after : 0);
  std::vector<std::string> mine;
  // The colon and space belong to the match, so port "1" does not pick up the lines of a port
  // "10".
  for (const std::string& line : all)
    if (line.rfind(port + ": ", 0) == 0) mine.push_back(line.substr(port.size() + 2));
  return mine;
}

// Sets up a folder with a header and a footer to load, and a simulated station whose lines the
// test adds by name. A test calls device() for each port that should exist, then run(), then
// compares the output, the blocks the devices got and the records. A port without a device() call
// is one that does not exist.
class Station : public ScratchFolder {
 protected:
  void SetUp() override {
    // Has to come first: it changes into the scratch folder, and the relative names below would
    // otherwise be written into the folder the tests were started from.
    ScratchFolder::SetUp();
    writeFile("header.mgr", pattern(300, 1));
    writeFile("footer.mgr", pattern(80, 2));
    image_ = readFileAfterMerge();
  }

  // Builds the expected image apart from the loader: the header's length plus 2 as two bytes, low
  // byte first, then header and footer. Here 302 is 0x012E, giving 0x2E 0x01, and the whole is 2 +
  // 300 + 80 = 382 bytes.
  static std::string readFileAfterMerge() {
    std::string h = pattern(300, 1), f = pattern(80, 2);
    std::string m;
    m.push_back(static_cast<char>((h.size() + 2) & 0xFF));
    m.push_back(static_cast<char>((h.size() + 2) >> 8));
    return m + h + f;
  }

  // A line named COMn (or a path) with a device that answers as `respond` says.
  BlockDevice& device(const std::string& name, BlockDevice::Responder respond = {}) {
    SimulatedPlatform& line = os_.addLine(name);
    // The map owns the device and the line is handed a plain pointer to it, so the entry must stay
    // in place while a run uses the line. An empty respond leaves the device to its default, which
    // accepts every block.
    devices_[name] = std::make_unique<BlockDevice>(std::move(respond));
    line.attach(devices_[name].get());
    return *devices_[name];
  }

  int run(std::vector<const char*> args) {
    // The program name goes in front because runLoader takes a main-style argument list. The
    // output is appended to out_ and err_, so a test with several runs clears them in between.
    args.insert(args.begin(), "baseloader");
    return runLoader(os_, output_, static_cast<int>(args.size()), const_cast<char**>(args.data()));
  }

  std::string received(const std::string& name) {
    std::string got;
    // Joins the blocks in the order of arrival and cuts what goes beyond the image's length. Too
    // few bytes give a shorter string, which then differs from image_. The name must have been
    // passed to device() before.
    for (const Bytes& b : devices_[name]->blocks) got.append(b.begin(), b.end());
    return got.substr(0, std::min(got.size(), image_.size()));
  }

  static std::vector<nlohmann::json> records(const std::string& path) {
    std::vector<nlohmann::json> all;
    for (const std::string& line : linesOf(readFile(path))) {
      // With exceptions turned off a broken line gives a discarded value, so the test fails with
      // the line's text and the remaining lines are still read.
      all.push_back(nlohmann::json::parse(line, nullptr, false));
      EXPECT_FALSE(all.back().is_discarded()) << line;
    }
    return all;
  }

  SimulatedStation os_;
  std::map<std::string, std::unique_ptr<BlockDevice>> devices_;
  std::string image_;
};

// A reply without any pieces: the loader hears nothing and has to run through all its tries.
BlockDevice::Reply silent(const BlockDevice::Request& /*request*/) { return {}; }

TEST_F(Station, AllPortsLoadAndEachShowsTheSinglePortLinesPrefixed) {
  const char* names[] = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"};
  for (const char* n : names) device(n);
  // One port's third block gets through on its second try.
  devices_.erase("COM2");
  // Blocks go out from 5 down to 0, so block 4 is the second to be sent. Its try 0 stays
  // unanswered and try 1 is accepted, which gives "try=1" and one retry.
  device("COM2", [](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    if (rq.block != 4 || rq.tryNumber > 0) r.pieces.push_back(BlockDevice::blockReply(rq));
    return r;
  });
  // The ports are given in three spellings, a bare number, upper case and lower case. All lead to
  // COM1 to COM8, while the output keeps each as it was typed.
  EXPECT_EQ(run({"--no-wait", "1", "COM2", "com3", "4", "5", "6", "7", "8"}), 0);

  const std::vector<std::string> lines = linesOf(out_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "382 bytes") << "printed once, unprefixed";
  EXPECT_EQ(out_.find('\r'), std::string::npos) << "no spinner in the line form";

  // Parallel to names: given[i] is how the command line spelled names[i].
  const std::string given[] = {"1", "COM2", "com3", "4", "5", "6", "7", "8"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(received(names[i]), image_) << names[i];
    std::vector<std::string> expected = {"6 blocks"};
    // The console counts the blocks down as they are sent, so the expected lines run from 5 to 0,
    // and port index 1 differs at block 4 alone.
    for (int b = 5; b >= 0; --b) {
      expected.push_back("Block " + std::to_string(b));
      expected.push_back(std::string("Write code:0, try=") + (i == 1 && b == 4 ? "1" : "0"));
    }
    expected.emplace_back("Error code:0");
    expected.emplace_back("Ok");
    EXPECT_EQ(linesOfPort(out_, given[i], 10), expected) << given[i];
  }
  // Every line whole: the size line, a port's line, the summary, totals, the prompt.
  int summaries = 0;
  // The ports print from their own threads, so a line that got mixed with another port's would
  // match none of the known forms and fail here.
  for (const std::string& line : lines) {
    bool known = line == "382 bytes" || line == "Done... Press any key" ||
                 line == "8 ports: 8 loaded, 0 failed";
    for (const std::string& g : given) known = known || line.rfind(g + ": ", 0) == 0;
    EXPECT_TRUE(known) << line;
    if (line.find(": loaded, 6 blocks, ") != std::string::npos) ++summaries;
  }
  EXPECT_EQ(summaries, 8);
  EXPECT_NE(out_.find("\nCOM2: loaded, 6 blocks, 1 retry, "), std::string::npos) << out_;
  // Searched as one text, so the totals and the prompt must follow each other directly and come
  // once for the run, not once for each port.
  const std::size_t totals = out_.find("8 ports: 8 loaded, 0 failed\nDone... Press any key\n");
  EXPECT_NE(totals, std::string::npos) << out_;
  EXPECT_EQ(err_, "");
}

TEST_F(Station, FailingPortsLeaveTheOthersLoading) {
  device("COM1");
  device("COM2", silent);
  device("COM3", [](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    // The second argument is the answer code: block 3 gets 2, which the summary must show as
    // "Invalid data", and the other blocks get 0. A refusal ends the load without further tries.
    r.pieces.push_back(BlockDevice::blockReply(rq, rq.block == 3 ? 2 : 0));
    return r;
  });
  device("COM4", [](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    if (rq.block == 2) {
      // Two bytes arrive and then the line is gone, so the port must report the hang-up at once
      // and not go on trying as it does with a silent device.
      r.pieces.push_back({0x07, 0x80});
      r.hangUp = true;
    } else {
      r.pieces.push_back(BlockDevice::blockReply(rq));
    }
    return r;
  });
  device("COM6");
  // Without --no-wait the run ends by waiting for a key, which this supplies. The count further
  // down shows one wait for six ports.
  os_.keyResult = platform::KeyWait::Key;
  EXPECT_EQ(run({"1", "2", "3", "4", "5", "6"}), 3) << "the highest of 0, 2, 3, 2, 1, 0";

  EXPECT_EQ(received("COM1"), image_);
  EXPECT_EQ(received("COM6"), image_);
  const std::vector<std::string> lines = linesOf(out_);
  ASSERT_GE(lines.size(), 8u);
  // Six summary lines in the order of the command line, then the totals and the prompt. The
  // assertion above makes sure there are eight lines to step back over.
  const std::vector<std::string> tail(lines.end() - 8, lines.end());
  EXPECT_EQ(tail[1], "2: failed at block 5: no answer in 100 tries");
  EXPECT_EQ(tail[2], "3: refused at block 3: Invalid data");
  EXPECT_EQ(tail[3], "4: failed at block 2: the line hung up");
  EXPECT_EQ(tail[4], "5: port cannot be opened: does not exist");
  EXPECT_EQ(tail[6], "6 ports: 2 loaded, 4 failed (1 refused, 2 transfer failed, 1 port error)");
  EXPECT_EQ(tail[7], "Done... Press any key");
  // The time at the end of a loaded line is left out of the comparison, so just the beginning is
  // matched.
  EXPECT_EQ(tail[0].rfind("1: loaded, 6 blocks, 0 retries, ", 0), 0u) << tail[0];
  EXPECT_EQ(tail[5].rfind("6: loaded, 6 blocks, 0 retries, ", 0), 0u) << tail[5];
  EXPECT_EQ(os_.keyWaits, 1);

  // The silent port's 100 tries took its own simulated time, not the others'.
  EXPECT_EQ(os_.line("COM2").nowMs() / 1000, 1025u);
  EXPECT_LT(os_.line("COM1").nowMs(), 10000u) << "6 blocks of about 1.1 s";
  // Its port-error line without the empty line after it, and its reason prefixed.
  EXPECT_EQ(linesOfPort(out_, "5", 8),
            std::vector<std::string>{"Error of opening COM5, press any key"});
  EXPECT_EQ(out_.find("press any key\n\n"), std::string::npos);
  EXPECT_NE(err_.find("5: COM5 does not exist\n"), std::string::npos) << err_;
  EXPECT_NE(err_.find("2: The device did not answer block 5 in 100 tries"), std::string::npos)
      << err_;
  // The last line left after the cut is the port's own result code, printed after its hundred
  // tries.
  EXPECT_EQ(linesOfPort(out_, "2", 8).back(), "Error code:4");
}

// A port named by a number the kernel hands out again is warned of once, at
// the start, with the stable name of its device; a single port's run keeps
// its console as it always was.
TEST_F(Station, NamesTheKernelHandsOutAgainAreWarnedOfOnceEach) {
  device("/dev/ttyUSB0");
  device("/dev/ttyUSB1");
  device("COM3");
  platform::PortInfo usb;
  usb.name = "/dev/ttyUSB0";
  usb.vendorId = "0403";
  usb.productId = "6001";
  usb.serialNumber = "A1";
  usb.byPath = {"/dev/serial/by-path/pci-0:1.1:1.0-port0"};
  // Just ttyUSB0 is in the port list, so the loader can offer a stable name for it and has to say
  // that ttyUSB1 has none. COM3 must draw no warning at all.
  os_.ports = {usb};
  EXPECT_EQ(run({"--no-wait", "--fast", "/dev/ttyUSB0", "COM3", "/dev/ttyUSB1"}), 0) << err_;
  EXPECT_EQ(err_,
            "Warning: /dev/ttyUSB0 is a name the kernel hands out again; name it "
            "/dev/serial/by-path/pci-0:1.1:1.0-port0 instead.\n"
            "Warning: /dev/ttyUSB1 is a name the kernel hands out again; it has no stable name.\n");
  EXPECT_EQ(linesOf(out_).front(), "382 bytes");
  EXPECT_EQ(received("/dev/ttyUSB0"), image_);
  // Cleared so that the single-port run is judged on its own: the same name that was warned of
  // above must now print nothing.
  err_.clear();
  EXPECT_EQ(run({"--no-wait", "--fast", "/dev/ttyUSB1"}), 0) << err_;
  EXPECT_EQ(err_, "");
}

TEST_F(Station, BadUsageTouchesNothing) {
  device("COM3");
  device("COM4");
  writeFile("real", "");
  // Gives one file two names, so the last case below can be found out just by following the link.
  std::filesystem::create_symlink("real", "alias");
  const std::vector<std::vector<const char*>> cases = {
      {"3", "COM3"}, {"com4", "3", "COM4"}, {"./here/../link", "./link"}, {"./real", "./alias"}};
  // The four cases are a number and its name, two spellings that differ in case, two paths that
  // are equal once ".." is taken out, and a link beside its target. The message names the later of
  // the two, as it was typed.
  for (const auto& c : cases) {
    err_.clear();
    EXPECT_EQ(run(c), kExitUsage);
    EXPECT_EQ(err_, std::string("baseloader: the same port is named twice: ") + c.back() +
                        "\nTry 'baseloader --help'.\n");
  }
  std::vector<std::string> many;
  // One more than the 64 ports a run accepts. The strings stay in many while args points into
  // them, so many must not change after this loop.
  for (int i = 1; i <= 65; ++i) many.push_back("/dev/port" + std::to_string(i));
  std::vector<const char*> args;
  args.reserve(many.size());
  for (const std::string& m : many) args.push_back(m.c_str());
  EXPECT_EQ(run(args), kExitUsage);
  EXPECT_NE(err_.find("at most 64 ports"), std::string::npos) << err_;

  // The merged image was not written either, so the usage check has to stay ahead of building the
  // image as well as of opening a port.
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os_.line("COM3").opened.empty());
  EXPECT_EQ(out_, "");
}

TEST_F(Station, ReportRecordsEveryPortAsTheDevicesSawIt) {
  device("COM1");
  device("COM2", [](const BlockDevice::Request& rq) {
    BlockDevice::Reply r;
    // Tries 0 and 1 of every block are left unanswered and try 2 gets the reply, which is code 3
    // for block 1 and 0 for the blocks before it.
    if (rq.tryNumber >= 2) r.pieces.push_back(BlockDevice::blockReply(rq, rq.block == 1 ? 3 : 0));
    return r;
  });
  writeFile("old.jsonl", "{\"kept\":true}\n");
  // Port 9 has no line, which gives a port error with code 1; the refusal's 3 is higher and
  // becomes the exit code of the run.
  EXPECT_EQ(run({"--no-wait", "--fast", "--report", "old.jsonl", "1", "2", "9"}), 3);

  const auto all = records("old.jsonl");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["kept"], true) << "appended, never truncated";
  std::map<std::string, nlohmann::json> byPort;
  // Looked up by port, so the test does not depend on the order in which the ports' records were
  // written. Index 0 is the line that was in the file before.
  for (std::size_t i = 1; i < all.size(); ++i) byPort[all[i]["port"]] = all[i];
  ASSERT_EQ(byPort.size(), 3u);

  const std::string sha = sha256Hex(os_, image_);
  ASSERT_EQ(sha.size(), 64u);
  for (const auto& [port, r] : byPort) {
    EXPECT_EQ(r["schema"], 1);
    EXPECT_EQ(r["tool"], "baseloader");
    EXPECT_EQ(r["version"], protocol::toolVersion());
    EXPECT_EQ(r["host"], "simulated-station");
    EXPECT_EQ(r["mode"], "fast");
    EXPECT_EQ(r["image_bytes"], 382);
    EXPECT_EQ(r["image_blocks"], 6);
    EXPECT_EQ(r["image_sha256"], sha);
    // "port" keeps the argument as typed and "device" shows what it was read as, so "1" goes with
    // "COM1". That holds for the missing port 9 too.
    EXPECT_EQ(r["device"], "COM" + port);
    const std::string start = r["start"], end = r["end"];
    EXPECT_EQ(start.size(), 24u) << start;
    EXPECT_EQ(start.back(), 'Z');
    // The times have a fixed width with the largest unit first, so comparing them as text compares
    // them in time.
    EXPECT_LE(start, end);
  }
  const auto& loaded = byPort["1"];
  EXPECT_EQ(loaded["result"], "loaded");
  EXPECT_EQ(loaded["exit_code"], 0);
  EXPECT_EQ(loaded["ack_code"], 0);
  EXPECT_EQ(loaded["ack_text"], "Ok");
  EXPECT_TRUE(loaded["stopped_block"].is_null());
  EXPECT_EQ(loaded["blocks_accepted"], 6);
  // Checked against what the device counted, so the record cannot merely agree with itself.
  EXPECT_EQ(loaded["requests_sent"], static_cast<int>(devices_["COM1"]->requests.size()));
  EXPECT_EQ(loaded["retries"], 0);
  EXPECT_TRUE(loaded["reason"].is_null());

  const auto& refused = byPort["2"];
  EXPECT_EQ(refused["result"], "refused");
  EXPECT_EQ(refused["exit_code"], 3);
  EXPECT_EQ(refused["ack_code"], 3);
  EXPECT_EQ(refused["ack_text"], "No access");
  EXPECT_EQ(refused["stopped_block"], 1);
  // Blocks 5, 4, 3 and 2 were accepted before block 1 was refused. With three tries for each of
  // the five blocks that is 15 requests, of which 5 x 2 = 10 are retries.
  EXPECT_EQ(refused["blocks_accepted"], 4);
  EXPECT_EQ(refused["requests_sent"], static_cast<int>(devices_["COM2"]->requests.size()));
  EXPECT_EQ(refused["requests_sent"], 15) << "5 blocks, 3 tries each";
  EXPECT_EQ(refused["retries"], 10);
  EXPECT_EQ(refused["reason"], "The device refused block 1.");

  const auto& missing = byPort["9"];
  EXPECT_EQ(missing["result"], "port-error");
  EXPECT_EQ(missing["exit_code"], 1);
  // No block was ever sent, so there is no answer code: the record must say null, since a 0 would
  // read as success.
  EXPECT_TRUE(missing["ack_code"].is_null());
  EXPECT_EQ(missing["requests_sent"], 0);
  EXPECT_EQ(missing["reason"], "COM9 does not exist");
}

// usb: and auto ports are resolved through the port list, each on its own:
// one that names no single port is a port error beside the others' loads,
// and the record shows the device it resolved to.
TEST_F(Station, UsbPortsAreResolvedEachOnItsOwn) {
  device("/dev/ttyUSB0");
  device("/dev/ttyUSB1");
  device("COM2");
  // Both adapters get the same vendor and product ids and differ in the serial number alone, which
  // makes "usb:0403:6001" ambiguous. The run below asks for serial "b2" to show that case does not
  // matter.
  auto adapter = [](const char* name, const char* serial) {
    platform::PortInfo p;
    p.name = name;
    p.vendorId = "0403";
    p.productId = "6001";
    p.serialNumber = serial;
    return p;
  };
  os_.ports = {adapter("/dev/ttyUSB0", "A1"), adapter("/dev/ttyUSB1", "B2")};

  EXPECT_EQ(
      run({"--no-wait", "--fast", "--report", "r.jsonl", "usb:0403:6001:b2", "2", "usb:0403:6001"}),
      kExitPortError);
  EXPECT_EQ(received("/dev/ttyUSB1"), image_);
  EXPECT_EQ(received("COM2"), image_);
  EXPECT_TRUE(os_.line("/dev/ttyUSB0").opened.empty()) << "the ambiguous port touches nothing";
  EXPECT_NE(out_.find("usb:0403:6001: Error of opening usb:0403:6001, press any key\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(err_.find("usb:0403:6001: "), std::string::npos) << err_;
  EXPECT_NE(err_.find("/dev/ttyUSB0"), std::string::npos) << "the candidates are named: " << err_;

  std::map<std::string, nlohmann::json> byPort;
  // The records were written by the run above; those that follow have no --report and end with a
  // usage error, so this file does not change any more.
  for (const auto& r : records("r.jsonl")) byPort[r["port"]] = r;
  EXPECT_EQ(byPort["usb:0403:6001:b2"]["device"], "/dev/ttyUSB1");
  EXPECT_EQ(byPort["usb:0403:6001:b2"]["result"], "loaded");
  EXPECT_EQ(byPort["usb:0403:6001"]["result"], "port-error");
  EXPECT_TRUE(byPort["usb:0403:6001"]["device"].is_null()) << "no device was tried";

  // The same adapter by its ids and by its path is one device named twice.
  err_.clear();
  // Neither argument looks like the other, so the duplicate shows up just when the ids have been
  // resolved to a device name, before any port is opened.
  EXPECT_EQ(run({"--no-wait", "usb:0403:6001:A1", "/dev/ttyUSB0"}), kExitUsage);
  EXPECT_NE(err_.find("named twice"), std::string::npos) << err_;
  // And by the socket it is plugged in.
  os_.ports[1].location = "1-3:1.0";
  err_.clear();
  EXPECT_EQ(run({"--no-wait", "loc:1-3:1.0", "usb:0403:6001:B2"}), kExitUsage);
  EXPECT_NE(err_.find("named twice"), std::string::npos) << err_;
}

TEST_F(Station, ReportThatCannotBeOpenedStopsBeforeAnything) {
  device("COM1");
  device("COM2");
  // One path lies in a folder that does not exist, the other is a folder itself. Both must be
  // found out while opening the record file, before the image is merged.
  for (const char* path : {"no/such/folder/r.jsonl", "."}) {
    err_.clear();
    EXPECT_EQ(run({"--no-wait", "--report", path, "1", "2"}), kExitCannotCreate) << path;
    EXPECT_EQ(linesOf(err_).size(), 1u) << err_;
    EXPECT_NE(err_.find(path), std::string::npos) << err_;
    // The single-port run has to refuse the same paths with the same code.
    EXPECT_EQ(run({"--no-wait", "--report", path, "1"}), kExitCannotCreate) << path;
  }
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os_.line("COM1").opened.empty());
}

TEST_F(Station, ImageProblemWritesOneRecordPerPortAndTouchesNoPort) {
  device("COM1");
  device("COM2");
  std::filesystem::remove("header.mgr");
  // A folder in the header's place makes the image impossible to build, and it does so whatever
  // rights the test runs with.
  std::filesystem::create_directory("header.mgr");
  EXPECT_EQ(run({"--no-wait", "--report", "r.jsonl", "1", "2"}), kExitImageProblem);
  // No port was tried, yet each one asked for gets its record, so whoever reads the file finds an
  // entry for every port of the run.
  const auto all = records("r.jsonl");
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) {
    EXPECT_EQ(r["result"], "image-problem");
    EXPECT_EQ(r["exit_code"], 4);
    EXPECT_TRUE(r["image_sha256"].is_null());
    EXPECT_NE(r["reason"].get<std::string>().find("header.mgr"), std::string::npos);
  }
  EXPECT_TRUE(os_.line("COM1").opened.empty());
  EXPECT_TRUE(os_.line("COM2").opened.empty());
}

TEST_F(Station, InterruptStopsEveryPortAndSaysWhere) {
  for (const char* n : {"COM1", "COM2", "COM3"}) {
    // COM3 stays silent and is still on its first block when the signal comes, so its stop differs
    // from that of the two ports that answer.
    device(n, std::string(n) == "COM3" ? silent : BlockDevice::Responder{});
    os_.line(n).interruptSignal = SIGTERM;
    // Block 5 takes about 1.1 s; at 1.5 s block 4's reply is in and only its
    // closing read is left, so a port that answers stops at block 3.
    os_.line(n).interruptAtUs = 1'500'000;
  }
  // A key is ready and --no-wait is left out, so a final wait would end at once and show up in
  // keyWaits, which has to stay 0.
  os_.keyResult = platform::KeyWait::Key;
  // A run ended by a signal returns 128 plus the signal's number, here 128 + 15 = 143, the same
  // value the records carry.
  EXPECT_EQ(run({"1", "2", "3", "--report", "r.jsonl"}), 128 + SIGTERM);
  EXPECT_EQ(os_.keyWaits, 0) << "no final wait";
  const std::vector<std::string> lines = linesOf(out_);
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail[0], "1: interrupted at block 3");
  EXPECT_EQ(tail[1], "2: interrupted at block 3");
  EXPECT_EQ(tail[2], "3: interrupted at block 5");
  EXPECT_EQ(tail[3], "3 ports: 0 loaded, 3 failed (3 interrupted)");
  EXPECT_NE(out_.find("1: Load interrupted at block 3\n"), std::string::npos) << out_;
  // An interrupted port must still close its line on the way out.
  for (const char* n : {"COM1", "COM2", "COM3"}) EXPECT_FALSE(os_.line(n).isOpen()) << n;
  for (const auto& r : records("r.jsonl")) {
    EXPECT_EQ(r["result"], "interrupted");
    EXPECT_EQ(r["exit_code"], 143);
  }
}

TEST_F(Station, BoardOnATerminalThenTheSummary) {
  device("COM1");
  device("COM2", silent);
  // Makes the output count as a terminal, which switches the run from lines to a board that is
  // redrawn in place.
  os_.liveOutput = true;
  os_.columns = 60;
  EXPECT_EQ(run({"--no-wait", "1", "2"}), 2);
  EXPECT_EQ(out_.find("Block "), std::string::npos) << "rows, not lines";
  // This sequence hides the cursor while the board is drawn. The one looked for next shows it
  // again and so marks the end of the board.
  EXPECT_NE(out_.find("\x1b[?25l"), std::string::npos);
  const std::size_t shown = out_.rfind("\x1b[?25h");
  ASSERT_NE(shown, std::string::npos) << "cursor shown again";
  // The last frame: both rows in their final state, then the summary. On a
  // busy machine the ports may end before a first frame, and the last one is
  // then the only one (no cursor move up).
  std::size_t last = out_.rfind("\x1b[2A");
  // A redraw starts by moving the cursor up one line for each port, here two, so the last such
  // move begins the last frame.
  if (last == std::string::npos) last = out_.find("\x1b[?25l");
  ASSERT_NE(last, std::string::npos);
  const std::string frame = out_.substr(last, shown - last);
  EXPECT_NE(frame.find("1 100%  block 6 of 6  retries 0 "), std::string::npos) << frame;
  EXPECT_NE(frame.find("loaded"), std::string::npos) << frame;
  // A hundred tries are the first one and 99 retries, which is why the board shows 99 where the
  // summary speaks of 100.
  EXPECT_NE(frame.find("retries 99"), std::string::npos) << frame;
  // The sequence that shows the cursor is six characters long, so this is the text printed after
  // the board was finished.
  const std::string after = out_.substr(shown + 6);
  EXPECT_EQ(after.rfind("1: loaded, 6 blocks, 0 retries, ", 0), 0u) << after;
  EXPECT_NE(after.find("\n2: failed at block 5: no answer in 100 tries\n"), std::string::npos);
  // The reason waits until the board is done, and carries its port.
  EXPECT_NE(err_.find("2: The device did not answer block 5"), std::string::npos) << err_;

  // The output still counts as a terminal here, so --plain alone has to bring the lines back.
  out_.clear();
  EXPECT_EQ(run({"--no-wait", "--plain", "1", "2"}), 2);
  EXPECT_EQ(out_.find('\x1b'), std::string::npos) << "--plain: the line form";
  EXPECT_NE(out_.find("1: Block 5\n"), std::string::npos);
}

// Each port says how its argument was read and warns of a line that is the
// system console, as a single-port run does, with the port as given in front;
// the board holds the warning back until it is done.
TEST_F(Station, NotesAndSystemConsoleWarningPerPort) {
  device("COM3");
  device("COM4");
  os_.systemConsoles = {"COM4"};
  const std::string note = "3x: Note: \"3x\" is read as COM3 (the number it begins with).\n";
  const std::string warning =
      "COM4: Warning: COM4 is the system console: kernel messages (and a login, if one runs "
      "there) share the line with the load.\n";
  // The same expected text serves both forms: where the warnings are held back until the board is
  // done, their wording and order stay the same.
  for (const bool board : {false, true}) {
    SCOPED_TRACE(board ? "board" : "lines");
    os_.liveOutput = board;
    out_.clear();
    err_.clear();
    EXPECT_EQ(run({"--no-wait", "--fast", "3x", "COM4"}), 0);
    EXPECT_EQ(err_, note + warning);
    EXPECT_EQ(received("COM3"), image_);
    EXPECT_EQ(received("COM4"), image_);
  }
}

TEST(Board, RowsNeverReachTheLastColumn) {
  PortView v;
  v.port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  // A long name together with a long reason, so that the row has to be shortened at most of the
  // widths below.
  v.state = PortView::State::Failed;
  v.detail = "port cannot be opened: permission denied: add your user to the group 'dialout'";
  v.blocks = 500;
  v.sent = 17;
  v.accepted = 16;
  v.retries = 123;
  v.elapsedMs = 12345;
  for (int columns : {1, 2, 20, 40, 80, 132, 400}) {
    const std::string row = boardRow(v, columns, 24);
    // The last column stays free because a terminal may wrap a row that fills it, and the cursor
    // moves of the next redraw would then be off. With one column the row must be empty.
    EXPECT_LE(static_cast<int>(row.size()), std::max(columns - 1, 0)) << columns;
  }
  const std::string wide = boardRow(v, 400, 24);
  // Sixteen blocks of 500 are 3.2 percent, printed as 3, and less than one of the bar's 20 cells
  // of 5 percent each, so the bar is empty. The 12345 ms are shown as 12.3 s.
  EXPECT_NE(wide.find(" [....................]   3%  block 17 of 500  retries 123   12.3 s  "
                      "failed: port cannot be opened: permission denied"),
            std::string::npos)
      << wide;
  // At 90 columns the bar gives way first, so the time and the beginning of the reason can still
  // be read.
  const std::string narrow = boardRow(v, 90, 24);
  EXPECT_EQ(narrow.find('['), std::string::npos) << "no room for the bar: " << narrow;
  EXPECT_NE(narrow.find("12.3 s  failed: port"), std::string::npos) << narrow;
  PortView done;
  done.port = "COM3";
  done.state = PortView::State::Loaded;
  done.blocks = done.sent = done.accepted = 10;
  // The last argument is the width of the name column: COM3 is filled up to 6 characters, and one
  // space follows before the bar.
  EXPECT_EQ(boardRow(done, 200, 6),
            "COM3   [####################] 100%  block 10 of 10  retries 0"
            "    0.0 s  loaded");
}

// The board's row and the summary line name the same block for the same
// stop, and a port that never came to a block shows none.
TEST_F(Station, BoardAndSummaryNameTheSameBlock) {
  // Three kinds of stop in one run: a device that gives no answer, a signal in the middle of a
  // load, and port 9, which does not exist.
  device("COM1", silent);
  device("COM2");
  os_.liveOutput = true;
  os_.columns = 120;
  os_.line("COM2").interruptSignal = SIGINT;
  os_.line("COM2").interruptAtUs = 1'500'000;  // after block 4's reply: stopped at block 3
  run({"--no-wait", "1", "2", "9"});
  const std::size_t shown = out_.rfind("\x1b[?25h");
  ASSERT_NE(shown, std::string::npos);
  // There are three ports, so a redraw moves up three lines. If there was a single frame, the
  // search falls back to the hidden cursor at its start.
  std::size_t last = out_.rfind("\x1b[3A");
  if (last == std::string::npos) last = out_.find("\x1b[?25l");
  const std::string frame = out_.substr(last, shown - last);
  // The newline in front lets the first summary line be found by the same "\nPORT: " search as the
  // later ones.
  const std::string after = "\n" + out_.substr(shown + 6);
  for (const char* port : {"1", "2"}) {
    SCOPED_TRACE(port);
    const std::string prefix = std::string("\n") + port + ": ";
    const std::size_t at = after.find(" at block ", after.find(prefix));
    ASSERT_NE(at, std::string::npos) << after;
    // The number is read from the summary and not fixed in the test, which is about both displays
    // agreeing. The text " at block " has ten characters, and stoi stops at whatever follows the
    // digits.
    const int block = std::stoi(after.substr(at + 10));
    const std::size_t row = frame.find(std::string("\r") + port + " ");
    ASSERT_NE(row, std::string::npos) << frame;
    // Cut to this one row, so that a block number in another port's row cannot satisfy the check.
    const std::string line = frame.substr(row, frame.find('\n', row) - row);
    // The space after the number keeps block 3 from matching a block 30.
    EXPECT_NE(line.find("at block " + std::to_string(block) + " "), std::string::npos) << line;
    EXPECT_EQ(line.find(" of "), std::string::npos) << line;
  }
  const std::size_t row = frame.find("\r9 ");
  ASSERT_NE(row, std::string::npos) << frame;
  const std::string never = frame.substr(row, frame.find('\n', row) - row);
  EXPECT_EQ(never.find("block"), std::string::npos) << never;
}

// A port's result as the summary reads it.
load::PortResult ended(protocol::Outcome outcome, int blocks, int retries, int block, int ack,
                       const char* failure, double seconds) {
  load::PortResult r;
  r.outcome = outcome;
  r.given = "COM3";
  r.blocks = blocks;
  r.retries = retries;
  r.stoppedBlock = block;
  r.ack = ack;
  r.failure = failure;
  // The end is the sole time set, so the expected durations count from a start of 0: 25.94 s must
  // read as 25.9 s and 0.06 s round up to 0.1 s.
  r.endMs = static_cast<std::uint64_t>(seconds * 1000);
  return r;
}

TEST(Summary, LinesAndTotals) {
  using O = protocol::Outcome;
  struct Case {
    load::PortResult r;
    const char* line;
  };
  // The cases also fix the wording at the edges: "1 block" and "1 retry" in the singular, 99
  // retries told as 100 tries, and a stop at block -1 told as "before the first block".
  const Case cases[] = {
      {ended(O::Loaded, 500, 2, -1, 0, "", 25.94), "COM3: loaded, 500 blocks, 2 retries, 25.9 s"},
      {ended(O::Loaded, 1, 1, -1, 0, "", 0.06), "COM3: loaded, 1 block, 1 retry, 0.1 s"},
      {ended(O::NoValidReply, 500, 99, 17, -1, "", 0),
       "COM3: failed at block 17: no valid reply in 100 tries"},
      {ended(O::Refused, 500, 0, 3, 2, "", 0), "COM3: refused at block 3: Invalid data"},
      {ended(O::PortError, 0, 0, -1, -1, "in use by another program", 0),
       "COM3: port cannot be opened: in use by another program"},
      {ended(O::Interrupted, 500, 0, -1, -1, "", 0), "COM3: interrupted before the first block"},
      {ended(O::Interrupted, 500, 0, 42, -1, "", 0), "COM3: interrupted at block 42"},
  };
  std::vector<load::PortResult> all;
  for (const Case& c : cases) {
    EXPECT_EQ(ui::summaryLine(c.r), c.line);
    all.push_back(c.r);
  }
  // Of the seven results two loaded. The other five are split by kind in the brackets: 1 + 1 + 1 +
  // 2.
  EXPECT_EQ(ui::totalsLine(all),
            "7 ports: 2 loaded, 5 failed (1 refused, 1 transfer failed, 1 port error, "
            "2 interrupted)");
  // Kinds that did not happen are left out of the brackets, and with no failures the brackets go
  // too, as the next check shows.
  EXPECT_EQ(ui::totalsLine({all[0], all[2], all[4]}),
            "3 ports: 1 loaded, 2 failed (1 transfer failed, 1 port error)");
  EXPECT_EQ(ui::totalsLine({all[0], all[1]}), "2 ports: 2 loaded, 0 failed");
}

TEST(Report, UtcTimes) {
  EXPECT_EQ(isoUtc(0), "1970-01-01T00:00:00.000Z");
  // The year 2000 had a 29 February although it ends a century; 2100 will not, so the last case is
  // the final second of that month. Milliseconds are written with three digits even when they are
  // 0.
  EXPECT_EQ(isoUtc(951782400123), "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(isoUtc(1798058751999), "2026-12-23T20:45:51.999Z");
  EXPECT_EQ(isoUtc(4107542399000), "2100-02-28T23:59:59.000Z");
}

}  // namespace

// A single-port run with --report prints what it prints without, and records the load.
class SingleReport : public ScratchFolder {
 protected:
  // One simulated port that each test attaches to device_ itself, which then answers every block
  // with its default reply.
  SimulatedPlatform os_;
  BlockDevice device_;
};

TEST_F(SingleReport, SameLinesAndOneRecord) {
  writeFile("header.mgr", pattern(100, 1));
  os_.attach(&device_);
  const char* plain[] = {"baseloader", "--no-wait"};
  ASSERT_EQ(runLoader(os_, output_, 2, const_cast<char**>(plain)), 0);
  // The run without --report sets the measure; out_ is then emptied so that the second run's text
  // can be compared with it in full.
  const std::string expected = out_;
  out_.clear();
  const char* args[] = {"baseloader", "--no-wait", "--report", "r.jsonl"};
  ASSERT_EQ(runLoader(os_, output_, 4, const_cast<char**>(args)), 0);
  EXPECT_EQ(out_, expected);
  const std::string text = readFile("r.jsonl");
  // One newline means one finished line, so the length of this text is also where the next record
  // starts, which is used below to cut it out.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  const auto r = nlohmann::json::parse(text);
  EXPECT_EQ(r["port"], "1") << "the default port";
  EXPECT_EQ(r["device"], "COM1");
  EXPECT_EQ(r["result"], "loaded");
  EXPECT_EQ(r["mode"], "default");
  EXPECT_EQ(r["image_bytes"], 104);
  EXPECT_EQ(r["blocks_accepted"], 2);
  // Taken from the merged file the run left in the folder, so the record's hash is that of the
  // bytes on disk.
  EXPECT_EQ(r["image_sha256"], sha256Hex(os_, readFile("r640_ext.mgr")));

  // A port that will not open is recorded too.
  const char* missing[] = {"baseloader", "--no-wait", "--report=r.jsonl", "COM7"};
  // Gives the option as "--report=FILE" this time, so both spellings are covered, and appends to
  // the same file.
  EXPECT_EQ(runLoader(os_, output_, 4, const_cast<char**>(missing)), 1);
  const std::string both = readFile("r.jsonl");
  const auto second = nlohmann::json::parse(both.substr(text.size()));
  EXPECT_EQ(second["port"], "COM7");
  EXPECT_EQ(second["result"], "port-error");
}

// Ctrl-C in the second-long read after a reply that accepted the block: the
// record's counts are the ones the console showed, "Write code:0" for every
// accepted block and the block it names as where the load stopped.
TEST_F(SingleReport, InterruptedRecordCountsWhatTheConsoleShowed) {
  // Two moments on either side of block 2's exchange, because that is where the count of accepted
  // blocks and the block named as the stop could come apart.
  const struct {
    std::uint64_t atUs;
    const char* when;
  } cases[] = {
      {2'190'000, "before block 2's request"},
      {2'500'000, "after block 2's reply was accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    writeFile("header.mgr", pattern(300));
    writeFile("footer.mgr", pattern(2));
    std::filesystem::remove("r.jsonl");
    out_.clear();
    // A new platform starts its clock at the beginning for each case, which the interrupt times
    // rely on. It must come before attach, since the assignment replaces the earlier connection.
    os_ = SimulatedPlatform();
    os_.attach(&device_);
    os_.interruptSignal = SIGINT;
    os_.interruptAtUs = c.atUs;
    const char* args[] = {"baseloader", "--no-wait", "--report", "r.jsonl"};
    // 130 is 128 plus SIGINT's number, 2.
    ASSERT_EQ(runLoader(os_, output_, 4, const_cast<char**>(args)), 130);
    const auto r = nlohmann::json::parse(readFile("r.jsonl"));
    std::size_t shown = 0;
    // Counts the accepted blocks as the console told them; each search starts one character after
    // the last find, so it moves on.
    for (std::size_t at = out_.find("Write code:0"); at != std::string::npos;
         at = out_.find("Write code:0", at + 1))
      ++shown;
    EXPECT_EQ(r["blocks_accepted"], shown) << out_;
    const std::size_t at = out_.rfind("Load interrupted at block ");
    ASSERT_NE(at, std::string::npos) << out_;
    // The phrase searched for is 26 characters long, so the block's number begins right after it.
    EXPECT_EQ(r["stopped_block"], std::stoi(out_.substr(at + 26))) << out_;
  }
}

// A record file that another program left without a final newline: the next
// record is a line of its own, not glued to the last.
TEST_F(SingleReport, RecordAfterAnUnendedLineIsALineOfItsOwn) {
  // Written without a newline at the end, as a program that was cut short might leave it.
  writeFile("r.jsonl", R"({"old":1})");
  os_.attach(&device_);
  const char* args[] = {"baseloader", "--no-wait", "--report", "r.jsonl"};
  ASSERT_EQ(runLoader(os_, output_, 4, const_cast<char**>(args)), 0);
  const std::vector<std::string> lines = linesOf(readFile("r.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"old":1})");
  EXPECT_EQ(nlohmann::json::parse(lines[1], nullptr, false)["result"], "loaded") << lines[1];
}

// The record goes only into a file, or a pipe some program reads. A FIFO
// without a reader (whose open would wait forever), a terminal or any other
// device is refused before anything is sent, with one reason line and 73.
TEST_F(SingleReport, RecordFileMustBeAFileOrAPipeThatIsRead) {
  ASSERT_EQ(::mkfifo("unread.fifo", 0644), 0);
  ASSERT_EQ(::mkfifo("read.fifo", 0644), 0);
  // The name looks like a plain file but leads to a device, so the check has to judge what the
  // link points to.
  ASSERT_EQ(::symlink("/dev/full", "full.jsonl"), 0);
  // Opened before the run, so read.fifo has a reader when the loader looks. Without O_NONBLOCK
  // this open would itself wait for a writer.
  const int reader = ::open("read.fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int pty = -1, tty = -1;
  char ttyName[128] = {};
  // Both ends stay open until the end of the test, so ttyName keeps naming a terminal that exists.
  ASSERT_EQ(::openpty(&pty, &tty, ttyName, nullptr, nullptr), 0);
  const struct {
    std::string path;
    int exitCode;
  } cases[] = {
      {"unread.fifo", kExitCannotCreate}, {"read.fifo", kExitLoaded},
      {"full.jsonl", kExitCannotCreate},  {ttyName, kExitCannotCreate},
      {"/dev/null", kExitCannotCreate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // In a child, so that an open that blocks is ended and fails the case.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child builds its own station and output, because nothing it changes in memory reaches
      // the parent. Its exit code is all that comes back.
      SimulatedPlatform os;
      BlockDevice device;
      os.attach(&device);
      std::string out, err;
      ui::CapturedOutput output(out, err);
      const char* args[] = {"baseloader", "--no-wait", "--report", c.path.c_str()};
      const int code = runLoader(os, output, 4, const_cast<char**>(args));
      const bool sent = !device.requests.empty();
      // The refusal counts as correct, with 73, just when no request was sent and one line of
      // reason was printed; otherwise the child ends with 99, which no case expects. It leaves
      // through _exit so that it does not carry on with the test program's own shutdown.
      const bool oneLine = std::count(err.begin(), err.end(), '\n') == 1;
      ::_exit(code == kExitCannotCreate ? (!sent && oneLine ? 73 : 99) : code);
    }
    int status = 0;
    int waited = 0;
    // Looks every 5 ms without blocking and gives up after about five seconds, so a run that hangs
    // in open cannot hang the whole test program.
    while (::waitpid(child, &status, WNOHANG) == 0 && waited < 5000) {
      ::usleep(5000);
      waited += 5;
    }
    if (waited >= 5000) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the run hung";
      continue;
    }
    // A child that crashed has no exit code to read, so this comes before the comparison.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  }
  char got[4096] = {};
  // The record is still in the pipe after the child has ended, because this end was kept open. One
  // byte less than the buffer is read, which leaves a zero to end the text.
  const ssize_t n = ::read(reader, got, sizeof got - 1);
  EXPECT_GT(n, 0) << "nothing came through the pipe";
  EXPECT_NE(std::string(got).find(R"("result":"loaded")"), std::string::npos) << got;
  ::close(reader);
  ::close(pty);
  ::close(tty);
}

// Names that Windows opens as devices wherever they stand.
TEST(Report, WindowsDeviceNames) {
  // Just the last part of the path counts, up to its first dot, without a colon or spaces at its
  // end. So "COM4 .txt" is a device, while a folder called COM4 does not make one of the file
  // inside it. The name comes back in the letter case it was given in.
  const struct {
    const char* path;
    const char* device;  // "" for a file
  } cases[] = {
      {"COM4", "COM4"},
      {"com4.jsonl", "com4"},
      {"COM4:", "COM4"},
      {R"(\\.\COM4)", "COM4"},
      {R"(\\.\com12)", "com12"},
      {"COM10", "COM10"},
      {R"(C:\logs\Com3.txt)", "Com3"},
      {"logs/lpt1.jsonl", "lpt1"},
      {"aux.txt", "aux"},
      {"NUL.jsonl", "NUL"},
      {"nul", "nul"},
      {"con", "con"},
      {"PRN.log", "PRN"},
      {"CONOUT$", "CONOUT$"},
      {"COM4 .txt", "COM4"},
      // Windows takes the superscript digits 1 to 3 for its devices' numbers too.
      {"COM\xC2\xB9", "COM\xC2\xB9"},
      {"com\xC2\xB2.jsonl", "com\xC2\xB2"},
      {R"(C:\logs\LPT)"
       "\xC2\xB3.txt",
       "LPT\xC2\xB3"},
      {"lpt\xC2\xB9:", "lpt\xC2\xB9"},
      {"COM\xC2\xB9\xC2\xB9.jsonl", ""},
      {"COM\xE2\x81\xB4.jsonl", ""},
      {"COM\xC2\xB9x.jsonl", ""},
      {"station.jsonl", ""},
      {"COM.jsonl", ""},
      {"com4x.jsonl", ""},
      {"my-com4.jsonl", ""},
      {"console.jsonl", ""},
      {"nullable", ""},
      {R"(C:\COM4\station.jsonl)", ""},
      {R"(\\.\pipe\records)", ""},
      {R"(\\server\share\r.jsonl)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsDeviceName(c.path), c.device) << c.path;
}

// A usb: or auto port that names no single port tried no device: its record
// says null, not the device of port 0.
TEST_F(SingleReport, UnresolvedPortRecordsNoDevice) {
  // The device is connected although no argument leads to it, so a run that fell back to a default
  // port would find one and load.
  os_.attach(&device_);
  for (const char* port : {"usb:0403:6001", "auto"}) {
    SCOPED_TRACE(port);
    // Records are appended, so the file of the round before has to go, or the parse below would
    // meet two records at once.
    std::filesystem::remove("r.jsonl");
    const char* args[] = {"baseloader", "--no-wait", "--report", "r.jsonl", port};
    EXPECT_EQ(runLoader(os_, output_, 5, const_cast<char**>(args)), kExitPortError);
    const auto r = nlohmann::json::parse(readFile("r.jsonl"));
    EXPECT_EQ(r["port"], port);
    EXPECT_TRUE(r["device"].is_null()) << r["device"];
  }
}

// Two spellings of one device-namespace name are one port.
TEST(CheckPorts, DeviceNamespaceNamesKnowNoCase) {
  SimulatedPlatform os;
  Options options;
  std::string error;
  const char* argv[] = {"baseloader", R"(\\.\COM3)", R"(\\.\com3)"};
  // Reading the command line succeeds with both names; finding that they are one port is left to
  // checkPorts, which must then name the second as typed.
  ASSERT_TRUE(parseCommandLine(3, const_cast<char**>(argv), options, error)) << error;
  EXPECT_FALSE(checkPorts(os, options, error));
  EXPECT_EQ(error, std::string("the same port is named twice: ") + R"(\\.\com3)");
}

// SIGTERM while every port waits to send its next try: no port sends it.
TEST_F(Station, ASigtermInATryPauseStartsNoTryOnAnyLine) {
  // Inside the third try's pause: tries 0 and 1 are out, try 2 is not.
  const std::uint64_t inPauseUs = tryPauseAtUs(3) + 10'000;
  ASSERT_NE(inPauseUs, UINT64_MAX);
  // Each line has its own clock, so the signal is set on both, at the same point of their own
  // time.
  for (const char* n : {"COM1", "COM2"}) {
    device(n, silent);
    os_.line(n).interruptSignal = SIGTERM;
    os_.line(n).interruptAtUs = inPauseUs;
  }
  EXPECT_EQ(run({"--no-wait", "--report", "r.jsonl", "1", "2"}), 128 + SIGTERM);
  for (const char* n : {"COM1", "COM2"}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(devices_[n]->requests.size(), 2u) << "no third try";
    // Goes by the time of each write as well as by the count, so bytes sent after the signal are
    // noticed even if the device did not take them for a request.
    for (const SimulatedPlatform::Event& e : os_.line(n).events) {
      if (e.kind == SimulatedPlatform::Event::Write) {
        EXPECT_LT(e.atUs, inPauseUs) << "a write after the signal";
      }
    }
  }
  for (const auto& r : records("r.jsonl")) {
    EXPECT_EQ(r["result"], "interrupted");
    // The record has to count the tries that really went out, without the one that was being
    // waited for.
    EXPECT_EQ(r["requests_sent"], 2);
  }
}
