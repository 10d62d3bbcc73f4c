// The operator's commands on any bytes. Input: the number of slots (1 + the
// first byte mod 64; its top bit: a station with scans), the size of the
// pieces standard input comes in (1 + the second byte), then standard input
// itself, which is also typed on the board key by key. Properties: the reader never crashes; its
// commands are those of the input's lines, whatever the pieces; a slot's command names a slot that
// is there, by its name or its key; a reason is one line of printable text; and the board's typed
// line stays printable and bounded.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "station/commands.h"

namespace {

using station::Command;
using Kind = station::Command::Kind;

std::vector<std::string> namesOf(std::size_t slots) {
  // Names that look like commands, or like a line cut short, among the plain ones.
  const char* odd[] = {"clear", "b7", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0",
                       "COM3", "clear.x"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < slots; ++i)
    names.push_back(i < std::size(odd) ? odd[i] : "S" + std::to_string(i));
  return names;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void checkReason(const Command& c) {
  CHECK_PROP(!c.reason.empty(), "");
  CHECK_PROP(c.reason.size() <= 200, c.reason);
  for (const char ch : c.reason) CHECK_PROP(ch >= 0x20 && ch < 0x7f, c.reason);
}

// A serial the station may be handed: 1 to 64 printable bytes, no blank.
void checkSerial(const Command& c, std::string_view text) {
  CHECK_PROP(!c.serial.empty() && c.serial.size() <= station::kMaxSerial, c.serial);
  for (const char ch : c.serial) CHECK_PROP(ch > 0x20 && ch < 0x7f, c.serial);
  CHECK_PROP(text.ends_with(c.serial), std::string(text));
}

// What one line may give, against the line itself.
void checkCommand(const Command& c, std::string_view line, const std::vector<std::string>& names,
                  bool scan) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view text = trimmed(line);
  switch (c.kind) {
    case Kind::None:
      CHECK_PROP(text.empty(), std::string(line));
      break;
    case Kind::Next:
      CHECK_PROP(c.slot < names.size(), std::string(line));
      CHECK_PROP(text == names[c.slot], std::string(line));
      break;
    case Kind::Clear:
      CHECK_PROP(c.slot < names.size(), std::string(line));
      CHECK_PROP(text.substr(0, 6) == "clear " || text.substr(0, 6) == "clear\t",
                 std::string(line));
      CHECK_PROP(trimmed(text.substr(6)) == names[c.slot], std::string(line));
      break;
    case Kind::Stop:
      CHECK_PROP(text == "stop", std::string(line));
      break;
    case Kind::Cancel:
      CHECK_PROP(text == "cancel", std::string(line));
      break;
    case Kind::Scan:
      CHECK_PROP(scan, std::string(line));
      CHECK_PROP(c.slot == Command::kAnySlot || c.slot < names.size(), std::string(line));
      if (c.slot != Command::kAnySlot)
        CHECK_PROP(text.starts_with(names[c.slot]), std::string(line));
      checkSerial(c, text);
      break;
    case Kind::Reload:
      CHECK_PROP(scan && text.starts_with("reload"), std::string(line));
      checkSerial(c, text);
      break;
    case Kind::Key:
      violated("a line gave a key", std::string(line));
    case Kind::Signals:
      violated("a line gave signals", std::string(line));
    case Kind::Unknown:
      checkReason(c);
      // A name is always taken.
      for (const std::string& name : names) CHECK_PROP(text != name, std::string(line));
      break;
  }
}

std::vector<std::string> described(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  out.reserve(commands.size());
  for (const Command& c : commands)
    out.push_back(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.slot) + " " +
                  c.reason + " " + c.serial);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::vector<std::string> names = namesOf(1 + data[0] % 64);
  station::ParseOptions options;
  options.scan = (data[0] & 0x80) != 0;
  const std::size_t piece = 1 + data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  // The reader, fed whole and in pieces.
  std::vector<Command> whole, pieces;
  {
    station::CommandReader reader(names, options);
    reader.feed(input, [&](const Command& c) { whole.push_back(c); });
    reader.finish([&](const Command& c) { whole.push_back(c); });
  }
  {
    station::CommandReader reader(names, options);
    for (std::size_t at = 0; at < input.size(); at += piece)
      reader.feed(input.substr(at, piece), [&](const Command& c) { pieces.push_back(c); });
    reader.finish([&](const Command& c) { pieces.push_back(c); });
  }
  CHECK_PROP(described(whole) == described(pieces), "the pieces changed the commands");

  // The same, line by line: each command is its line's.
  std::vector<Command> expected;
  for (std::size_t at = 0; at <= input.size();) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    if (line.size() > station::kMaxCommandLine) {
      Command c;
      c.kind = Kind::Unknown;
      c.reason = "A line of more than 256 bytes is no command";
      expected.push_back(c);
    } else {
      const Command c = station::parseCommand(line, names, options);
      checkCommand(c, line, names, options.scan);
      if (c.kind != Kind::None) expected.push_back(c);
    }
    at = end + 1;
  }
  CHECK_PROP(described(whole) == described(expected), "the reader's lines are not the input's");

  // The board's keyboard, byte by byte.
  station::BoardKeys keys(names, options);
  for (const char b : input) {
    const bool wasTyping = keys.typing();
    const Command c = keys.key(b);
    if (c.kind == Kind::Key) {
      CHECK_PROP(!options.scan, "a slot's key while a scanner may type");
      CHECK_PROP(!wasTyping, "a key while typing");
      CHECK_PROP(static_cast<int>(c.slot) == station::slotForKey(b, names.size()), "key");
      CHECK_PROP(station::slotKey(c.slot).size() == 1, "a slot without a key");
    }
    if (c.kind == Kind::Next || c.kind == Kind::Clear) CHECK_PROP(c.slot < names.size(), "slot");
    if (c.kind == Kind::Unknown) checkReason(c);
    CHECK_PROP(keys.typed().size() <= station::kMaxCommandLine, "typed");
    for (const char ch : keys.typed()) CHECK_PROP(ch >= 0x20 && ch < 0x7f, keys.typed());
    if (!keys.typing()) CHECK_PROP(keys.typed().empty(), keys.typed());
  }
  return 0;
}
