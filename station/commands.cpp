#include "station/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace station {

namespace {

constexpr std::size_t kShownLine = 64;  // characters of the operator's text in a reason

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

int slotNamed(std::string_view name, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// The operator's text in a line of standard error: quoted, cut, and with
// every byte that is not printable ASCII written as \xNN, so that the line
// stays one line and cannot move the terminal's cursor.
std::string shown(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  for (; i < text.size() && out.size() < kShownLine; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (i < text.size()) out += "...";
  return "\"" + out + "\"";
}

Command unknown(std::string reason) {
  Command c;
  c.kind = Command::Kind::Unknown;
  c.reason = std::move(reason);
  return c;
}

Command forSlot(Command::Kind kind, int slot) {
  Command c;
  c.kind = kind;
  c.slot = static_cast<std::size_t>(slot);
  return c;
}

}  // namespace

std::string slotKey(std::size_t index) {
  if (index < 9) return std::string(1, static_cast<char>('1' + index));
  if (index < kKeyedSlots) return std::string(1, static_cast<char>('a' + (index - 9)));
  return {};
}

int slotForKey(char key, std::size_t slots) {
  int index = -1;
  if (key >= '1' && key <= '9') index = key - '1';
  if (key >= 'a' && key <= 'z') index = 9 + (key - 'a');
  if (key >= 'A' && key <= 'Z') index = 9 + (key - 'A');
  return index >= 0 && static_cast<std::size_t>(index) < slots ? index : -1;
}

Command parseCommand(std::string_view line, const std::vector<std::string>& names) {
  return parseCommand(line, names, ParseOptions{});
}

std::string shownSerial(std::string_view serial) { return shown(serial); }

bool validSerialPattern(const std::string& pattern, std::string& why) {
  if (pattern.empty()) {
    why = "is empty";
    return false;
  }
  // The regex compiler recurses into each group: a pattern of thousands of
  // them would take the stack. A serial is 64 characters at most anyway.
  if (pattern.size() > kMaxSerialPattern) {
    why = "is longer than " + std::to_string(kMaxSerialPattern) + " characters";
    return false;
  }
  // The regex compiler reads a count ({n,m}) or a back-reference's number
  // into a long without a bound: a longer one overflows. None that long
  // means anything for a serial of 64 characters.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool afterBackslash = pattern[i] == '\\';
    if (!afterBackslash && pattern[i] != '{') continue;
    std::size_t digits = 0;
    for (std::size_t j = i + 1; j < pattern.size() && digits <= 3; ++j) {
      if (std::isdigit(static_cast<unsigned char>(pattern[j])) != 0)
        ++digits;
      else if (afterBackslash || pattern[j] != ',')
        break;
      else
        digits = 0;
    }
    if (digits > 3) {
      why = "holds a count or a back-reference of more than 3 digits";
      return false;
    }
    if (afterBackslash) ++i;  // an escaped character is no brace
  }
  try {
    const std::regex compiled(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    why = std::string("is not a regular expression: ") + e.what();
    return false;
  }
  return true;
}

bool SerialRules::setPattern(const std::string& pattern, std::string& error) {
  // The same bounds as a product's pattern: past them the regex compiler
  // overflows a count or the stack.
  if (std::string why;
      !validSerialPattern(pattern, why) && !why.starts_with("is not a regular expression")) {
    error = "--serial-pattern " + shown(pattern) + ": " + why;
    return false;
  }
  try {
    pattern_.emplace(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    error = "--serial-pattern " + pattern + ": not a regular expression (" + e.what() + ")";
    return false;
  }
  patternText_ = pattern;
  return true;
}

std::string SerialRules::refusal(std::string_view serial) const {
  const bool printable = std::ranges::all_of(serial, [](char c) { return c > 0x20 && c < 0x7f; });
  if (serial.empty() || serial.size() > kMaxSerial || !printable)
    return "serial " + shown(serial) + ": a serial is 1 to " + std::to_string(kMaxSerial) +
           " printable characters without blanks";
  if (pattern_ && !std::regex_match(serial.begin(), serial.end(), *pattern_))
    return "serial " + shown(serial) + " does not match --serial-pattern " + patternText_;
  return {};
}

namespace {

Command scanOf(std::string_view serial, std::size_t slot, const ParseOptions& options) {
  if (std::string why = options.rules.refusal(serial); !why.empty()) return unknown(std::move(why));
  Command c;
  c.kind = Command::Kind::Scan;
  c.slot = slot;
  c.serial = std::string(serial);
  return c;
}

// The first word, and the rest without the blanks before it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !blank(text[end])) ++end;
  return {text.substr(0, end), trimmed(text.substr(end))};
}

}  // namespace

Command parseCommand(std::string_view line, const std::vector<std::string>& names,
                     const ParseOptions& options) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view text = trimmed(line);
  if (text.empty()) return {};
  // A whole line that is a name is that slot's, even a slot named "clear".
  if (const int slot = slotNamed(text, names); slot >= 0) return forSlot(Command::Kind::Next, slot);
  if (text == "stop") return Command{Command::Kind::Stop, 0, {}, {}, {}};
  if (text == "cancel") return Command{Command::Kind::Cancel, 0, {}, {}, {}};
  constexpr std::string_view kClear = "clear";
  if (text == kClear) return unknown("\"clear\" needs the slot's name: clear NAME");
  if (text.size() > kClear.size() && text.substr(0, kClear.size()) == kClear &&
      blank(text[kClear.size()])) {
    const std::string_view name = trimmed(text.substr(kClear.size()));
    if (const int slot = slotNamed(name, names); slot >= 0)
      return forSlot(Command::Kind::Clear, slot);
    // With scans, "clear SERIAL" is a scan for a slot called clear.
    if (!options.scan || slotNamed(kClear, names) < 0)
      return unknown("clear " + shown(name) + ": no slot has that name");
  }
  if (options.scan) {
    const auto [word, rest] = firstWord(text);
    if (!rest.empty()) {
      if (word == "reload") {
        Command c = scanOf(rest, 0, options);
        if (c.kind == Command::Kind::Scan) c.kind = Command::Kind::Reload;
        return c;
      }
      if (const int slot = slotNamed(word, names); slot >= 0)
        return scanOf(rest, static_cast<std::size_t>(slot), options);
    }
    return scanOf(text, Command::kAnySlot, options);
  }
  return unknown("Unknown command " + shown(text) + ": a slot's name, clear NAME, stop or cancel");
}

void CommandReader::feed(std::string_view bytes,
                         const std::function<void(const Command&)>& command) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // A runaway line is not kept whole: it could never be a command.
    if (!tooLong_) {
      if (line_.size() + piece.size() > kMaxCommandLine) {
        tooLong_ = true;
        line_.clear();
      } else {
        line_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    finish(command);
    bytes.remove_prefix(end + 1);
  }
}

void CommandReader::finish(const std::function<void(const Command&)>& command) {
  if (tooLong_) {
    command(
        unknown("A line of more than " + std::to_string(kMaxCommandLine) + " bytes is no command"));
  } else if (!line_.empty()) {
    const Command c = parseCommand(line_, names_, options_);
    if (c.kind != Command::Kind::None) command(c);
  }
  line_.clear();
  tooLong_ = false;
}

Command BoardKeys::key(char c) {
  constexpr char kEscape = 0x1b;
  // ESC [ ... or ESC O ... ends at its final byte, @ to ~; after a lone
  // ESC the next byte is a key of its own.
  if (escape_ == 2) {
    if (c >= 0x40 && c <= 0x7e) escape_ = 0;
    return {};
  }
  if (escape_ == 1) {
    escape_ = 0;
    if (c == '[' || c == 'O') {
      escape_ = 2;
      return {};
    }
  }
  if (c == kEscape) {
    escape_ = 1;
    typing_ = false;
    typed_.clear();
    return {};
  }
  if (typing_) {
    if (c == '\r' || c == '\n') {
      typing_ = false;
      Command command = parseCommand(typed_, names_, options_);
      typed_.clear();
      return command;
    }
    if (c == 0x7f || c == 0x08) {
      if (typed_.empty()) {
        typing_ = false;
      } else {
        typed_.pop_back();
      }
    } else if (c == 0x15) {  // Ctrl-U, as in a shell
      typed_.clear();
    } else if (c >= 0x20 && c < 0x7f && typed_.size() < kMaxCommandLine) {
      typed_ += c;
    }
    return {};
  }
  if (c == ':') {
    typing_ = true;
    return {};
  }
  // A scanner types its serial as keys: with scans every printable key
  // begins the line, and no slot's key starts a unit.
  if (options_.scan && c > 0x20 && c < 0x7f) {
    typing_ = true;
    typed_ += c;
    return {};
  }
  if (const int slot = slotForKey(c, names_.size()); slot >= 0)
    return forSlot(Command::Kind::Key, slot);
  return {};
}

}  // namespace station
