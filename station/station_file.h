// A station file: the slots of a loading station and its options, in TOML.
//
//   [station]
//   fast = true
//   report = "records.jsonl"     # relative paths: from the file's folder
//   events = "-"
//   next = "unplug"              # or "key"
//   quarantine = 3               # 0: never
//   count = 500
//   listen = "8080"              # [ADDR:]PORT, as --listen
//   tags = { line = "B", order = "4711" }
//
//   [[slot]]
//   name = "A1"                  # 1 to 32 of A-Z a-z 0-9 _ . -; the port when left out
//   port = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0"
//
// Only what the file says is set: the command line overrides each option.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace station {

constexpr std::size_t kMaxSlots = 64;
constexpr std::size_t kMaxSlotName = 32;
// Far more than a station of 64 slots needs; a bigger file is a mistake.
constexpr std::size_t kMaxFileBytes = 1 << 20;

struct Slot {
  std::string name;
  std::string port;  // as written, a relative path made relative to the file's folder
  int line = 0;      // where its table begins, for later messages
  int column = 0;
};

struct StationFile {
  std::optional<bool> fast;
  std::optional<std::string> report;  // a path, or "-" (events only) as written
  std::optional<std::string> events;
  std::optional<std::string> next;                        // "unplug" or "key"
  std::optional<int> quarantine;                          // 0 to 1000
  std::optional<long long> count;                         // 1 and up
  std::optional<std::string> listen;                      // as written; the program reads it
  std::vector<std::pair<std::string, std::string>> tags;  // in the file's order
  std::vector<Slot> slots;
};

// 1 to 32 of A-Z a-z 0-9 _ . -
bool validSlotName(std::string_view name);

// A tag's key, from the file or --tag: 1 to kMaxTagKey of A-Z a-z 0-9 _ . -
// (a name that every record reader, shell and spreadsheet takes as it is).
inline constexpr std::size_t kMaxTagKey = 64;
bool validTagKey(std::string_view key);

// How a path in a station file is read: by Windows' rules (either slash,
// drives, \\server\share, \\?\ and \\.\) or by POSIX's; the build's own.
enum class PathRules { Posix, Windows };
#ifdef _WIN32
inline constexpr PathRules kPathRules = PathRules::Windows;
#else
inline constexpr PathRules kPathRules = PathRules::Posix;
#endif

// A path written in the station file `file` (UTF-8 both) as it is opened: a
// relative one from the file's folder, made plain (no . or ..), any other as
// written.
std::string stationPath(const std::string& file, const std::string& path, PathRules rules);

// Reads and checks the file at `path`. False, with one line in `error`: for
// bad TOML, an unknown key, a wrong type or value, a slot named twice, or a
// port that two slots share, it names the file, the line and the column
// ("st.toml:7:8: ..."); for a file that cannot be read, the file and why
// (one that is no regular file, a FIFO, is refused unread).
bool readStationFile(const std::string& path, StationFile& out, std::string& error);

// The same for text already read: `path` names it in errors, and relative
// paths are taken from its folder.
bool parseStationText(std::string_view text, const std::string& path, StationFile& out,
                      std::string& error);

}  // namespace station
