// The commands a station takes, one type from every front: the operator's
// keys of the slots on the board, lines on standard input for a station's
// own software, and the signals.
//
// A slot is keyed by its place: 1-9, then a-z (35 keys). Slots past them have
// no key; on the board their row says ":NAME", and the operator types ':',
// the slot's name (or "clear NAME") and Enter, the same line as on standard input.
//
// A station with --next scan takes serials: "SLOT SERIAL", or a bare SERIAL
// for the one slot whose unit waits for one. On its board every printable
// key begins a typed line, as a keyboard-wedge scanner types its serial and
// Enter: the slots' keys do not start units there, ':' still begins a line.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interrupts.h"

namespace station {

inline constexpr std::size_t kKeyedSlots = 35;
// A longer line is no command; it is read to its end and refused.
inline constexpr std::size_t kMaxCommandLine = 256;

// The key of the slot at `index` (from 0): "1".."9", "a".."z"; empty past them.
std::string slotKey(std::size_t index);
// The slot whose key is `key` (A-Z taken as a-z, as with Caps Lock on), or
// -1 (also for a key past the station's `slots`).
int slotForKey(char key, std::size_t slots);

inline constexpr std::size_t kMaxSerialPattern = 256;

// Whether `pattern` is a serial_pattern (ECMAScript, 1 to kMaxSerialPattern
// characters); false with why ("is not a regular expression: ...").
bool validSerialPattern(const std::string& pattern, std::string& why);

struct Command {
  enum class Kind {
    None,     // an empty line: nothing to do
    Next,     // a slot's name: its next unit there (--next key)
    Clear,    // clear NAME: take the slot out of quarantine
    Key,      // a slot's key on the board: its next unit, or, when quarantined, clear it
    Unknown,  // anything else; `reason` says why, for one line on standard error
    Signals,  // the run's signals so far: the first SIGINT stops new loads, a
              // second one or any other signal cancels every load (stop, cancel)
    Stop,     // stop: no new loads, those in progress go on (as a first Ctrl-C)
    Cancel,   // cancel: every load in progress is cancelled (as a second Ctrl-C)
    Scan,     // a unit's serial: for `slot`, or, with kAnySlot, for the one slot that waits for one
    Reload,   // reload SERIAL: its next scan is taken although it was loaded (--unique-serial)
  };
  static constexpr std::size_t kAnySlot = static_cast<std::size_t>(-1);
  Kind kind = Kind::None;
  std::size_t slot = 0;  // Next, Clear, Key: its index in the names given
  std::string reason;
  platform::SignalCount signals;  // Signals: totals, never cleared
  std::string serial;             // Scan, Reload
};

inline constexpr std::size_t kMaxSerial = 64;

// What a serial must be: 1 to kMaxSerial printable characters without
// blanks, and with --serial-pattern the whole of it matched (ECMAScript).
class SerialRules {
 public:
  SerialRules() = default;
  // False, with the reason, for a pattern that is no regular expression.
  bool setPattern(const std::string& pattern, std::string& error);
  const std::string& pattern() const { return patternText_; }
  // Empty when the serial may be taken, else the one line that refuses it
  // (naming the serial).
  std::string refusal(std::string_view serial) const;

 private:
  std::optional<std::regex> pattern_;
  std::string patternText_;
};

// How lines are read: a station with --next scan takes a line that is no
// command as a bare serial.
struct ParseOptions {
  bool scan = false;
  SerialRules rules;
};

// The serial as a reason shows it: quoted, cut, unprintable bytes as \xNN.
std::string shownSerial(std::string_view serial);

// What the station made of a command: every front says a refusal in the
// same words (standard error, the board, an HTTP answer).
struct CommandResult {
  enum class Status {
    Accepted,
    Refused,     // the command is known but cannot be taken now; `reason` says why
    NoSuchSlot,  // it names a slot the station does not have
  };
  Status status = Status::Accepted;
  std::string reason;
  bool accepted() const { return status == Status::Accepted; }
};

// One line, without its line feed; a carriage return before it and blanks
// around the words are ignored. "clear" alone names a slot called clear, and
// a slot called stop or cancel is that slot's.
Command parseCommand(std::string_view line, const std::vector<std::string>& names);
// With scans: "SLOT SERIAL", "reload SERIAL" and a bare SERIAL as well; a
// serial against the rules is Unknown with the rules' reason.
Command parseCommand(std::string_view line, const std::vector<std::string>& names,
                     const ParseOptions& options);

// Standard input's bytes, as they come, into whole lines and their commands.
// A line over kMaxCommandLine bytes is one Unknown command; the last line
// without a line feed is taken by finish().
class CommandReader {
 public:
  explicit CommandReader(std::vector<std::string> names, ParseOptions options = {})
      : names_(std::move(names)), options_(std::move(options)) {}
  void feed(std::string_view bytes, const std::function<void(const Command&)>& command);
  void finish(const std::function<void(const Command&)>& command);

 private:
  std::vector<std::string> names_;
  ParseOptions options_;
  std::string line_;
  bool tooLong_ = false;
};

// The board's keyboard, one byte at a time: a slot's key at once, or ':' and
// a typed line (Backspace edits it, Escape drops it, Enter parses it). The
// escape sequences of arrow and function keys are passed over whole.
class BoardKeys {
 public:
  explicit BoardKeys(std::vector<std::string> names, ParseOptions options = {})
      : names_(std::move(names)), options_(std::move(options)) {}
  // A command when the key completes one; None otherwise (also for a key no slot has).
  Command key(char c);
  bool typing() const { return typing_; }
  const std::string& typed() const { return typed_; }

 private:
  std::vector<std::string> names_;
  ParseOptions options_;
  bool typing_ = false;
  std::string typed_;
  int escape_ = 0;  // 1 after ESC, 2 inside its sequence
};

}  // namespace station
