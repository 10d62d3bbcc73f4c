// --tag and the record's tags and port_identity: the command line's rules,
// what every kind of run writes, and how a device is found in the port list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/command_line.h"
#include "app/driver.h"
#include "app/run_steps.h"
#include "fixtures.h"
#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_station.h"
#include "record/report.h"

using platform::BlockDevice;
using platform::SimulatedPlatform;

namespace {

using TagList = std::vector<std::pair<std::string, std::string>>;

TEST(CommandLine, Tags) {
  const std::string longest(64, 'k');
  struct Case {
    std::vector<std::string> args;
    bool ok;
    TagList tags;
    std::string error;
  } cases[] = {
      {{"--tag", "lot=7"}, true, {{"lot", "7"}}, ""},
      {{"--tag=lot=7", "--tag", "line=B", "3"}, true, {{"lot", "7"}, {"line", "B"}}, ""},
      {{"--tag", "note=a=b"}, true, {{"note", "a=b"}}, "the first = ends the key"},
      {{"--tag", "empty="}, true, {{"empty", ""}}, ""},
      {{"--tag", "Lot=1", "--tag", "lot=2"}, true, {{"Lot", "1"}, {"lot", "2"}}, ""},
      {{"--tag", "a.b_c-D9=x y"}, true, {{"a.b_c-D9", "x y"}}, ""},
      {{"--tag", longest + "=v"}, true, {{longest, "v"}}, ""},
      {{"--tag", longest + "k=v"},
       false,
       {},
       "--tag " + longest + "k=v: a key is 1 to 64 of A-Z a-z 0-9 _ . -"},
      {{"--tag", "=v"}, false, {}, "--tag =v: a key is 1 to 64 of A-Z a-z 0-9 _ . -"},
      {{"--tag", "a b=1"}, false, {}, "--tag a b=1: a key is 1 to 64 of A-Z a-z 0-9 _ . -"},
      {{"--tag", "l\xc3\xb6t=1"},
       false,
       {},
       "--tag l\xc3\xb6t=1: a key is 1 to 64 of A-Z a-z 0-9 _ . -"},
      {{"--tag", "lot"}, false, {}, "--tag lot: give KEY=VALUE"},
      {{"--tag"}, false, {}, "--tag needs KEY=VALUE"},
      {{"--tag", "lot=1", "--tag=lot=1"}, false, {}, "--tag lot is given twice"},
      {{"--tag", "--check"}, false, {}, "--tag --check: give KEY=VALUE"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("baseloader")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    Options options;
    std::string error;
    const bool ok = parseCommandLine(static_cast<int>(argv.size()), argv.data(), options, error);
    EXPECT_EQ(ok, c.ok) << c.args.front() << " " << c.args.back() << ": " << error;
    if (ok) {
      EXPECT_EQ(options.tags, c.tags) << c.error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

// A station file's tags, the command line winning for a key both give.
TEST(CommandLine, StationFileTagsMergeWithTheCommandLines) {
  const struct {
    TagList file, commandLine, merged;
  } cases[] = {
      {{}, {}, {}},
      {{{"line", "B"}}, {}, {{"line", "B"}}},
      {{}, {{"lot", "7"}}, {{"lot", "7"}}},
      {{{"line", "B"}, {"lot", "1"}},
       {{"lot", "7"}, {"shift", "n"}},
       {{"line", "B"}, {"lot", "7"}, {"shift", "n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeTags(c.file, c.commandLine), c.merged);
}

// The whole program on simulated time, with a port list of its own.
class Records : public ScratchFolder {
 protected:
  void SetUp() override {
    ScratchFolder::SetUp();
    writeFile("header.mgr", pattern(70, 1));
    os_.attach(&device_);
  }
  int run(std::vector<const char*> args) {
    args.insert(args.begin(), "baseloader");
    return runLoader(os_, output_, static_cast<int>(args.size()), const_cast<char**>(args.data()));
  }
  template <typename Json = nlohmann::json>
  static Json lastRecord(const std::string& path) {
    std::istringstream in(readFile(path));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return Json::parse(last);
  }

  SimulatedPlatform os_;
  BlockDevice device_;
};

platform::PortInfo adapter(const char* name, const char* serial, const char* location) {
  platform::PortInfo p;
  p.name = name;
  p.vendorId = "0403";
  p.productId = "6001";
  p.serialNumber = serial;
  p.location = location;
  p.byPath = {std::string("/dev/serial/by-path/pci-0000:00:14.0-usb-0:") + location};
  return p;
}

TEST_F(Records, TagsAndIdentityOfEachKindOfPort) {
  platform::PortInfo uart;
  uart.name = "/dev/ttyS0";
  uart.description = "16550A";
  os_.ports = {uart, adapter("/dev/ttyUSB0", "A1", "1-2:1.0"),
               adapter("/dev/ttyUSB1", "", "1-3:1.0")};
  os_.devices = {"COM1", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1"};
  const nlohmann::json none = nullptr;
  auto identity = [](std::vector<std::string> byPath, nlohmann::json vid, nlohmann::json pid,
                     nlohmann::json serial, nlohmann::json location) {
    return nlohmann::json{{"by_path", byPath},
                          {"vid", vid},
                          {"pid", pid},
                          {"serial", serial},
                          {"location", location}};
  };
  const nlohmann::json first = identity({"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1-2:1.0"},
                                        "0403", "6001", "A1", "1-2:1.0");
  const nlohmann::json second = identity({"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1-3:1.0"},
                                         "0403", "6001", none, "1-3:1.0");
  struct Case {
    const char* port;
    nlohmann::json identity;
  } cases[] = {
      {"/dev/ttyUSB0", first},
      {"usb:0403:6001:A1", first},
      {"loc:1-3:1.0", second},
      // Not a device that opens here, but the list knows the link.
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1-3:1.0", second},
      {"/dev/ttyS0", identity({}, none, none, none, none)},
      {"1", none},              // COM1: not in the list
      {"usb:0403:6001", none},  // two match: no device was tried
      {"/dev/ttyUSB7", none},   // not there
  };
  for (const Case& c : cases) {
    run({"--no-wait", "--fast", "--report", "r.jsonl", "--tag", "lot=2026-52", "--tag=line=B",
         c.port});
    const nlohmann::json r = lastRecord("r.jsonl");
    EXPECT_EQ(r["port"], c.port);
    EXPECT_EQ(r["port_identity"], c.identity) << c.port;
    EXPECT_EQ(r["tags"], (nlohmann::json{{"lot", "2026-52"}, {"line", "B"}})) << c.port;
    EXPECT_EQ(lastRecord<nlohmann::ordered_json>("r.jsonl")["tags"].begin().key(), "lot")
        << "in the order given";
  }
  // Without --tag the tags are an empty object, never missing or null.
  run({"--no-wait", "--fast", "--report", "r.jsonl", "/dev/ttyUSB0"});
  EXPECT_EQ(lastRecord("r.jsonl")["tags"], nlohmann::json::object());
}

// The identity is the adapter's at the start: a unit pulled out during the
// load is gone from the list by the time its record is written.
TEST_F(Records, IdentityIsTakenBeforeTheLoad) {
  os_.ports = {adapter("/dev/ttyUSB0", "A1", "1-2:1.0")};
  os_.devices = {"/dev/ttyUSB0"};
  os_.onOpen = [this](const std::string&) { os_.ports.clear(); };
  ASSERT_EQ(run({"--no-wait", "--fast", "--report", "r.jsonl", "/dev/ttyUSB0"}), 0) << err_;
  ASSERT_TRUE(os_.ports.empty());
  EXPECT_EQ(lastRecord("r.jsonl")["port_identity"]["serial"], "A1");
}

// An image problem touches no port, but its record says what the list knows.
TEST_F(Records, ImageProblemRecordCarriesTagsAndIdentity) {
  writeFile("header.mgr", pattern(40000));
  os_.ports = {adapter("/dev/ttyUSB0", "A1", "1-2:1.0")};
  os_.devices = {"/dev/ttyUSB0"};
  EXPECT_EQ(run({"--no-wait", "--report", "r.jsonl", "--tag", "lot=9", "/dev/ttyUSB0"}),
            kExitImageProblem);
  const nlohmann::json r = lastRecord("r.jsonl");
  EXPECT_EQ(r["result"], "image-problem");
  EXPECT_EQ(r["tags"]["lot"], "9");
  EXPECT_EQ(r["port_identity"]["serial"], "A1");
  EXPECT_TRUE(os_.opened.empty());
}

TEST_F(Records, BadTagTouchesNothing) {
  EXPECT_EQ(run({"--no-wait", "--report", "r.jsonl", "--tag", "lot", "1"}), kExitUsage);
  EXPECT_EQ(err_, "baseloader: --tag lot: give KEY=VALUE\nTry 'baseloader --help'.\n");
  EXPECT_FALSE(std::filesystem::exists("r.jsonl"));
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  EXPECT_TRUE(os_.opened.empty());
}

// Values are any text: JSON-escaped, and bytes that are not UTF-8 replaced
// (the record stays one valid line).
TEST(RecordLine, TagValuesAreEscaped) {
  SimulatedPlatform os;
  Report report;
  PortRecord record;
  record.port = "COM1";
  record.result = "loaded";
  record.tags = {{"quote", R"(a "b" \c)"},
                 {"lines", "one\ntwo\r\tthree\x01"},
                 {"utf8", "\xc3\xa9\xe2\x82\xac"},
                 {"broken", "x\xff\xfey"}};
  const std::string line = report.line(record);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(j["tags"]["quote"], R"(a "b" \c)");
  EXPECT_EQ(j["tags"]["lines"], "one\ntwo\r\tthree\x01");
  EXPECT_EQ(j["tags"]["utf8"], "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(j["tags"]["broken"], "x\xef\xbf\xbd\xef\xbf\xbdy");
  // After the fields before them, in this order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 10u);
  EXPECT_EQ(
      (std::vector<std::string>(keys.end() - 10, keys.end())),
      (std::vector<std::string>{"reason", "slot", "unit", "station_run", "tags", "port_identity",
                                "unit_serial", "reload", "image_approved", "product"}));
  // Without a scan the unit's serial is null.
  EXPECT_TRUE(j["unit_serial"].is_null());
  EXPECT_TRUE(j["reload"].is_null());
}

// A device is found in the list by its name, by a link the list shows, or by
// any other path that leads to the same file.
TEST_F(ScratchFolder, IdentityFindsTheDeviceByAnyOfItsNames) {
  writeFile("ttyUSB0", "");
  writeFile("ttyUSB1", "");
  std::filesystem::create_directory("by-path");
  std::filesystem::create_symlink("../ttyUSB0", "by-path/socket-2");
  std::filesystem::create_symlink("ttyUSB1", "other-link");
  const std::string here = dir_.string();
  platform::PortInfo a;
  a.name = here + "/ttyUSB0";
  a.serialNumber = "A";
  a.byPath = {here + "/by-path/socket-2"};
  platform::PortInfo b;
  b.name = here + "/ttyUSB1";
  b.serialNumber = "B";
  platform::PortInfo com;
  com.name = "COM3";
  com.serialNumber = "C";
  const std::vector<platform::PortInfo> list = {a, b, com};
  struct Case {
    std::string device;
    std::string serial;  // empty: not found
  } cases[] = {
      {here + "/ttyUSB0", "A"},
      {here + "/by-path/socket-2", "A"},
      {here + "/./by-path/../ttyUSB0", "A"},
      {here + "/other-link", "B"},
      {"ttyUSB1", "B"},  // relative to the folder the run is in
      {R"(\\.\COM3)", "C"},
      {R"(\\.\com3)", "C"},
      {R"(\\.\COM13)", ""},
      {here + "/ttyUSB2", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::optional<PortIdentity> found = identityOf(list, c.device);
    EXPECT_EQ(found.has_value(), !c.serial.empty()) << c.device;
    if (found) {
      EXPECT_EQ(found->serialNumber, c.serial) << c.device;
    }
  }
}

}  // namespace
