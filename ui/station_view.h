// The station's board on a terminal: a header of the station's figures and
// one row per slot, drawn from a snapshot that the station's loop fills and
// redrawn in place. Nothing here reads a clock or a slot's state itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/summary.h"

namespace ui {

// What the board shows of one slot.
struct SlotView {
  enum class State {
    Waiting,      // no device
    Loading,      // a unit is being loaded
    Loaded,       // "loaded - remove"; --next key: "loaded - press KEY"
    Failed,       // "failed: WHY - remove"; --next key: "failed: WHY - press KEY"
    Quarantined,  // "quarantined: WHY - press KEY to clear", until the operator clears it
    PressKey,     // --next key: waiting for the operator
    ScanSerial,   // --next scan: its unit is there and waits for its serial
    BeforeGate,   // "before-unit gate": the line's release of its unit runs
    AfterGate,    // "after-unit gate": the line's check of its loaded unit runs
  };
  std::string name;
  std::string key;  // slotKey() of its place; empty past the keys
  State state = State::Waiting;
  // Loading: block k of n (the current one counted), the blocks accepted
  // (the bar's share) and the unit's retries so far.
  int block = 0;
  int blocks = 0;
  int accepted = 0;
  int retries = 0;
  std::string why;     // Failed, Quarantined: the last unit's reason, cut to the row's room
  bool held = false;   // Failed: the before-unit gate held it ("held: WHY - remove")
  bool byKey = false;  // --next key: the operator's key, not an unplug, starts the next unit
  int loaded = 0;      // this slot's units
  int failed = 0;
  std::int64_t lastUnitMs = -1;  // the last unit's load time; -1: none yet
  // --next scan: the serial bound to its next unit, else that of the unit
  // loading or shown; empty: none. Shown before the state.
  std::string serial;
  long long unit = 0;  // the unit loading now, or the last one started; 0: none yet
};

// The whole station at one moment.
struct StationView {
  std::uint64_t elapsedMs = 0;  // since the station started
  int loaded = 0;               // units, all slots
  int failed = 0;
  int imageBytes = 0;
  std::string imageSha256;  // hex; the board shows its first 12 digits
  // A station of products: their names, each image checked at the start;
  // the image's figures above are then not shown.
  std::vector<std::string> products;
  int quarantined = 0;    // slots quarantined now
  bool stopping = false;  // no new load starts
  std::vector<SlotView> slots;
  // The operator's typed command (after ':'), shown at the foot while typed;
  // empty and not typing: no such line.
  bool typing = false;
  std::string typed;
  // The last command's refusal (a scan refused), shown above the typed line
  // until the next command; empty: none.
  std::string notice;
};

// The board's lines, none longer than columns - 1 (a terminal wraps in its
// last column). With `rows` > 0 they fit in rows - 1 lines: the slots then
// share lines side by side, or the last rows say how many slots are not
// shown: the slots that need the operator (quarantined, press KEY, failed)
// come first then, and a quarantined slot that is still not shown is named
// in the header. The header says that the inputs were read once at the start.
std::vector<std::string> stationLines(const StationView& view, int columns, int rows);

// Redraws the board in place, in the escapes of the several-port board.
class StationBoard {
 public:
  // The escapes that draw the board over the last draw, and clear what that
  // left below when the board got shorter. After a change of the terminal's
  // size (the old lines may have wrapped) the screen is cleared and the board
  // drawn from its top. The cursor is left below the board.
  std::string frame(const StationView& view, int columns, int rows);

 private:
  std::size_t drawn_ = 0;  // lines of the last draw
  int columns_ = 0;
  int rows_ = 0;
  bool first_ = true;
};

}  // namespace ui
