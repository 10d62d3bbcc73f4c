// --check on simulated time: what it tells of each port, its exit codes, and
// that it never opens a port, sends a byte or waits for a key.
#include "app/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/driver.h"
#include "app/run_steps.h"
#include "fixtures.h"
#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_station.h"

using platform::SimulatedPlatform;

namespace {

// The inputs merge to 152 bytes: 100 of header, 50 of footer and 2 that the merge adds. That is
// the size line expected at the top of the output.
class Check : public ScratchFolder {
 protected:
  void SetUp() override {
    // The base's set-up goes first, so that the two inputs land in the scratch folder.
    ScratchFolder::SetUp();
    writeFile("header.mgr", pattern(100, 1));
    writeFile("footer.mgr", pattern(50, 2));
    // COM3 and /dev/ttyUSB1 are left out on purpose: the tests use them as ports that do not
    // exist.
    os_.devices = {"COM1", "COM2", "/dev/ttyUSB0"};
  }
  int run(std::vector<const char*> args) {
    // The program name is put in before the count and the pointer are taken, so tests pass only
    // the options and ports.
    args.insert(args.begin(), "baseloader");
    return runLoader(os_, output_, static_cast<int>(args.size()), const_cast<char**>(args.data()));
  }
  // The platform keeps its records for the whole test, so one call at the end of a loop covers
  // every round before it.
  void expectUntouched() const {
    EXPECT_TRUE(os_.opened.empty());
    EXPECT_TRUE(os_.events.empty()) << "nothing read, written or waited on a line";
    EXPECT_EQ(os_.keyWaits, 0);
    EXPECT_TRUE(os_.finalPrompts.empty());
  }

