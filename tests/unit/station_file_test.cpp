// The station file's reader: what a good file gives, and one line naming the
// file, line and column for each kind of mistake.
#include "station/station_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace {

using station::StationFile;

// The pattern stands in TOML's single quotes, where a backslash is an ordinary character, so the
// regular expression arrives with its \d intact and needs no doubling in the file.
TEST(StationFile, AScanningStation) {
  StationFile f;
  std::string error;
  ASSERT_TRUE(station::parseStationText(
      "[station]\nnext = \"scan\"\nserial_pattern = 'SN\\d{6}'\nunique_serial = true\n"
      "[[slot]]\nport = \"COM3\"\n",
      "/etc/st.toml", f, error))
      << error;
  EXPECT_EQ(f.next, "scan");
  EXPECT_EQ(f.serialPattern, "SN\\d{6}");
  EXPECT_EQ(f.uniqueSerial, true);
}

TEST(StationFile, EveryKeyAndRelativePathsFromTheFilesFolder) {
  const char* text = R"(
[station]
fast = true
report = "out/records.jsonl"
events = "-"
next = "key"
quarantine = 0
count = 200
listen = "[::1]:8080"
tags = { line = "B", order = "4711" }

[[slot]]
name = "A1"
port = "links/a1"

[[slot]]
port = "COM3"

[[slot]]
name = "x.Y_9-z"
port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"
)";
  StationFile f;
  std::string error;
  ASSERT_TRUE(station::parseStationText(text, "/etc/st/line-b.toml", f, error)) << error;
  EXPECT_EQ(f.fast, true);
  // Relative paths are joined to the folder of the file named in the call, /etc/st, and not to the
  // working folder. The file itself need not exist, as only its text is parsed here.
  EXPECT_EQ(f.report, "/etc/st/out/records.jsonl");
  // The dash means standard output for events and must not be turned into a path in the file's
  // folder.
  EXPECT_EQ(f.events, "-");
  EXPECT_EQ(f.next, "key");
  EXPECT_EQ(f.quarantine, 0);
  EXPECT_EQ(f.count, 200);
  EXPECT_EQ(f.listen, "[::1]:8080");
  ASSERT_EQ(f.tags.size(), 2u);
  EXPECT_EQ(f.tags[0], (std::pair<std::string, std::string>{"line", "B"}));
  EXPECT_EQ(f.tags[1], (std::pair<std::string, std::string>{"order", "4711"}));
  ASSERT_EQ(f.slots.size(), 3u);
  EXPECT_EQ(f.slots[0].name, "A1");
  // This port holds a slash and is taken as a path beside the file, while COM3 below has none and
  // stays a port's name.
  EXPECT_EQ(f.slots[0].port, "/etc/st/links/a1");
  // The line of the slot's [[slot]] header, counted from 1, which messages about a second slot
  // refer back to.
  EXPECT_EQ(f.slots[0].line, 12);
  EXPECT_EQ(f.slots[1].name, "COM3") << "a slot without a name is named by its port";
  EXPECT_EQ(f.slots[1].port, "COM3");
  EXPECT_EQ(f.slots[2].port, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");

  // Beyond ASCII in strings and comments, a byte order mark at the start.
  ASSERT_TRUE(
      station::parseStationText("\xEF\xBB\xBF# Stra\xC3\x9F"
                                "e\n[station]\nreport = "
                                "'/r\xC3\xA9'\nevents = \"\"\"/e\\\\\xC3\xA9\"\"\"\n"
                                "tags = { \"o\" = \"\\u00e9\xC3\xA9\" }\n",
                                "st.toml", f, error))
      << error;
  EXPECT_EQ(f.report, "/r\xC3\xA9");
  // Two backslashes in the file's triple-quoted string are one escape, so a single backslash is
  // left before the é.
  EXPECT_EQ(f.events, "/e\\\xC3\xA9");
  ASSERT_EQ(f.tags.size(), 1u);
  EXPECT_EQ(f.tags[0].second, "\xC3\xA9\xC3\xA9");

  // What the file leaves out stays unset, for the command line's defaults.
  ASSERT_TRUE(station::parseStationText("[[slot]]\nport = \"1\"\n", "st.toml", f, error)) << error;
  // f still held the values of the parse before. That they are gone shows that a successful parse
  // replaces the whole result and does not merge into it.
  EXPECT_FALSE(f.fast.has_value());
  EXPECT_FALSE(f.report.has_value());
  EXPECT_FALSE(f.quarantine.has_value());
  EXPECT_TRUE(f.tags.empty());
  ASSERT_EQ(f.slots.size(), 1u);
  EXPECT_EQ(f.slots[0].port, "1");
}

