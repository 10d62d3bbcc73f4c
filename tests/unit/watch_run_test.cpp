// A station's command line: its slots and options, merged with a station
// file; every mistake is bad usage before anything is written or opened.
#include "app/watch_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/run_steps.h"
#include "fixtures.h"
#include "platform/simulated/simulated_station.h"

namespace {

class WatchCommandLine : public ScratchFolder {
 protected:
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "baseloader");
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (std::string& a : args) argv.push_back(a.data());
    return runLoader(os_, output_, static_cast<int>(argv.size()), argv.data());
  }
  platform::SimulatedStation os_;
};

TEST_F(WatchCommandLine, EachMistakeIsBadUsageAndNothingIsTouched) {
  std::vector<std::string> many = {"--watch"};
  for (int i = 0; i < 65; ++i)
    many.push_back("S" + std::to_string(i) + "=/dev/s" + std::to_string(i));
  writeFile("open.token", "t0ken\n");
  std::filesystem::permissions("open.token", std::filesystem::perms(0644));
  writeFile("empty.token", "\n");
  std::filesystem::permissions("empty.token", std::filesystem::perms(0600));
  writeFile("listen.toml", "[station]\nlisten = \"[::1]8080\"\n[[slot]]\nport = \"/dev/a\"\n");
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--watch"}, "--watch needs at least one slot"},
      {{"--watch", "auto"}, "auto is not a slot's port"},
      {{"--watch", "A=auto"}, "auto is not a slot's port"},
      {{"--watch", "A=/dev/a", "A=/dev/b"}, "the slot name A is given twice"},
      {{"--watch", "A=/dev/a", "B=/dev/a"}, "two slots name the same port: /dev/a"},
      {{"--watch", "/dev/a", "B=/dev/./a"}, "two slots name the same port: /dev/./a"},
      {{"--watch", "A=COM3", "B=3"}, "two slots name the same port: 3"},
      {{"--watch", "bad name=/dev/a"}, "slot name \"bad name\" must be 1 to 32"},
      {{"--watch", "=/dev/a"}, "slot name \"\" must be 1 to 32"},
      {{"--watch", std::string(33, 'n') + "=/dev/a"}, "must be 1 to 32"},
      {{"--watch", "A="}, "slot A names no port"},
      {{"--watch", "A=usb:12"}, "usb:"},
      {many, "at most 64 slots in a station, not 65"},
      {{"--count", "3", "COM1"}, "--count goes with --watch or --station"},
      {{"--events", "e.jsonl", "COM1"}, "--events goes with --watch"},
      {{"--next", "key", "COM1", "COM2"}, "--next goes with --watch"},
      {{"--watch", "--next", "maybe", "A=/dev/a"},
       "--next takes unplug, key or scan, not \"maybe\""},
      {{"--serial-pattern", "x", "COM1"}, "--serial-pattern goes with --watch"},
      {{"--unique-serial", "COM1"}, "--unique-serial goes with --watch"},
      {{"--history", "h.jsonl", "COM1"}, "--history goes with --watch"},
      {{"--watch", "--serial-pattern", "SN", "A=/dev/a"}, "--serial-pattern goes with --next scan"},
      {{"--watch", "--next", "key", "--unique-serial", "A=/dev/a"},
       "--unique-serial goes with --next scan"},
      {{"--watch", "--history", "h.jsonl", "A=/dev/a"}, "--history goes with --next scan"},
      {{"--watch", "--next", "scan", "--serial-pattern", "SN[", "A=/dev/a"},
       "--serial-pattern SN[: not a regular expression"},
      {{"--watch", "--next", "scan", "--serial-pattern=", "A=/dev/a"},
       "--serial-pattern needs a regular expression"},
      {{"--watch", "--next", "scan", "--history", "-", "A=/dev/a"},
       "--history cannot be standard input"},
      {{"--watch", "--quarantine", "-1", "A=/dev/a"}, "--quarantine takes a number"},
      {{"--watch", "--quarantine=1001", "A=/dev/a"}, "--quarantine takes a number"},
      {{"--watch", "--count", "0", "A=/dev/a"}, "--count takes a number of units from 1"},
      {{"--watch", "--count=12x", "A=/dev/a"}, "--count takes a number"},
      {{"--watch", "--events", "", "A=/dev/a"}, "--events needs a file name"},
      {{"--watch", "--list"}, "--list does not go with --watch"},
      {{"--watch", "--before-unit", "release", "A=/dev/a"},
       "--before-unit needs its program and arguments ended by a lone ;"},
      {{"--watch", "A=/dev/a", "--after-unit", ";"}, "--after-unit needs a program before its ;"},
      {{"--before-unit", "true", ";", "COM1"}, "--before-unit goes with --watch or --station"},
      {{"--after-unit", "true", ";", "COM1"}, "--after-unit goes with --watch or --station"},
      {{"--gate-timeout", "5", "COM1"}, "--gate-timeout goes with --watch or --station"},
      {{"--watch", "--gate-timeout", "0", "A=/dev/a"},
       "--gate-timeout takes seconds from 0.001 to 86400, not \"0\""},
      {{"--watch", "--gate-timeout=5s", "A=/dev/a"}, "--gate-timeout takes seconds"},
      {{"--watch", "--gate-timeout=", "A=/dev/a"}, "--gate-timeout takes seconds"},
      {{"--watch", "--gate-timeout", "86401", "A=/dev/a"}, "--gate-timeout takes seconds"},
      {{"--listen", "8080", "COM1"}, "--listen goes with --watch"},
      {{"--token-file", "t", "COM1"}, "--token-file goes with --watch"},
      {{"--allow-host", "h", "COM1"}, "--allow-host goes with --watch"},
      {{"--watch", "--listen", "99999", "A=/dev/a"}, "the port must be a number"},
      {{"--watch", "--listen=host.example:80", "A=/dev/a"}, "is no numeric address"},
      {{"--watch", "--listen", "0.0.0.0:8080", "A=/dev/a"}, "it needs --token-file"},
      {{"--watch", "--listen", "[::]:8080", "A=/dev/a"}, "it needs --token-file"},
      {{"--watch", "--listen", "8080", "--token-file", "open.token", "A=/dev/a"},
       "may be read or written by others than its owner"},
      {{"--watch", "--listen", "8080", "--token-file", "missing.token", "A=/dev/a"},
       "cannot read the token file"},
      {{"--watch", "--listen", "8080", "--token-file", "empty.token", "A=/dev/a"},
       "has no token on its first line"},
      {{"--watch", "--token-file", "", "A=/dev/a"}, "--token-file needs a file name"},
      {{"--station", "listen.toml"}, "listen.toml: listen: --listen [::1]8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    out_.clear();
    err_.clear();
    EXPECT_EQ(run(c.args), kExitUsage);
    EXPECT_NE(err_.find(c.error), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
  }
}

// A gate's program takes every argument up to a lone ";", options and slots alike.
TEST_F(WatchCommandLine, AGateTakesItsArgumentsUpToALoneSemicolon) {
  // "--" among them ends no options, and --watch after them still counts.
  std::vector<std::string> args = {
      "baseloader", "--before-unit", "./release",    "--count", "--", "A=/dev/x",       ";;", ";",
      "--watch",    "A=/dev/a",      "--after-unit", "check",   ";",  "--gate-timeout", "2.5"};
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (std::string& a : args) argv.push_back(a.data());
  Options o;
  std::string error;
  ASSERT_TRUE(parseCommandLine(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
  EXPECT_EQ(o.beforeUnit,
            (std::vector<std::string>{"./release", "--count", "--", "A=/dev/x", ";;"}));
  EXPECT_EQ(o.afterUnit, std::vector<std::string>{"check"});
  EXPECT_EQ(o.gateTimeoutMs, 2500u);
  EXPECT_EQ(o.slotTexts, std::vector<std::string>{"A=/dev/a"});
  EXPECT_FALSE(o.count.has_value());
}

TEST_F(WatchCommandLine, ASlotIsNamePortOrAPortAlone) {
  const struct {
    const char* text;
    const char* name;
    const char* port;
  } cases[] = {
      {"A1=/dev/ttyUSB0", "A1", "/dev/ttyUSB0"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"line-2.b_3=COM4", "line-2.b_3", "COM4"},
      {"COM4", "COM4", "COM4"},
      // A path that holds '=' is a port alone.
      {"/dev/serial/by-path/x=y", "/dev/serial/by-path/x=y", "/dev/serial/by-path/x=y"},
      {"usb:0403:6001:A=B", "usb:0403:6001:A=B", "usb:0403:6001:A=B"},
      {"B=usb:0403:6001", "B", "usb:0403:6001"},
      {"C=loc:1-2:1.0", "C", "loc:1-2:1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<SlotArgument> slots;
    std::string error;
    // ASSERT stops the test here, because slots[0] below must not be read from an empty list.
    ASSERT_TRUE(parseSlots(os_, {c.text}, slots, error)) << error;
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].name, c.name);
    EXPECT_EQ(slots[0].port, c.port);
  }
}

// A slot named by a number the kernel hands out again is warned of once,
// before anything else of the station is told.
TEST_F(WatchCommandLine, ASlotByANameTheKernelHandsOutAgainIsWarnedOfOnce) {
  // An image that cannot be made: the station ends there, after the warnings.
  std::filesystem::create_directory("header.mgr");
  writeFile("footer.mgr", "f");
  EXPECT_EQ(run({"--watch", "--no-wait", "A1=/dev/ttyUSB0", "A2=COM3",
                 "A3=/dev/serial/by-path/pci-0:1.1:1.0-port0", "/dev/pts/7"}),
            kExitImageProblem);
  const std::string reused = " is a name the kernel hands out again; it has no stable name.\n";
  EXPECT_EQ(err_, "Warning: A1 (/dev/ttyUSB0)" + reused + "Warning: /dev/pts/7" + reused +
                      "Cannot read \"header.mgr\": it is not a regular file\n");
}

TEST_F(WatchCommandLine, TheCommandLinesSlotTakesThePlaceOfTheFilesOfThatName) {
  writeFile("st.toml",
            "[[slot]]\nname = \"A\"\nport = \"/dev/a\"\n[[slot]]\nname = \"B\"\nport = "
            "\"/dev/b\"\n");
  // Replaced, A now shares B's port; added beside it, the name would be twice.
  EXPECT_EQ(run({"--station", "st.toml", "A=/dev/b"}), kExitUsage);
  // Both outcomes exit with kExitUsage, so only the message shows that A was replaced.
  EXPECT_NE(err_.find("two slots name the same port: /dev/b"), std::string::npos) << err_;
  err_.clear();
  // A file's mistake: one line, the file's own.
  writeFile("st.toml", "[station]\ncount = 0\n");
  EXPECT_EQ(run({"--station", "st.toml", "A=/dev/b"}), kExitUsage);
  EXPECT_EQ(err_.rfind("st.toml:2:", 0), 0u) << err_;
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1);
  EXPECT_FALSE(std::filesystem::exists("r640_ext.mgr"));
}

}  // namespace