  SimulatedPlatform os_;
};

// A printf format with exactly one %s, for the device; ready() puts the label in front.
constexpr const char* kReady =
    ": ready: %s is present, this user may open it, and no other program holds it";

std::string ready(const std::string& label, const std::string& device) {
  char text[256];
  // For example, ready("2", "COM2") begins "2: ready: COM2 is present". Anything past 255
  // characters would be cut off by snprintf.
  std::snprintf(text, sizeof text, kReady, device.c_str());
  return label + text;
}

// A line starts with the port as it was typed, followed by the device it stands for: "1" gives "1:
// COM1: permission denied". A missing port typed by its device name is told without repeating it,
// as "COM3 does not exist".
TEST_F(Check, WhatItTellsOfEachPort) {
  platform::PortInfo usb;
  usb.name = "/dev/ttyUSB0";
  usb.vendorId = "0403";
  usb.productId = "6001";
  // The serial is matched without regard to case: usb:0403:6001:a1 finds this port, while the
  // stable name in the warning keeps the A1 given here.
  usb.serialNumber = "A1";
  struct Case {
    const char* what;
    // With no port named, the check falls back to COM1.
    std::vector<const char*> ports;
    // Null where the case needs nothing changed on the platform.
    std::function<void(SimulatedPlatform&)> setUp;
    int exitCode;
    std::vector<std::string> lines;  // after "152 bytes"
    // The default lets cases that expect no warning leave this out.
    std::string err = {};            // on standard error
  } cases[] = {
      {"the default port", {}, nullptr, 0, {ready("COM1", "COM1")}},
      {"a ready port", {"2"}, nullptr, 0, {ready("2", "COM2")}},
      {"not there", {"COM3"}, nullptr, 1, {"COM3 does not exist"}},
      {"a number that names no port",
       {"300"},
       nullptr,
       1,
       {"300: COM300 names no serial port here."}},
      {"denied",
       {"1"},
       [](SimulatedPlatform& os) { os.deniedDevices = {"COM1"}; },
       1,
       {"1: COM1: permission denied"}},
      {"held",
       {"1"},
       [](SimulatedPlatform& os) { os.heldDevices["COM1"] = "minicom (pid 42)"; },
       1,
       {"1: COM1 is in use by minicom (pid 42)"}},
      {"denied and held: a line for each",
       {"1"},
       [](SimulatedPlatform& os) {
         os.deniedDevices = {"COM1"};
         // Both hindrances are set, and neither may hide the other: two lines are expected for the
         // one port.
         os.heldDevices["COM1"] = "minicom (pid 42)";
       },
       1,
       {"1: COM1: permission denied", "1: COM1 is in use by minicom (pid 42)"}},
      {"a usb: port through the list",
       {"usb:0403:6001:a1"},
       [&usb](SimulatedPlatform& os) { os.ports = {usb}; },
       0,
       {ready("usb:0403:6001:a1", "/dev/ttyUSB0")}},
      {"a usb: port that names none",
       {"usb:0403:6001"},
       nullptr,
       1,
       {"usb:0403:6001: no USB serial port is present"}},
      {"a path as given, by a number the kernel hands out again",
       {"/dev/ttyUSB1"},
       nullptr,
       1,
       {"/dev/ttyUSB1 does not exist"},
       "Warning: /dev/ttyUSB1 is a name the kernel hands out again; it has no stable name.\n"},
      {"such a name of a port in the list: its stable name told",
       {"/dev/ttyUSB0"},
       [&usb](SimulatedPlatform& os) { os.ports = {usb}; },
       0,
       {ready("/dev/ttyUSB0", "/dev/ttyUSB0")},
       "Warning: /dev/ttyUSB0 is a name the kernel hands out again; name it usb:0403:6001:A1 "
       "instead.\n"},
      {"several, each told, then the totals",
       {"1", "COM3", "2"},
       [](SimulatedPlatform& os) { os.heldDevices["COM2"] = "cu (pid 7)"; },
       1,
       {ready("1", "COM1"), "COM3 does not exist", "2: COM2 is in use by cu (pid 7)",
        "3 ports: 1 ready, 2 not ready"}},
      {"several, all ready",
       {"1", "2"},
       nullptr,
       0,
       {ready("1", "COM1"), ready("2", "COM2"), "2 ports: 2 ready, 0 not ready"}},
  };
  for (const Case& c : cases) {
    os_.deniedDevices.clear();
    // One platform serves all cases, so its settings are undone each time. Without this, COM2
    // would still be held from the case before when the last one expects it ready.
    os_.heldDevices.clear();
    os_.ports.clear();
    // The test is needed: calling an empty std::function throws.
    if (c.setUp) c.setUp(os_);
    out_.clear();
    err_.clear();
    std::vector<const char*> args = {"--check"};
    args.insert(args.end(), c.ports.begin(), c.ports.end());
    EXPECT_EQ(run(args), c.exitCode) << c.what;
    // The image's size comes first, then the ports in the order given. The totals line is part of
    // a case's own lines, since it appears only with several ports.
    std::string expected = "152 bytes\n";
    for (const std::string& line : c.lines) expected += line + "\n";
    EXPECT_EQ(out_, expected) << c.what;
    EXPECT_EQ(err_, c.err) << c.what;
    expectUntouched();
  }
}

// The report file is looked at as a run opens it, and never made by a check.
TEST_F(Check, ReportFile) {
  // The option is tried in both forms, with the path as its own argument here and after an equals
  // sign below.
  EXPECT_EQ(run({"--check", "--report", "r.jsonl", "1"}), 0) << err_;
  EXPECT_FALSE(std::filesystem::exists("r.jsonl")) << "no empty record file left behind";

  writeFile("old.jsonl", "{\"kept\":true}");
  EXPECT_EQ(run({"--check", "--report=old.jsonl", "1"}), 0) << err_;
  EXPECT_EQ(readFile("old.jsonl"), "{\"kept\":true}") << "not a byte written";

  std::filesystem::create_directory("folder");
  struct Case {
    const char* path;
    // Only the reason; the message around it, with the path as given, is put together in the loop.
    const char* error;
  } cases[] = {
      {"no/such/r.jsonl", "its folder no/such does not exist"},
      {"folder", "it is a folder, not a file"},
      {"/dev/null", "it is a device (a terminal, a serial port or the like), not a file"},
  };
  // COM3 is missing too, which alone would give exit code 1; the code for the report file takes
  // precedence.
  for (const Case& c : cases) {
    out_.clear();
    err_.clear();
    // The ports are still told: a check says every problem at once.
    EXPECT_EQ(run({"--check", "--report", c.path, "COM3"}), kExitCannotCreate) << c.path;
    EXPECT_EQ(err_, std::string("baseloader: cannot open the report file \"") + c.path +
                        "\": " + c.error + "\n");
    EXPECT_EQ(out_, "152 bytes\nCOM3 does not exist\n");
  }
  expectUntouched();
}

TEST_F(Check, ImageProblemIsTheRunsAndThePortsAreStillTold) {
  // This replaces the 100-byte header from the set-up with one above the 32000 that the message
  // names.
  writeFile("header.mgr", pattern(40000));
  EXPECT_EQ(run({"--check", "1"}), kExitImageProblem);
  EXPECT_NE(err_.find("32000"), std::string::npos) << err_;
  // No size line is expected, as there is no image, yet the ready port is reported.
  EXPECT_EQ(out_, ready("1", "COM1") + "\n");
  expectUntouched();
}

TEST_F(Check, BadUsageAsInARun) {
  // The first case shows that ports are compared after they are resolved: "1" and "COM1" are the
  // same device.
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--check", "1", "COM1"}, "the same port is named twice: COM1"},
      {{"--check", "--list"}, "--check goes with ports, not with --list"},
      {{"--check", "--tag", "x"}, "--tag x: give KEY=VALUE"},
  };
  for (const Case& c : cases) {
    err_.clear();
    EXPECT_EQ(run(c.args), kExitUsage) << c.error;
    EXPECT_EQ(err_, std::string("baseloader: ") + c.error + "\nTry 'baseloader --help'.\n");
  }
  // Standard output is not cleared between the cases, so this covers all three.
  EXPECT_EQ(out_, "");
  // Bad usage is found before the image is assembled, so the merged file is not written.
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  expectUntouched();
}

