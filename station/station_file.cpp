/*
 * Turns a station file's text into a StationFile, or into one line saying where and why it was
 * refused. The size-limited text is first rewritten so that the parser never meets certain
 * characters, then parsed, and then a Reader walks the tables, checking each value and moving
 * those characters back. Paths are made relative to the station file's folder on the way, by text
 * rules for Windows and by std::filesystem for POSIX. The first problem ends the reading, and the
 * caller is then left with an empty StationFile, never a half-filled one.
 */
#include "station/station_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "ports/key.h"
#include "ports/resolve.h"

namespace station {

namespace {

// Only a forward slash makes a port a path to be resolved from the file's folder; a name such as
// COM3 has none and stays as written.
bool isPath(std::string_view port) { return port.find('/') != std::string_view::npos; }

// Why a port cannot be a slot's, or empty.
std::string portProblem(const std::string& port) {
  if (port.empty()) return "port is empty";
  // A NUL would end the name where the system reads it: another port.
  if (std::ranges::any_of(port,
                          [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "port \"" + port + "\" holds a control character";
  // The rest in the command line's words: one set of slot-port rules.
  PortSelector selector;
  std::string error;
  // Only the verdict and its message are wanted here; the parsed selector is dropped.
  if (!ports::checkSlotPort(port, selector, error)) return error;
  return {};
}

// toml++ 3.3 reaches an unreachable point (undefined behaviour) when it asks
// whether some characters beyond ASCII are white space, which it asks
// wherever a token may end and in its own error messages. Those characters
// are moved into a private-use plane for the parser, where they behave as
// the same kind of character, and moved back in everything read from it.
constexpr char32_t kShift = 0xF0000;

// The highest character moved, U+FEFE, becomes U+FFEFE, so each moved character stays inside plane
// 15 and takes four bytes in UTF-8.
bool unsafeForParser(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C6E && c <= 0x3067 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}
// True for U+F00E9, as U+00E9 is one that gets moved; false for U+F0041, as the letter A never is.
// A file may therefore use the plane's other characters.
bool shiftedByUs(char32_t c) { return c >= kShift && unsafeForParser(c - kShift); }

// One UTF-8 sequence at `i`: its length, 0 when it is not one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF)
    n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    n = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    n = 4;
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. For
  // C3 A9 that gives 3, and the loop makes it (3 << 6) | 0x29 = U+00E9.
  c = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    // A sequence broken off in the middle counts as none, so the callers step over its lead byte
    // alone and look again at the next one.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  return n;
}

// Has no one-byte form, so it must not be given ASCII. Its callers pass only characters from
// U+00A1 up: U+F00E9 is written as F3 B0 83 A9.
void encode(char32_t c, std::string& out) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// Every character for which `pick` holds moved by `by`; all else as it is.
template <typename Pick>
std::string moved(std::string_view text, Pick pick, long by) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = static_cast<unsigned char>(text[i]) >= 0x80 ? decode(text, i, c) : 0;
    if (n > 0 && pick(c)) {
      encode(static_cast<char32_t>(static_cast<long>(c) + by), out);
      i += n;
    } else {
      // One byte at a time is enough even for a whole sequence that stays: a continuation byte is
      // no lead, so decode gives 0 for it and it is copied too. Malformed bytes reach the parser
      // unchanged in the same way.
      out += text[i++];
    }
  }
  return out;
}

// The text as the parser may see it; false, with the place, for a character
// that would be mistaken for a moved one on the way back.
bool shielded(std::string_view text, std::string& out, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 1;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = static_cast<unsigned char>(text[i]) >= 0x80 ? decode(text, i, c) : 0;
    // A file's own U+F00E9 would come back as U+00E9, another text than was written. Line and
    // column stand at that character when this returns.
    if (n > 0 && shiftedByUs(c)) return false;
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    // The column counts characters, not bytes; a malformed byte counts as one. As moving swaps one
    // character for one, positions counted in characters are the same in the shielded text.
    i += n > 0 ? n : 1;
  }
  out = moved(text, unsafeForParser, static_cast<long>(kShift));
  return true;
}

std::string restored(std::string_view text) {
  return moved(text, shiftedByUs, -static_cast<long>(kShift));
}

// Walks the parsed tables and fills the caller's StationFile as it goes. The parser's tables go by
// key, so with several mistakes the one reported first need not be the first in the file. After a
// failure the output may be half filled and is for the caller to clear.
class Reader {
 public:
  Reader(std::string path, StationFile& out) : path_(std::move(path)), out_(out) {}