// A gate's program named by a path is the file's neighbour; a bare name is
// left to PATH, and the arguments stay as written.
TEST(StationFile, GatesAsArraysAndTheirTimeout) {
  StationFile f;
  std::string error;
  ASSERT_TRUE(station::parseStationText(
      "[station]\nbefore_unit = [\"gates/release\", \"--line\", \"a/b\"]\n"
      "after_unit = [\"check-unit\"]\ngate_timeout = 2.5\n[[slot]]\nport = \"1\"\n",
      "/etc/st/line-b.toml", f, error))
      << error;
  // Only the first text, the program, is resolved against the file's folder. The argument "a/b"
  // looks like a relative path too but is passed on untouched.
  EXPECT_EQ(f.beforeUnit, (std::vector<std::string>{"/etc/st/gates/release", "--line", "a/b"}));
  // Without a slash the name is not joined to the folder, since that would keep it from being
  // looked up in PATH.
  EXPECT_EQ(f.afterUnit, std::vector<std::string>{"check-unit"});
  // The file gives seconds, with a fraction if wanted, and the result is in milliseconds: 2.5
  // becomes 2500.
  EXPECT_EQ(f.gateTimeoutMs, 2500u);
  // A whole number is accepted as well as a fraction. This text has no slot at all, and still
  // parses: the parser does not insist on one.
  ASSERT_TRUE(station::parseStationText("[station]\ngate_timeout = 30\n", "st.toml", f, error))
      << error;
  EXPECT_EQ(f.gateTimeoutMs, 30'000u);
  ASSERT_TRUE(station::parseStationText("[[slot]]\nport = \"1\"\n", "st.toml", f, error)) << error;
  // The arrays set by the first parse must be gone again, so that a missing key can be told from
  // one that was given.
  EXPECT_FALSE(f.beforeUnit.has_value());
  EXPECT_FALSE(f.afterUnit.has_value());
  EXPECT_FALSE(f.gateTimeoutMs.has_value());
}

TEST(StationFile, EachMistakeIsOneLineWithItsPlace) {
  // Places are line:column, both counted from 1. In `fast = "yes"` the value follows seven
  // characters, hence 2:8. An unknown key is reported where the key starts, a wrong value where
  // the value starts, and a slot without a port at its header.
  const struct {
    const char* text;
    // The full message, or only its start if it ends in a space or a colon. Such a start is used
    // where the TOML parser's own wording follows, which the test does not pin down.
    const char* error;
  } cases[] = {
      // Unknown keys, at the key.
      {"[station]\nfsat = true\n", "st.toml:2:1: unknown key \"fsat\" in [station]"},
      {"[[slot]]\nport = \"1\"\nbaud = 9600\n", "st.toml:3:1: unknown key \"baud\" in [[slot]]"},
      {"title = \"x\"\n", "st.toml:1:1: unknown key \"title\""},
      // Wrong types and values, at the value.
      {"[station]\nfast = \"yes\"\n", "st.toml:2:8: fast must be true or false"},
      {"[station]\nreport = 3\n", "st.toml:2:10: report must be a string"},
      {"[station]\nreport = \"\"\n", "st.toml:2:10: report must name a file"},
      {"[station]\nreport = \"-\"\n",
       "st.toml:2:10: report must name a file (- is only for events)"},
      {"[station]\nnext = \"button\"\n", R"(st.toml:2:8: next must be "unplug", "key" or "scan")"},
      {"[station]\nunique_serial = 1\n", "st.toml:2:17: unique_serial must be true or false"},
      {"[station]\nserial_pattern = 1\n", "st.toml:2:18: serial_pattern must be a string"},
      {"[station]\nquarantine = -1\n", "st.toml:2:14: quarantine must be 0 to 1000"},
      {"[station]\nquarantine = 2.5\n", "st.toml:2:14: quarantine must be a whole number"},
      {"[station]\ncount = 0\n", "st.toml:2:9: count must be 1 or more"},
      {"[station]\nbefore_unit = \"./release\"\n",
       "st.toml:2:15: before_unit must be an array of texts: the program, then its arguments"},
      {"[station]\nafter_unit = []\n",
       "st.toml:2:14: after_unit must be an array of texts: the program, then its arguments"},
      {"[station]\nbefore_unit = [\"./release\", 3]\n",
       "st.toml:2:29: before_unit must be a string"},
      {"[station]\nafter_unit = [\"\"]\n", "st.toml:2:14: after_unit must name a program"},
      {"[station]\ngate_timeout = 0\n",
       "st.toml:2:16: gate_timeout must be seconds from 0.001 to 86400"},
      {"[station]\ngate_timeout = \"30\"\n",
       "st.toml:2:16: gate_timeout must be seconds from 0.001 to 86400"},
      {"[station]\nlisten = 8080\n", "st.toml:2:10: listen must be a string"},
      {"[station]\nlisten = \"\"\n", "st.toml:2:10: listen must be [ADDR:]PORT"},
      {"[station]\ntags = [\"a\"]\n", "st.toml:2:8: tags must be a table of texts"},
      {"[station]\ntags = { n = 1 }\n", "st.toml:2:14: tag n must be a string"},
      // A tag's key as --tag takes it.
      {"[station]\ntags = { \"a=b\" = \"x\" }\n",
       R"(st.toml:2:10: tag name "a=b" must be 1 to 64 of A-Z a-z 0-9 _ . -)"},
      {"[station]\ntags = { \"o\xC3\xA9\" = \"x\" }\n",
       "st.toml:2:10: tag name \"o\xC3\xA9\" must be 1 to 64 of A-Z a-z 0-9 _ . -"},
      {"station = 1\n", "st.toml:1:11: station must be a table: [station]"},
      {"slot = 1\n", "st.toml:1:8: slot must be tables: [[slot]]"},
      {"[slot]\nport = \"1\"\n", "st.toml:1:1: slot must be tables: [[slot]]"},
      {"[[slot]]\nname = 7\nport = \"1\"\n", "st.toml:2:8: name must be a string"},
      {"[[slot]]\nname = \"A 1\"\nport = \"1\"\n",
       "st.toml:2:8: slot name \"A 1\" must be 1 to 32 of A-Z a-z 0-9 _ . -"},
      {"[[slot]]\nname = \"123456789012345678901234567890123\"\nport = \"1\"\n",
       "st.toml:2:8: slot name \"123456789012345678901234567890123\" must be 1 to 32 of A-Z a-z "
       "0-9 _ . -"},
      // A name that spans lines is quoted on the message's one line.
      {"[[slot]]\nname = \"\"\"A\n1\"\"\"\nport = \"1\"\n",
       R"(st.toml:2:8: slot name "A\x0a1" must be 1 to 32 of A-Z a-z 0-9 _ . -)"},
      {"[[slot]]\nname = \"A1\"\n", "st.toml:1:1: [[slot]] without a port"},
      {"[[slot]]\nport = \"\"\n", "st.toml:2:8: port is empty"},
      // The slot-port rules in the command line's words.
      {"[[slot]]\nport = \"AUTO\"\n",
       "st.toml:2:8: auto is not a slot's port: a station opens only the ports its slots name"},
      {"[[slot]]\nport = \"usb:0403\"\n",
       "st.toml:2:8: bad port usb:0403: give usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL (ids in hex, "
       "as --list shows them)"},
      {"[[slot]]\nport = \"usb:0403:6001:\"\n",
       "st.toml:2:8: bad port usb:0403:6001:: give usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL (ids in "
       "hex, as --list shows them)"},
      {"[[slot]]\nport = \"loc:\"\n",
       "st.toml:2:8: bad port loc:: give loc:LOCATION (where it is plugged in, as --list shows "
       "it)"},
      // A NUL would cut the name short where the system reads it: another port.
      {"[[slot]]\nport = \"COM3\\u0000x\"\n",
       R"(st.toml:2:8: port "COM3\x00x" holds a control character)"},
      {"[[slot]]\nport = \"/dev/\\u0000\"\n",
       R"(st.toml:2:8: port "/dev/\x00" holds a control character)"},
      {"[[slot]]\nname = \"A1\"\nport = 'links\ta1'\n",
       R"(st.toml:3:8: port "links\x09a1" holds a control character)"},
      // A slot named twice, at the second name; a port two slots share, at the second port.
      {"[[slot]]\nname = \"A1\"\nport = \"1\"\n[[slot]]\nname = \"A1\"\nport = \"2\"\n",
       "st.toml:5:8: slot A1 is named twice (line 1)"},
      {"[[slot]]\nport = \"COM3\"\n[[slot]]\nport = \"COM3\"\n",
       "st.toml:4:8: slot COM3 is named twice (line 1)"},
      {"[[slot]]\nname = \"A1\"\nport = \"com3\"\n[[slot]]\nname = \"A2\"\nport = \"3\"\n",
       "st.toml:6:8: port 3 is shared with slot A1 (line 1)"},
      {"[[slot]]\nname = \"A1\"\nport = \"usb:0403:6001:ab\"\n"
       "[[slot]]\nname = \"A2\"\nport = \"USB:0403:6001:AB\"\n",
       "st.toml:6:8: port USB:0403:6001:AB is shared with slot A1 (line 1)"},
      {"[[slot]]\nname = \"A1\"\nport = \"/dev/./ttyUSB0\"\n"
       "[[slot]]\nname = \"A2\"\nport = \"/dev/ttyUSB0\"\n",
       "st.toml:6:8: port /dev/ttyUSB0 is shared with slot A1 (line 1)"},
      // Characters beyond ASCII, as they were written (the parser sees them moved).
      {"[station]\n\"k\xC3\xA9\xE3\x80\x81\" = 1\n",
       "st.toml:2:1: unknown key \"k\xC3\xA9\xE3\x80\x81\" in [station]"},
      {"# \xF3\xB0\x82\xA1\n",
       "st.toml:1:3: a character of the private-use plane 15 that this reader cannot take"},
      // Bad TOML, where the parser stopped; a key given twice is bad TOML too.
      {"[station]\nfast = tru\n", "st.toml:2:11: "},
      {"[station]\nfast = true\nfast = false\n", "st.toml:3:8: "},
      {"[[sl\xEF\xBB\xBBot]]\nn", "st.toml:1:5: "},
      {"[station]\nreport = \"r\"\xC3\xA9\xEF\xB9\xBF\n", "st.toml:2:13: "},
      {"[[slot]]\n\n0ort = 1\"links%/\xEF\xB9\xBF"
       "b\n",
       "st.toml:3:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new result for each case, so the check for empty slots below speaks of this parse alone.
    StationFile f;
    std::string error;
    EXPECT_FALSE(station::parseStationText(c.text, "st.toml", f, error));
    // The parser's own words after the place.
    const std::string expected = c.error;
    // The last character picks the comparison. An exact message added to the table must therefore
    // not end in a space or a colon, or it would only be compared as a start.
    if (expected.back() == ' ' || expected.back() == ':') {
      // Searching backwards from position 0 can match only at the very beginning, so this is a
      // test for a prefix.
      EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
      // The place alone is not enough: some words about the mistake have to follow it.
      EXPECT_GT(error.size(), expected.size());
    } else {
      EXPECT_EQ(error, expected);
    }
    // Holds for names with a line feed in them too, which the message shows as \x0a, and for the
    // parser's own wording.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // In the cases with two slots the first one is good and the mistake is in the second. Even
    // then the caller must not find the first slot in the result.
    EXPECT_TRUE(f.slots.empty()) << "nothing half read";
  }
}

// As docs/record.md has it: a record's tags in the order the file gives them.
TEST(StationFile, TagsKeepTheFilesOrder) {
  // One case for each way TOML can write the table: inline, under its own header, with dotted
  // keys, and inline with a quoted key among bare ones. The keys are chosen so that sorting would
  // change their order: Area, line, order instead of order, line, Area.
  const struct {
    const char* text;
    std::vector<std::string> keys;
  } cases[] = {
      {"[station]\ntags = { order = \"4711\", line = \"B\", Area = \"x\" }\n",
       {"order", "line", "Area"}},
      {"[station.tags]\nz = \"1\"\na = \"2\"\nm = \"3\"\n", {"z", "a", "m"}},
      {"[station]\ntags.shift = \"1\"\ntags.bench = \"2\"\n", {"shift", "bench"}},
      {"[station]\ntags = { b = \"1\", \"a\" = \"2\", c = \"3\" }\n", {"b", "a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StationFile f;
    std::string error;
    ASSERT_TRUE(station::parseStationText(c.text, "st.toml", f, error)) << error;
    std::vector<std::string> keys;
    // Only the keys are compared, as their order is the point here.
    for (const auto& tag : f.tags) keys.push_back(tag.first);
    EXPECT_EQ(keys, c.keys);
  }
}

// Where a path that the file gives leads, by each system's rules: taken as
// text (UTF-8 beyond any code page), a relative path from the file's folder,
// any other as written, its two leading backslashes too.
TEST(StationFile, PathsByEachSystemsRules) {
  using station::PathRules;
  const struct {
    // The rules are an argument and not fixed by the build, so the Windows cases are checked on a
    // POSIX system as well.
    PathRules rules;
    const char* file;
    const char* path;
    // A joined path is also tidied: `..\logs\.\r.jsonl` from `C:\st` gives `C:\logs\r.jsonl`. A
    // `..` cannot climb above a drive's root or a share, so from `C:\` it is dropped, but it is
    // kept where the file has no folder to take away. A path that is not relative keeps even its
    // `.` and `..`.
    const char* expected;
  } cases[] = {
      {PathRules::Posix, "/etc/st/line-b.toml", "out/r.jsonl", "/etc/st/out/r.jsonl"},
      {PathRules::Posix, "st.toml", "out/../r.jsonl", "r.jsonl"},
      {PathRules::Posix, "/etc/st/a.toml", "/var/./r.jsonl", "/var/./r.jsonl"},
      {PathRules::Posix, "\xD1\x81\xD1\x82/st.toml", "out/\xD0\xBE\xD1\x82.jsonl",
       "\xD1\x81\xD1\x82/out/\xD0\xBE\xD1\x82.jsonl"},
      // A backslash is part of a name here.
      {PathRules::Posix, "/etc/st/a.toml", R"(\\server\share\r.jsonl)",
       R"(/etc/st/\\server\share\r.jsonl)"},

      {PathRules::Windows, R"(C:\st\line.toml)", R"(out\r.jsonl)", R"(C:\st\out\r.jsonl)"},
      {PathRules::Windows, R"(C:\st\line.toml)", "out/r.jsonl", R"(C:\st\out\r.jsonl)"},
      {PathRules::Windows, "C:/st/line.toml", "r.jsonl", R"(C:\st\r.jsonl)"},
      {PathRules::Windows, "\xD1\x81\xD1\x82\\st.toml", "out\\\xD0\xBE\xD1\x82.jsonl",
       "\xD1\x81\xD1\x82\\out\\\xD0\xBE\xD1\x82.jsonl"},
      {PathRules::Windows, R"(C:\st\line.toml)", R"(..\logs\.\r.jsonl)", R"(C:\logs\r.jsonl)"},
      {PathRules::Windows, R"(C:\line.toml)", R"(..\r.jsonl)", R"(C:\r.jsonl)"},
      {PathRules::Windows, "st.toml", R"(..\r.jsonl)", R"(..\r.jsonl)"},
      {PathRules::Windows, "st.toml", "r.jsonl", "r.jsonl"},
      {PathRules::Windows, "st.toml", R"(out\..)", "."},
      {PathRules::Windows, "C:a.toml", "r.jsonl", "C:r.jsonl"},
      {PathRules::Windows, R"(\\server\share\st\a.toml)", R"(out\r.jsonl)",
       R"(\\server\share\st\out\r.jsonl)"},
      {PathRules::Windows, R"(\\server\share\a.toml)", R"(..\r.jsonl)",
       R"(\\server\share\r.jsonl)"},
      {PathRules::Windows, R"(\\?\Z:\st\a.toml)", "r.jsonl", R"(\\?\Z:\st\r.jsonl)"},
      // Not relative: as written.
      {PathRules::Windows, R"(C:\st\a.toml)", R"(\\?\Z:\tmp\..\r.jsonl)",
       R"(\\?\Z:\tmp\..\r.jsonl)"},
      {PathRules::Windows, R"(C:\st\a.toml)", R"(\\server\share\r.jsonl)",
       R"(\\server\share\r.jsonl)"},
      {PathRules::Windows, R"(C:\st\a.toml)", "//server/share/r.jsonl", "//server/share/r.jsonl"},
      {PathRules::Windows, R"(C:\st\a.toml)", "//./COM21", "//./COM21"},
      {PathRules::Windows, R"(C:\st\a.toml)", R"(D:\r.jsonl)", R"(D:\r.jsonl)"},
      {PathRules::Windows, R"(C:\st\a.toml)", "d:r.jsonl", "d:r.jsonl"},
      {PathRules::Windows, R"(C:\st\a.toml)", R"(\r.jsonl)", R"(\r.jsonl)"},
  };
  for (const auto& c : cases) {
    // File and path together name the case, since the same file occurs in many of them.
    SCOPED_TRACE(std::string(c.file) + " + " + c.path);
    EXPECT_EQ(station::stationPath(c.file, c.path, c.rules), c.expected);
  }

  // The build's own rules for the file's report, events and slot paths.
  StationFile f;
  std::string error;
  ASSERT_TRUE(station::parseStationText(
      "[station]\nreport = 'out/\xD0\xBE.jsonl'\nevents = '//server/share/e.jsonl'\n"
      "[[slot]]\nport = 'links/a1'\n",
      "st/line.toml", f, error))
      << error;
  // Worked out with the build's own rules because the separator differs: a literal with slashes
  // would fail where paths are joined with backslashes.
  EXPECT_EQ(f.report,
            station::stationPath("st/line.toml", "out/\xD0\xBE.jsonl", station::kPathRules));
  // Two leading slashes are not relative under either set of rules, so this one can be compared
  // with a literal.
  EXPECT_EQ(f.events, "//server/share/e.jsonl");
  ASSERT_EQ(f.slots.size(), 1u);
  EXPECT_EQ(f.slots[0].port, station::stationPath("st/line.toml", "links/a1", station::kPathRules));
}

TEST(StationFile, SixtyFourSlotsAtMost) {
  std::string text;
  for (int i = 1; i <= 65; ++i) text += "[[slot]]\nport = \"" + std::to_string(i) + "\"\n";
  StationFile f;
  std::string error;
  EXPECT_FALSE(station::parseStationText(text, "st.toml", f, error));
  EXPECT_EQ(error, "st.toml:129:1: more than 64 slots");
  // Cuts the text at its last header, which leaves 64 slots: the limit itself is still allowed.
  text.resize(text.rfind("[[slot]]"));
  EXPECT_TRUE(station::parseStationText(text, "st.toml", f, error)) << error;
  EXPECT_EQ(f.slots.size(), 64u);
}

TEST(StationFile, SlotNames) {
  // The length is tried on both sides of its limit, 32 characters accepted and 33 refused. The
  // slash, the equals sign, the space and a letter beyond ASCII are refused as well.
  const struct {
    const char* name;
    bool ok;
  } cases[] = {{"A1", true},   {"a.b_c-9", true}, {"12345678901234567890123456789012", true},
               {"", false},    {"A 1", false},    {"123456789012345678901234567890123", false},
               {"A/1", false}, {"Ä1", false},     {"A=1", false}};
  for (const auto& c : cases) EXPECT_EQ(station::validSlotName(c.name), c.ok) << c.name;
}

TEST(StationFile, ReadFromDiskTheShippedExampleAndFilesThatCannotBe) {
  StationFile f;
  std::string error;
  const std::string example = BASELOADER_SOURCE_DIR "/examples/station.toml";
  ASSERT_TRUE(station::readStationFile(example, f, error)) << error;
  // The example's report lands beside the example, which shows that reading from disk passes the
  // file's own path on for resolving relative names.
  EXPECT_EQ(f.report, BASELOADER_SOURCE_DIR "/examples/records.jsonl");
  EXPECT_EQ(f.slots.size(), 4u);

  // The process number in the name keeps test runs at the same time from sharing, and removing,
  // one folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("station_file_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string big = (dir / "big.toml").string();
  {
    std::ofstream out(big);
    // Three bytes over the limit: the two before the x's and the line feed after them. The content
    // is one valid comment, so its size is the only ground for refusing it.
    out << "# " << std::string(station::kMaxFileBytes, 'x') << "\n";
  }
  // These messages have no line and column, as nothing was parsed: they name the path and the
  // reason. The system's own words appear for the missing file, while the folder and the device
  // are told apart by what they are.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir / "missing.toml").string(),
       (dir / "missing.toml").string() + ": cannot be read: No such file or directory"},
      {dir.string(), dir.string() + ": cannot be read: it is a folder"},
      {big, big + ": larger than 1048576 bytes"},
      {"/dev/null", "/dev/null: cannot be read: it is a device, not a file"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(station::readStationFile(c.path, f, error));
    EXPECT_EQ(error, c.error);
  }
  std::filesystem::remove_all(dir);
}

// A FIFO is no station file: refused at once, not read until some writer
// comes (which may be never).
TEST(StationFile, AFifoIsRefusedUnread) {
  std::string folder = (std::filesystem::temp_directory_path() / "station_fifo_XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in the string's own buffer, so `folder` holds
  // the real path afterwards and has to be used only from here on.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string fifo = folder + "/st.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs in a thread of its own so that the test can stop waiting. The launch policy matters: a
  // deferred task would not start until get(), and would then hang the test itself.
  auto reading = std::async(std::launch::async, [&] {
    StationFile f;
    std::string error;
    const bool ok = station::readStationFile(fifo, f, error);
    // Result and message are returned together by value, since the locals end with the thread.
    return std::pair(ok, error);
  });
  // Opening a FIFO for reading normally blocks until someone opens it for writing. Ten seconds is
  // ample for a refusal, so a reader still busy then is taken to be blocked.
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The reader waits for a writer: one that comes and goes ends its wait.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK, opening for writing fails at once if no reader has the FIFO open, so this
    // step cannot block in its turn, and there may be nothing to close.
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "reading the FIFO waited for a writer";
  }
  // Waits for the thread to finish, so the folder is removed only when the reader no longer uses
  // it.
  const auto [ok, error] = reading.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, fifo + ": cannot be read: it is a FIFO, not a file");
  std::filesystem::remove_all(folder);
}

}  // namespace