// A station's slots are checked by their names, and nothing of the station
// starts.
TEST_F(Check, WatchSlots) {
  // A slot given as NAME=PORT is told under its name, and a bare port under the port itself. One
  // missing port out of three is enough for exit code 1.
  EXPECT_EQ(run({"--watch", "--check", "A1=1", "A2=COM3", "/dev/ttyUSB0"}), 1) << err_;
  EXPECT_EQ(out_, "152 bytes\n" + ready("A1", "COM1") + "\nA2: COM3 does not exist\n" +
                      ready("/dev/ttyUSB0", "/dev/ttyUSB0") + "\n3 ports: 2 ready, 1 not ready\n");
  // Told once, as --check tells it, though the station's slots are read twice.
  EXPECT_EQ(err_,
            "Warning: /dev/ttyUSB0 is a name the kernel hands out again; it has no stable name.\n");
  expectUntouched();
}

// What a station calls with its slots: each line begins with the slot's name.
TEST_F(ScratchFolder, PreflightOfNamedSlots) {
  // Only the header is written. The missing footer counts as two zero bytes, so the size is 1 + 2
  // + 2 = 5 bytes, with a warning rather than an error.
  writeFile("header.mgr", "h");
  platform::SimulatedStation os;
  os.addLine("/dev/slot-a");
  // The holder is set on that line's own platform, under the device's name once more.
  os.addLine("/dev/slot-b").heldDevices["/dev/slot-b"] = "baseloader (pid 9)";
  PreflightRequest request;
  // No line was added for /dev/slot-c, so A3 stands for a port that is not there.
  request.ports = {{"A1", "/dev/slot-a"}, {"A2", "/dev/slot-b"}, {"A3", "/dev/slot-c"}};
  request.files = {{"report", "r.jsonl"}, {"events", "-"}, {"events", "no/such/e.jsonl"}};
  // One events file that cannot be opened decides the exit code, ahead of the two ports that are
  // not ready.
  EXPECT_EQ(runPreflight(os, output_, request), kExitCannotCreate);
  EXPECT_EQ(out_, "5 bytes\n" + ready("A1", "/dev/slot-a") +
                      "\nA2: /dev/slot-b is in use by baseloader (pid 9)\n"
                      "A3: /dev/slot-c does not exist\n3 ports: 1 ready, 2 not ready\n");
  // The file's error comes before the footer's warning, and the other two files bring no
  // complaint.
  EXPECT_EQ(err_,
            "baseloader: cannot open the events file \"no/such/e.jsonl\": its folder no/such does "
            "not exist\nWarning: \"footer.mgr\" is missing in " +
                dir_.string() + "; it becomes two zero bytes of the image.\n");
  EXPECT_FALSE(std::filesystem::exists("r.jsonl"));
  EXPECT_TRUE(os.line("/dev/slot-a").opened.empty());
  EXPECT_TRUE(os.line("/dev/slot-b").opened.empty());
}

}  // namespace