  bool read(const toml::table& root);
  const std::string& error() const { return error_; }

 private:
  // Returns false whatever happens, so that a check can report and leave in one statement.
  // Restoring here covers keys quoted straight from the parser; text restored before has nothing
  // left to move and stays the same.
  bool fail(const toml::source_region& where, const std::string& what) {
    error_ = path_ + ":" + std::to_string(where.begin.line) + ":" +
             std::to_string(where.begin.column) + ": " + oneLine(restored(what));
    return false;
  }
  // A name or port quoted in a message may hold a newline (a TOML string can):
  // the message stays one line, its control characters written as escapes.
  static std::string oneLine(const std::string& text) {
    std::string out;
    for (const char c : text) {
      // As unsigned, the bytes of a UTF-8 sequence lie above 0x7f and pass through; as a signed
      // char they would be negative and be taken for control characters.
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7f) {
        out += c;
      } else {
        // Room for the backslash, the x, two digits and the closing NUL: a newline becomes \x0a.
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02x", u);
        out += escape;
      }
    }
    return out;
  }
  bool readStation(const toml::table& table);
  bool readSlot(const toml::table& table);
  bool readTags(const toml::node& node);
  // A path relative to the file's folder; "-" where standard output is allowed.
  std::string resolved(const std::string& path) const {
    // Resolved like a path, the dash would become a file of that name in the station file's
    // folder.
    if (path == "-") return path;
    return stationPath(path_, path, kPathRules);
  }
  bool text(const toml::node& node, const std::string& key, std::string& value) {
    const auto* s = node.as_string();
    if (s == nullptr) return fail(node.source(), key + " must be a string");
    value = restored(s->get());
    return true;
  }
  bool pathValue(const toml::node& node, const std::string& key, bool dashAllowed,
                 std::optional<std::string>& out) {
    std::string value;
    if (!text(node, key, value)) return false;
    // Checked before resolving, since an empty path would resolve to the folder itself.
    if (value.empty()) return fail(node.source(), key + " must name a file");
    if (value == "-" && !dashAllowed)
      return fail(node.source(), key + " must name a file (- is only for events)");
    out = resolved(value);
    return true;
  }
  bool integer(const toml::node& node, const std::string& key, long long min, long long max,
               long long& value) {
    const auto* i = node.as_integer();
    if (i == nullptr) return fail(node.source(), key + " must be a whole number");
    // Written before the range is checked, so a caller may use the value only when this returns
    // true. With quarantine = 1001 the message ends in "0 to 1000"; with count = 0, in "1 or
    // more".
    value = i->get();
    if (value < min || value > max)
      return fail(node.source(),
                  key + " must be " + std::to_string(min) +
                      (max == INT64_MAX ? " or more" : " to " + std::to_string(max)));
    return true;
  }

  // Both the name put before each message and the file whose folder relative paths start from.
  std::string path_;
  StationFile& out_;
  std::string error_;
  std::map<std::string, std::size_t> names_;  // each slot's index in out_.slots
  // By ports::portKey of the resolved port, also to an index in out_.slots.
  std::map<std::string, std::size_t> ports_;
};

