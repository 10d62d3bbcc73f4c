// The operator's commands: lines on standard input, the slots' keys, and the
// board's keyboard, byte by byte as a terminal sends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/commands.h"

using station::Command;
using Kind = station::Command::Kind;

namespace {

// A name's place in this list is its slot index, so key 1 is A1 and key 5 is b7. The name "clear"
// is there on purpose, to collide with the command word.
const std::vector<std::string> kNames = {"A1", "A2", "clear", "/dev/ttyUSB0", "b7"};

std::string described(const Command& c) {
  switch (c.kind) {
    case Kind::None:
      return "none";
    case Kind::Next:
      return "next " + kNames.at(c.slot);
    case Kind::Clear:
      return "clear " + kNames.at(c.slot);
    case Kind::Key:
      return "key " + kNames.at(c.slot);
    case Kind::Unknown:
      return "unknown: " + c.reason;
    case Kind::Signals:
      return "signals";
    case Kind::Stop:
      return "stop";
    case Kind::Cancel:
      return "cancel";
    case Kind::Scan:
      return "scan " + (c.slot == Command::kAnySlot ? std::string("*") : kNames.at(c.slot)) + " " +
             c.serial;
    case Kind::Reload:
      return "reload " + c.serial;
  }
  return "?";
}

TEST(StationCommands, OneLineOfStandardInput) {
  const struct {
    const char* line;
    const char* command;
  } cases[] = {
      {"A1", "next A1"},
      {"  A2\t", "next A2"},
      {"A2\r", "next A2"},
      {"/dev/ttyUSB0", "next /dev/ttyUSB0"},
      {"", "none"},
      {"   \t ", "none"},
      {"\r", "none"},
      {"clear A1", "clear A1"},
      {"clear \t A2  ", "clear A2"},
      {"clear b7\r", "clear b7"},
      // A slot may be named clear: the line that is its name is its own.
      {"clear", "next clear"},
      {"clear clear", "clear clear"},
      {"stop", "stop"},
      {" cancel\r", "cancel"},
      {"STOP", "unknown: Unknown command \"STOP\": a slot's name, clear NAME, stop or cancel"},
      {"stop A1",
       "unknown: Unknown command \"stop A1\": a slot's name, clear NAME, stop or cancel"},
      {"a1", "unknown: Unknown command \"a1\": a slot's name, clear NAME, stop or cancel"},
      {"A1 A2", "unknown: Unknown command \"A1 A2\": a slot's name, clear NAME, stop or cancel"},
      {"clear A9", "unknown: clear \"A9\": no slot has that name"},
      {"clear  ", "next clear"},
      {"clearA1",
       "unknown: Unknown command \"clearA1\": a slot's name, clear NAME, stop or cancel"},
      {"CLEAR A1",
       "unknown: Unknown command \"CLEAR A1\": a slot's name, clear NAME, stop or cancel"},
      // What the operator's line carries never reaches standard error raw.
      {"A1\x1b[2J",
       R"(unknown: Unknown command "A1\x1b[2J": a slot's name, clear NAME, stop or cancel)"},
      {"\xc3\xa4",
       R"(unknown: Unknown command "\xc3\xa4": a slot's name, clear NAME, stop or cancel)"},
      {R"(say "hi\")",
       "unknown: Unknown command \"say \\x22hi\\x5c\\x22\": a slot's name, clear "
       "NAME, stop or cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(described(station::parseCommand(c.line, kNames)), c.command);
  }
  // A NUL inside the line is part of it, not its end.
  EXPECT_EQ(described(station::parseCommand(std::string("A1\0", 3), kNames)),
            "unknown: Unknown command \"A1\\x00\": a slot's name, clear NAME, stop or cancel");
}

// --next scan: a line that is no command is a serial, for a slot or for the
// one that waits; a serial against the rules is refused by the reader, naming it.
TEST(StationCommands, ScanLines) {
  station::ParseOptions scan;
  scan.scan = true;
  std::string error;
  station::ParseOptions patterned = scan;
  ASSERT_TRUE(patterned.rules.setPattern("SN[0-9]{4}", error)) << error;
  const std::string blanks = ": a serial is 1 to 64 printable characters without blanks";
  const struct {
    const char* line;
    const station::ParseOptions* options;
    std::string command;
  } cases[] = {
      {"SN0001", &scan, "scan * SN0001"},
      {"  SN0001 \r", &scan, "scan * SN0001"},
      {"A1 SN0001", &scan, "scan A1 SN0001"},
      {"b7\tX-9/2", &scan, "scan b7 X-9/2"},
      // The commands stay commands; a slot's name alone is its own.
      {"A1", &scan, "next A1"},
      {"stop", &scan, "stop"},
      {"cancel", &scan, "cancel"},
      {"clear A2", &scan, "clear A2"},
      {"clear clear", &scan, "clear clear"},
      // A slot named clear takes "clear SERIAL" as its scan.
      {"clear SN7", &scan, "scan clear SN7"},
      {"reload SN0001", &scan, "reload SN0001"},
      {"A1 stop", &scan, "scan A1 stop"},
      {"A9 SN0001", &scan, "unknown: serial \"A9 SN0001\"" + blanks},
      {"A1 SN 1", &scan, "unknown: serial \"SN 1\"" + blanks},
      {"SN\x01", &scan, R"(unknown: serial "SN\x01")" + blanks},
      {"\xc3\xa4", &scan, R"(unknown: serial "\xc3\xa4")" + blanks},
      {"X123456789012345678901234567890123456789012345678901234567890123", &scan,
       "scan * X123456789012345678901234567890123456789012345678901234567890123"},
      {"X1234567890123456789012345678901234567890123456789012345678901234", &scan,
       "unknown: serial \"X123456789012345678901234567890123456789012345678901234567890123...\"" +
           blanks},
      // The pattern takes the whole serial or nothing.
      {"SN0001", &patterned, "scan * SN0001"},
      {"A2 SN9999", &patterned, "scan A2 SN9999"},
      {"SN00012", &patterned,
       "unknown: serial \"SN00012\" does not match --serial-pattern SN[0-9]{4}"},
      {"xSN0001", &patterned,
       "unknown: serial \"xSN0001\" does not match --serial-pattern SN[0-9]{4}"},
      {"reload SN12", &patterned,
       "unknown: serial \"SN12\" does not match --serial-pattern SN[0-9]{4}"},
      // Without scans the same lines are what they always were.
      {"A1 SN0001", nullptr,
       "unknown: Unknown command \"A1 SN0001\": a slot's name, clear NAME, stop or cancel"},
      {"reload SN0001", nullptr,
       "unknown: Unknown command \"reload SN0001\": a slot's name, clear NAME, stop or cancel"},
      {"clear SN7", nullptr, "unknown: clear \"SN7\": no slot has that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Command got = c.options == nullptr ? station::parseCommand(c.line, kNames)
                                             : station::parseCommand(c.line, kNames, *c.options);
    EXPECT_EQ(described(got), c.command);
  }
  // Without a slot named clear, "clear X" names a slot that is not there.
  const std::vector<std::string> plain = {"A1", "A2"};
  EXPECT_EQ(described(station::parseCommand("clear SN7", plain, scan)).substr(0, 9), "unknown: ");
  EXPECT_EQ(station::parseCommand("clear SN7", plain, scan).reason,
            "clear \"SN7\": no slot has that name");
  station::SerialRules rules;
  EXPECT_FALSE(rules.setPattern("SN[", error));
  EXPECT_EQ(error.substr(0, 40), "--serial-pattern SN[: not a regular expr");
  // Counts the regex compiler would overflow on, and a pattern longer than
  // any serial needs, are refused before it sees them.
  EXPECT_FALSE(rules.setPattern("SN{99999999999999999999}", error));
  EXPECT_EQ(error,
            "--serial-pattern \"SN{99999999999999999999}\": holds a count or a back-reference of "
            "more than 3 digits");
  EXPECT_FALSE(rules.setPattern(std::string(300, 'a'), error));
  EXPECT_NE(error.find("is longer than 256 characters"), std::string::npos) << error;
  EXPECT_TRUE(rules.setPattern("SN[0-9]{4}", error));
}

// A keyboard-wedge scanner on the board: its letters and digits are the
// typed line's, never the slots' keys, and Enter ends it.
TEST(StationCommands, BoardKeysTakeAScannersLine) {
  station::ParseOptions scan;
  scan.scan = true;
  station::BoardKeys keys(kNames, scan);
  std::vector<std::string> got;
  for (const char c : std::string("12b7\r:A1 SN5\rclear A2\n\x1b[A9\x7f"
                                  "8\r"))
    if (const Command command = keys.key(c); command.kind != Kind::None)
      got.push_back(described(command));
  EXPECT_EQ(got, (std::vector<std::string>{"scan * 12b7", "scan A1 SN5", "clear A2", "scan * 8"}));
  EXPECT_FALSE(keys.typing());
  // Without scans a digit is still its slot's key.
  station::BoardKeys plain(kNames);
  EXPECT_EQ(described(plain.key('1')), "key A1");
}

TEST(StationCommands, ALongLineIsShownCut) {
  const std::string line(300, 'x');
  const Command c = station::parseCommand(line, kNames);
  ASSERT_EQ(c.kind, Kind::Unknown);
  EXPECT_EQ(c.reason, "Unknown command \"" + std::string(64, 'x') +
                          "...\": a slot's name, clear NAME, stop or cancel");
  // Bytes shown as \xNN count as the characters they take.
  std::string escaped;
  for (int i = 0; i < 16; ++i) escaped += "\\x80";
  EXPECT_EQ(station::parseCommand(std::string(100, '\x80'), kNames).reason,
            "Unknown command \"" + escaped + "...\": a slot's name, clear NAME, stop or cancel");
}

TEST(StationCommands, SlotKeys) {
  std::string keys;
  for (std::size_t i = 0; i < 64; ++i)
    keys += station::slotKey(i).empty() ? "-" : station::slotKey(i);
  // Nine digits and 26 letters make 35 keys, for slots 0 to 34; the other 29 of the 64 slots have
  // an empty key.
  EXPECT_EQ(keys, "123456789abcdefghijklmnopqrstuvwxyz-----------------------------");
  // The two functions must be each other's inverse, or the key shown beside a slot would act on
  // another one.
  for (std::size_t i = 0; i < station::kKeyedSlots; ++i) {
    const char key = station::slotKey(i)[0];
    EXPECT_EQ(station::slotForKey(key, 64), static_cast<int>(i)) << key;
  }
  // A key counts only if its slot exists: z is index 34, so it needs 35 slots and gives -1 with
  // 34. Capitals work as their small letters: A is index 9, like a.
  const struct {
    char key;
    std::size_t slots;
    int slot;
  } cases[] = {
      {'1', 1, 0},  {'2', 1, -1},  {'0', 64, -1}, {'z', 35, 34}, {'z', 34, -1},
      {'A', 64, 9}, {'Z', 64, 34}, {':', 64, -1}, {' ', 64, -1}, {'\x80', 64, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(station::slotForKey(c.key, c.slots), c.slot) << c.key << " of " << c.slots;
}

// Standard input as it comes: in pieces that cut lines anywhere.
TEST(StationCommands, ReaderTakesWholeLinesWhateverThePieces) {
  const std::string input = "A1\nclear A2\r\n\n  b7  \nnope\nA2";
  const std::vector<std::string> expected = {
      "next A1", "clear A2", "next b7",
      "unknown: Unknown command \"nope\": a slot's name, clear NAME, stop or cancel", "next A2"};
  for (std::size_t piece : {1u, 2u, 3u, 7u, 100u}) {
    SCOPED_TRACE(piece);
    station::CommandReader reader(kNames);
    std::vector<std::string> got;
    const auto take = [&](const Command& c) { got.push_back(described(c)); };
    for (std::size_t at = 0; at < input.size(); at += piece)
      reader.feed(std::string_view(input).substr(at, piece), take);
    EXPECT_EQ(got.size(), 4u) << "the last line has no line feed yet";
    reader.finish(take);
    EXPECT_EQ(got, expected);
  }
}

// A line with no end in sight is refused once, then reading goes on.
TEST(StationCommands, ReaderRefusesARunawayLineOnce) {
  station::CommandReader reader(kNames);
  std::vector<std::string> got;
  const auto take = [&](const Command& c) { got.push_back(described(c)); };
  const std::string chunk(100, 'A');
  // 5000 bytes without a line feed are far past the limit, but the refusal waits for the line's
  // end, so nothing is reported yet.
  for (int i = 0; i < 50; ++i) reader.feed(chunk, take);
  EXPECT_TRUE(got.empty());
  // The "1" still belongs to the runaway line and goes with it; the "A1" after the line feed shows
  // that reading has recovered.
  reader.feed("1\nA1\n", take);
  EXPECT_EQ(got, (std::vector<std::string>{"unknown: A line of more than 256 bytes is no command",
                                           "next A1"}));
  // Exactly the limit is still a line.
  got.clear();
  // Spaces make a blank line, which gives no command, so an empty result means that the length was
  // not refused either.
  reader.feed(std::string(station::kMaxCommandLine, ' ') + "\n", take);
  EXPECT_TRUE(got.empty());
}

// The board's keyboard: the commands that the bytes complete, in order.
TEST(StationCommands, BoardKeys) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    std::string bytes;
    V commands;
    bool typing;
    const char* typed;
  } cases[] = {
      {"keys", "12b", {"key A1", "key A2"}, false, ""},
      {"a key past the slots", "9", {}, false, ""},
      {"a typed name", ":A2\r", {"next A2"}, false, ""},
      {"a typed clear", ":clear b7\n", {"clear b7"}, false, ""},
      {"typing takes keys as letters", ":12", {}, true, "12"},
      {"backspace",
       ":A3\x7f"
       "1\r",
       {"next A1"},
       false,
       ""},
      {"backspace past the colon",
       ":\x7f"
       "1",
       {"key A1"},
       false,
       ""},
      {"escape drops the line",
       ":A1\x1b"
       "1",
       {"key A1"},
       false,
       ""},
      {"arrow and function keys are no keys", "\x1b[A\x1bOP\x1b[15~\x1b[1;5C", {}, false, ""},
      {"an arrow key while typing drops the line",
       ":A\x1b[D"
       "2",
       {"key A2"},
       false,
       ""},
      {"Ctrl-U",
       ":xyz\x15"
       "A1\r",
       {"next A1"},
       false,
       ""},
      {"control bytes are not typed",
       ":\x01\x02"
       "A1\r",
       {"next A1"},
       false,
       ""},
      {"an unknown typed line",
       ":zz\r",
       {"unknown: Unknown command \"zz\": a slot's name, clear NAME, stop or cancel"},
       false,
       ""},
      {"Enter on nothing", ":\r", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    station::BoardKeys keys(kNames);
    V got;
    for (const char b : c.bytes)
      if (const Command command = keys.key(b); command.kind != Kind::None)
        got.push_back(described(command));
    EXPECT_EQ(got, c.commands);
    EXPECT_EQ(keys.typing(), c.typing);
    EXPECT_EQ(keys.typed(), c.typed);
  }
}

TEST(StationCommands, ATypedLineStopsAtTheLimit) {
  station::BoardKeys keys(kNames);
  keys.key(':');
  // Letters past the limit are ignored and what was typed stays, unlike the reader above, which
  // refuses the whole line.
  for (int i = 0; i < 1000; ++i) keys.key('x');
  EXPECT_EQ(keys.typed().size(), station::kMaxCommandLine);
}

}  // namespace

TEST(StationCommands, ASlotNamedStopOrCancelIsThatSlot) {
  const std::vector<std::string> names = {"stop", "cancel"};
  EXPECT_EQ(station::parseCommand("stop", names).kind, Kind::Next);
  EXPECT_EQ(station::parseCommand("cancel", names).slot, 1u);
  EXPECT_EQ(station::parseCommand("cancel", kNames).kind, Kind::Cancel);
}