bool Reader::readTags(const toml::node& node) {
  const auto* table = node.as_table();
  if (table == nullptr) return fail(node.source(), "tags must be a table of texts");
  // The parser's tables go by key; a record's tags go as the file has them.
  std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder;
  for (const auto& [key, value] : *table) inFileOrder.emplace_back(&key, &value);
  // Line first, then column, since an inline table has its tags on one line: { order = "4711",
  // line = "B" } keeps order first, though the parser's table gives line first. The pointers lead
  // into the parsed table, which outlives this loop.
  std::ranges::sort(inFileOrder, {}, [](const auto& entry) {
    const toml::source_position& at = entry.first->source().begin;
    return std::tuple(at.line, at.column);
  });
  for (const auto& [keyAt, valueAt] : inFileOrder) {
    const toml::key& key = *keyAt;
    const toml::node& value = *valueAt;
    const std::string name = restored(key.str());
    if (!validTagKey(name))
      return fail(key.source(), "tag name \"" + name + "\" must be 1 to " +
                                    std::to_string(kMaxTagKey) + " of A-Z a-z 0-9 _ . -");
    const auto* s = value.as_string();
    if (s == nullptr) return fail(value.source(), "tag " + name + " must be a string");
    out_.tags.emplace_back(name, restored(s->get()));
  }
  return true;
}

bool Reader::readStation(const toml::table& table) {
  for (const auto& [key, node] : table) {
    // Compared without being restored: the known keys are plain ASCII, which is never moved. An
    // unknown key is refused, not skipped, so that a misspelt option cannot go unnoticed.
    const std::string name(key.str());
    if (name == "fast") {
      const auto* b = node.as_boolean();
      if (b == nullptr) return fail(node.source(), "fast must be true or false");
      out_.fast = b->get();
    } else if (name == "report") {
      if (!pathValue(node, name, false, out_.report)) return false;
    } else if (name == "events") {
      if (!pathValue(node, name, true, out_.events)) return false;
    } else if (name == "next") {
      std::string value;
      if (!text(node, name, value)) return false;
      if (value != "unplug" && value != "key")
        return fail(node.source(), R"(next must be "unplug" or "key")");
      out_.next = value;
    } else if (name == "quarantine") {
      long long value = 0;
      if (!integer(node, name, 0, 1000, value)) return false;
      // The range check has kept it within 0 to 1000, so the narrowing loses nothing.
      out_.quarantine = static_cast<int>(value);
    } else if (name == "count") {
      long long value = 0;
      if (!integer(node, name, 1, INT64_MAX, value)) return false;
      out_.count = value;
    } else if (name == "listen") {
      std::string value;
      if (!text(node, name, value)) return false;
      // Only emptiness is checked here; the address and port are left to whoever uses the value.
      if (value.empty()) return fail(node.source(), "listen must be [ADDR:]PORT");
      out_.listen = value;
    } else if (name == "tags") {
      if (!readTags(node)) return false;
    } else {
      return fail(key.source(), "unknown key \"" + name + "\" in [station]");
    }
  }
  return true;
}

bool Reader::readSlot(const toml::table& table) {
  // Checked before the slot is read: with 64 slots taken, the 65th table fails here.
  if (out_.slots.size() >= kMaxSlots)
    return fail(table.source(), "more than " + std::to_string(kMaxSlots) + " slots");
  Slot slot;
  slot.line = static_cast<int>(table.source().begin.line);
  slot.column = static_cast<int>(table.source().begin.column);
  // Kept for the positions in messages, and to tell a name left out, which defaults to the port,
  // from an empty one, which is refused.
  const toml::node* nameNode = nullptr;
  const toml::node* portNode = nullptr;
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    if (name == "name") {
      if (!text(node, name, slot.name)) return false;
      nameNode = &node;
    } else if (name == "port") {
      if (!text(node, name, slot.port)) return false;
      portNode = &node;
    } else {
      return fail(key.source(), "unknown key \"" + name + "\" in [[slot]]");
    }
  }
  if (portNode == nullptr) return fail(table.source(), "[[slot]] without a port");
  if (const std::string problem = portProblem(slot.port); !problem.empty())
    return fail(portNode->source(), problem);
  if (nameNode != nullptr && !validSlotName(slot.name))
    return fail(nameNode->source(),
                "slot name \"" + slot.name + "\" must be 1 to 32 of A-Z a-z 0-9 _ . -");
  // Must come before the port is resolved, so that the name is the port as written: in
  // /line/st.toml, port "./ttyA" gives a slot named "./ttyA" on "/line/ttyA". Such a name skips
  // the slot name rules, which would refuse its slash.
  if (nameNode == nullptr) slot.name = slot.port;  // as on the command line
  if (isPath(slot.port)) slot.port = resolved(slot.port);

  auto line = [this](std::size_t index) {
    return " (line " + std::to_string(out_.slots[index].line) + ")";
  };
  // A slot without a name can still clash, when its port equals another slot's name; the message
  // then points at the port.
  const toml::node& nameAt = nameNode != nullptr ? *nameNode : *portNode;
  if (const auto seen = names_.find(slot.name); seen != names_.end())
    return fail(nameAt.source(), "slot " + slot.name + " is named twice" + line(seen->second));
  // Looked up by the resolved port, so in /line/st.toml the ports "./ttyA" and "/line/ttyA" count
  // as one.
  if (const auto seen = ports_.find(ports::portKey(slot.port, nullptr)); seen != ports_.end())
    return fail(portNode->source(), "port " + slot.port + " is shared with slot " +
                                        out_.slots[seen->second].name + line(seen->second));
  // The size before the push is the index this slot is about to get, so both entries must be made
  // first.
  names_[slot.name] = out_.slots.size();
  ports_[ports::portKey(slot.port, nullptr)] = out_.slots.size();
  out_.slots.push_back(slot);
  return true;
}

// Neither [station] nor [[slot]] has to be there: a file without slots passes, and its slots stay
// empty.
bool Reader::read(const toml::table& root) {
  for (const auto& [key, node] : root) {
    const std::string name(key.str());
    if (name == "station") {
      const auto* table = node.as_table();
      if (table == nullptr) return fail(node.source(), "station must be a table: [station]");
      if (!readStation(*table)) return false;
    } else if (name == "slot") {
      const auto* slots = node.as_array();
      // This check is what lets the loop below use as_table() without testing for null.
      if (slots == nullptr || !slots->is_array_of_tables())
        return fail(node.source(), "slot must be tables: [[slot]]");
      for (const toml::node& slot : *slots)
        if (!readSlot(*slot.as_table())) return false;
    } else {
      return fail(key.source(), "unknown key \"" + name + "\"");
    }
  }
  return true;
}

}  // namespace

bool validTagKey(std::string_view key) {
  // Plain ASCII ranges, so the locale has no say and any byte of a non-ASCII character is refused.
  // The length in bytes is thus the length in characters.
  return !key.empty() && key.size() <= kMaxTagKey && std::ranges::all_of(key, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

bool validSlotName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSlotName && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

// The part of a Windows path before its folders: a drive ("C:"), or the
// first two names after two separators ("\\server\share", "\\?\C:",
// "\\.\pipe"); empty for any other.
std::size_t windowsRootLength(const std::string& path) {
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    std::size_t end = 2;
    for (int name = 0; name < 2; ++name) {
      while (end < path.size() && !separator(path[end])) ++end;
      // Steps over the separator between the two names only, so the root ends before the one that
      // follows: 14 for "\\server\share\x", 6 for "\\?\C:\x".
      if (name == 0 && end < path.size()) ++end;
    }
    return end;
  }
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) != 0)
    return 2;
  return 0;
}

// Windows' rules in text alone, so that they hold for any text the file has,
// whatever the ANSI code page, and are the same under test on POSIX.
std::string windowsStationPath(const std::string& file, const std::string& path) {
  // Anything but a plain relative path means what it says: a drive, a
  // share, \\?\ or \\.\ (which no folder may be put before), a root.
  if (windowsRootLength(path) > 0 || (!path.empty() && separator(path[0]))) return path;
  std::size_t folderEnd = file.find_last_of("\\/");
  const std::size_t root = windowsRootLength(file);
  // Without a separator after the root the folder is empty. For "C:st.toml" nothing is found, and
  // for "\\server\share" the last separator lies inside the root; either would make the length
  // taken below wrong.
  if (folderEnd == std::string::npos || folderEnd < root) folderEnd = root;
  const std::string prefix = file.substr(0, root);
  const bool rooted = root < file.size() && separator(file[root]);
  std::vector<std::string> names;
  const auto add = [&](std::string_view text) {
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t end = at;
      while (end < text.size() && !separator(text[end])) ++end;
      const std::string_view name = text.substr(at, end - at);
      if (name == "..") {
        // Going up drops the last name. With none left, a rooted path stays at its root, so "..\x"
        // from C:\st.toml is C:\x, while an unrooted one keeps the step: "..\..\x" from a\st.toml
        // is "..\x".
        if (!names.empty() && names.back() != "..")
          names.pop_back();
        else if (!rooted)
          names.emplace_back(name);
      } else if (!name.empty() && name != ".") {
        names.emplace_back(name);
      }
      at = end + 1;
    }
  };
  // For C:\line\st.toml and "../logs/r.jsonl" the root is 2 long and the folder gives "line"; the
  // path then drops it and adds two names, which makes C:\logs\r.jsonl.
  add(std::string_view(file).substr(root, folderEnd - root));
  add(path);
  std::string out = prefix + (rooted ? "\\" : "");
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? "\\" : "") + names[i];
  // Nothing is left when, say, "." is taken from a bare st.toml; an empty path would name no
  // folder.
  return out.empty() ? "." : out;
}

// A path built from char8_t text is read as UTF-8 on every system; from plain char, Windows would
// read it in the ANSI code page.
std::filesystem::path fromUtf8(const std::string& text) {
  return {std::u8string(text.begin(), text.end())};
}

std::string toUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace

std::string stationPath(const std::string& file, const std::string& path, PathRules rules) {
  if (rules == PathRules::Windows) return windowsStationPath(file, path);
  const std::filesystem::path written = fromUtf8(path);
  // An absolute path is returned as written, with any . or .. still in it.
  if (written.is_absolute()) return path;
  std::filesystem::path folder = fromUtf8(file).parent_path();
  if (folder.empty()) folder = ".";
  // Works on the text alone and asks the disk nothing: "link/../x" becomes "x" even where link is
  // a symbolic link to another folder.
  return toUtf8((folder / written).lexically_normal());
}

bool parseStationText(std::string_view text, const std::string& path, StationFile& out,
                      std::string& error) {
  // Cleared first, so that each early return leaves it empty too.
  out = StationFile();
  std::size_t line = 0;
  std::size_t column = 0;
  std::string shown;
  if (!shielded(text, shown, line, column)) {
    error = path + ":" + std::to_string(line) + ":" + std::to_string(column) +
            ": a character of the private-use plane 15 that this reader cannot take";
    return false;
  }
  toml::parse_result parsed = toml::parse(shown, path);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    // The parser's message may quote the moved characters, so it is restored like any value.
    std::string what = restored(e.description());
    // One line, whatever the parser says.
    std::ranges::replace(what, '\n', ' ');
    error = path + ":" + std::to_string(e.source().begin.line) + ":" +
            std::to_string(e.source().begin.column) + ": " + what;
    return false;
  }
  Reader reader(path, out);
  if (!reader.read(parsed.table())) {
    error = reader.error();
    // The Reader may have stored options and slots before it failed; none of them may reach the
    // caller.
    out = StationFile();
    return false;
  }
  return true;
}

bool readStationFile(const std::string& path, StationFile& out, std::string& error) {
  out = StationFile();
  std::string text;
  std::string why;
  if (!platform::readFileStart(path, kMaxFileBytes, text, why)) {
    error = path + ": cannot be read: " + why;
    return false;
  }
  // A file of exactly kMaxFileBytes, 1048576 bytes, still passes.
  if (text.size() > kMaxFileBytes) {
    error = path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  return parseStationText(text, path, out, error);
}

}  // namespace station
