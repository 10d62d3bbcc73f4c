// The station's board from snapshots: each state in its row, the figures of
// the header, every width and height a terminal may have, 64 slots, and the
// escapes that redraw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "station/commands.h"
#include "ui/station_view.h"

using ui::SlotView;
using ui::StationView;
using State = ui::SlotView::State;

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string name(std::size_t i) {
  char text[8];
  std::snprintf(text, sizeof text, "S%02zu", i + 1);
  return text;
}

StationView stationOf(std::size_t slots) {
  StationView view;
  view.elapsedMs = 25'800'000;
  view.loaded = 296;
  view.failed = 4;
  view.imageBytes = 32000;
  view.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  for (std::size_t i = 0; i < slots; ++i) {
    SlotView s;
    s.name = name(i);
    s.key = station::slotKey(i);
    view.slots.push_back(s);
  }
  return view;
}

SlotView slot(State state) {
  SlotView s;
  s.name = "A1";
  s.key = "1";
  s.state = state;
  return s;
}

SlotView loading(int block, int blocks, int accepted, int retries) {
  SlotView s = slot(State::Loading);
  s.block = block;
  s.blocks = blocks;
  s.accepted = accepted;
  s.retries = retries;
  return s;
}

SlotView failed(const std::string& why) {
  SlotView s = slot(State::Failed);
  s.why = why;
  return s;
}

SlotView byKey(SlotView s) {
  s.byKey = true;
  return s;
}

SlotView quarantined(const std::string& why) {
  SlotView s = slot(State::Quarantined);
  s.why = why;
  return s;
}

SlotView keyless(State state) {
  SlotView s = slot(state);
  s.name = "B40";
  s.key.clear();
  return s;
}

SlotView serial(SlotView s, const std::string& serial) {
  s.serial = serial;
  return s;
}

std::string rowOf(const SlotView& s, int columns) {
  StationView view = stationOf(0);
  view.slots.push_back(s);
  const std::vector<std::string> lines = ui::stationLines(view, columns, 0);
  // The one slot's row is the last line.
  return lines.size() >= 3 ? lines.back() : "(" + std::to_string(lines.size()) + " lines)";
}

const std::string kLongWhy =
    "COM7 is in use by another program (pid 4711, /usr/bin/some-terminal-program --with "
    "--many --arguments)";

TEST(StationBoard, EachStateInItsRow) {
  const struct {
    const char* name;
    SlotView slot;
    const char* state;  // how the row ends, on a wide terminal
  } cases[] = {
      {"waiting", slot(State::Waiting), "waiting"},
      {"loading", loading(120, 500, 119, 2),
       "loading  block 120 of 500  retries 2  [####................]"},
      {"loading, its first block", loading(1, 500, 0, 0),
       "loading  block 1 of 500  retries 0  [....................]"},
      {"loading, its last block", loading(500, 500, 499, 7),
       "loading  block 500 of 500  retries 7  [###################.]"},
      {"loaded", slot(State::Loaded), "loaded - remove"},
      {"failed", failed("the line hung up"), "failed: the line hung up - remove"},
      {"failed, a reason of two lines", failed("refused\nby the device"),
       "failed: refused by the device - remove"},
      {"failed, no reason", failed(""), "failed: unknown - remove"},
      // Quarantined: why, and the key that clears it.
      {"quarantined", quarantined("refused: Ack 5, block 1"),
       "quarantined: refused: Ack 5, block 1 - press 1 to clear"},
      {"quarantined, no reason", slot(State::Quarantined), "quarantined - press 1 to clear"},
      {"quarantined past the keys", keyless(State::Quarantined),
       "quarantined - press :clear B40 Enter"},
      {"press its key", slot(State::PressKey), "press 1"},
      {"a slot past the keys", keyless(State::PressKey), "press :B40 Enter"},
      // --next key: a unit's end asks for the key, not for the unplug.
      {"loaded, next by key", byKey(slot(State::Loaded)), "loaded - press 1"},
      {"failed, next by key", byKey(failed("the line hung up")),
       "failed: the line hung up - press 1"},
      {"loaded, next by key, past the keys", byKey(keyless(State::Loaded)),
       "loaded - press :B40 Enter"},
      {"quarantined, next by key", byKey(slot(State::Quarantined)),
       "quarantined - press 1 to clear"},
      // --next scan: the serial first, in brackets; the slots have no keys.
      {"waits for its serial", keyless(State::ScanSerial), "scan its serial"},
      {"loading a scanned unit", serial(loading(1, 500, 0, 0), "SN-0042"),
       "[SN-0042] loading  block 1 of 500  retries 0  [....................]"},
      {"a scanned unit loaded", serial(slot(State::Loaded), "SN-0042"),
       "[SN-0042] loaded - remove"},
      {"a serial bound before its unit", serial(keyless(State::Waiting), "SN-7"), "[SN-7] waiting"},
      // The gates: named, never a load of no blocks.
      {"the before-unit gate runs", slot(State::BeforeGate), "before-unit gate"},
      {"the after-unit gate runs", serial(keyless(State::AfterGate), "SN-7"),
       "[SN-7] after-unit gate"},
      {"a scanned unit in quarantine", serial(keyless(State::Quarantined), "SN-7"),
       "[SN-7] quarantined - press :clear B40 Enter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = rowOf(c.slot, 200);
    const std::string end = c.state;
    EXPECT_TRUE(row.size() >= end.size() &&
                row.compare(row.size() - end.size(), end.size(), end) == 0)
        << row;
    EXPECT_EQ(row.rfind(c.slot.key.empty() ? "  " : c.slot.key + " ", 0), 0u) << row;
  }
}

// A refused scan at the board's foot, above the typed line, one line of
// text whatever the serial held; the slots give way to it on a short terminal.
TEST(StationBoard, ARefusedScanIsShownAtTheFoot) {
  StationView view = stationOf(3);
  view.notice = "serial \"SN\x1b[2J\": no slot has a unit waiting for its serial";
  view.typing = true;
  view.typed = "SN-12";
  std::vector<std::string> lines = ui::stationLines(view, 80, 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "! serial \"SN [2J\": no slot has a unit waiting for its serial");
  EXPECT_EQ(lines.back().rfind(":SN-12", 0), 0u) << lines.back();
  const std::size_t tall = lines.size();
  lines = ui::stationLines(view, 80, static_cast<int>(tall));
  EXPECT_EQ(lines.size(), tall - 1);
  EXPECT_EQ(lines[lines.size() - 2].rfind("! serial", 0), 0u) << joined(lines);
  EXPECT_NE(lines[lines.size() - 3].find("more slots"), std::string::npos) << joined(lines);
}

TEST(StationBoard, EachRowHasItsCounters) {
  SlotView s = slot(State::Waiting);
  EXPECT_NE(rowOf(s, 120).find("   0 loaded   0 failed  last       -"), std::string::npos)
      << rowOf(s, 120);
  s.loaded = 37;
  s.failed = 2;
  s.lastUnitMs = 25'940;
  EXPECT_NE(rowOf(s, 120).find("  37 loaded   2 failed  last  25.9 s"), std::string::npos)
      << rowOf(s, 120);
}

TEST(StationBoard, TheHeaderCountsTheStation) {
  StationView view = stationOf(2);
  view.quarantined = 1;
  std::vector<std::string> lines = ui::stationLines(view, 80, 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "7:10:00  296 loaded  4 failed  yield 98.7%  41.3 units/h  1 quarantined");
  EXPECT_EQ(lines[1], "Image 32000 bytes  sha256 9f86d081884c  inputs read once at the start");
  // A station of products has an image each: their names, not one image's figures.
  view.products = {"r640", "r700"};
  EXPECT_EQ(ui::stationLines(view, 80, 0)[1],
            "Products r640, r700  each image approved  inputs read once at the start");
  view.products.clear();
  view.stopping = true;
  lines = ui::stationLines(view, 200, 0);
  EXPECT_EQ(lines[0],
            "stopping  7:10:00  296 loaded  4 failed  yield 98.7%  41.3 units/h  1 quarantined");
  // Where the line is too short, a figure goes whole to the next.
  lines = ui::stationLines(view, 80, 0);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "stopping  7:10:00  296 loaded  4 failed  yield 98.7%  41.3 units/h");
  EXPECT_EQ(lines[1], "1 quarantined");
  view.loaded = view.failed = 0;
  view.elapsedMs = 999;
  lines = ui::stationLines(view, 200, 0);
  EXPECT_EQ(lines[0], "stopping  0:00:00  0 loaded  0 failed  yield -  - units/h  1 quarantined");
}

// Units per hour once it means something: a unit ended, and a minute passed.
TEST(StationBoard, UnitsPerHourOnceItMeansSomething) {
  const struct {
    int loaded, failed;
    std::uint64_t elapsedMs;
    const char* figure;
  } cases[] = {
      {0, 0, 0, "- units/h"},        {0, 0, 7'200'000, "- units/h"},
      {3, 0, 59'999, "- units/h"},   {3, 0, 60'000, "180.0 units/h"},
      {0, 2, 60'000, "0.0 units/h"}, {296, 4, 25'800'000, "41.3 units/h"},
  };
  for (const auto& c : cases) {
    StationView view = stationOf(1);
    view.loaded = c.loaded;
    view.failed = c.failed;
    view.elapsedMs = c.elapsedMs;
    const std::string header = ui::stationLines(view, 200, 0)[0];
    EXPECT_NE(header.find("  " + std::string(c.figure) + "  "), std::string::npos) << header;
  }
}

TEST(StationBoard, Figures) {
  EXPECT_DOUBLE_EQ(ui::yieldPercent(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(ui::yieldPercent(3, 1), 75.0);
  EXPECT_DOUBLE_EQ(ui::yieldPercent(0, 5), 0.0);
  EXPECT_DOUBLE_EQ(ui::unitsPerHour(10, 0), 0.0);
  EXPECT_DOUBLE_EQ(ui::unitsPerHour(10, 1'800'000), 20.0);
}

// Every line fits the terminal at every width; what a row must say keeps
// its place until the width is really too small for it.
TEST(StationBoard, EveryWidth) {
  const SlotView slots[] = {slot(State::Waiting),     loading(120, 500, 119, 2),
                            slot(State::Loaded),      failed(kLongWhy),
                            quarantined(kLongWhy),    slot(State::PressKey),
                            keyless(State::PressKey), byKey(failed(kLongWhy))};
  for (int columns : {0, 1, 2, 10, 20, 40, 60, 79, 80, 100, 132, 300}) {
    StationView view = stationOf(0);
    for (const SlotView& s : slots) view.slots.push_back(s);
    view.typing = true;
    view.typed = std::string(400, 'x');
    const std::vector<std::string> lines = ui::stationLines(view, columns, 0);
    // The header takes the lines its figures need: two from 80 columns on.
    ASSERT_GE(lines.size(), 2 + std::size(slots) + 1) << columns;
    const std::size_t header = lines.size() - std::size(slots) - 1;
    if (columns >= 80) {
      EXPECT_EQ(header, 2u) << joined(lines);
    }
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), static_cast<std::size_t>(std::max(columns - 1, 0)))
          << columns << ": " << line;
      EXPECT_EQ(line.find_first_of("\n\r\x1b\t"), std::string::npos) << line;
    }
    if (columns < 80) continue;
    SCOPED_TRACE(joined(lines));
    // 80 columns hold each row's counts and its whole state, the bar aside.
    for (const char* shown :
         {"waiting", "loading  block 120 of 500  retries 2", "loaded - remove", "- remove",
          "quarantined: COM7", "- press 1 to clear\n", "press 1", "press :B40 Enter"})
      EXPECT_NE(joined(lines).find(shown), std::string::npos) << shown;
    EXPECT_NE(lines[header + 3].find("failed: COM7 is in use"), std::string::npos);
    const std::string& last = lines[header + 7];
    EXPECT_EQ(last.substr(last.size() - 10), " - press 1") << last;
    for (std::size_t i = 0; i < std::size(slots); ++i)
      EXPECT_NE(lines[header + i].find("0 loaded   0 failed"), std::string::npos)
          << lines[header + i];
  }
}

TEST(StationBoard, ALongReasonIsCutBeforeRemove) {
  const struct {
    SlotView slot;
    int columns;
    const char* head;  // the state, with a word of its reason; "": none
    const char* end;   // what the operator does, never cut
  } cases[] = {
      {failed(kLongWhy), 60, "failed: COM7", "... - remove"},
      {failed(kLongWhy), 80, "failed: COM7", "... - remove"},
      {failed(kLongWhy), 120, "failed: COM7", "... - remove"},
      // With no room for a word of it, the row still says what to do.
      {failed(kLongWhy), 50, "", "  failed - remove"},
      {byKey(failed(kLongWhy)), 60, "failed: COM7", "... - press 1"},
      {byKey(failed(kLongWhy)), 120, "failed: COM7", "... - press 1"},
      {byKey(failed(kLongWhy)), 50, "", "  failed - press 1"},
      {quarantined(kLongWhy), 80, "quarantined: COM7", "... - press 1 to clear"},
      {quarantined(kLongWhy), 120, "quarantined: COM7", "... - press 1 to clear"},
      {quarantined(kLongWhy), 60, "", "  quarantined - press 1"},
      {quarantined(kLongWhy), 50, "", "  quarantined"},
  };
  for (const auto& c : cases) {
    const std::string row = rowOf(c.slot, c.columns);
    SCOPED_TRACE(row);
    const std::string end = c.end;
    ASSERT_GE(row.size(), end.size());
    EXPECT_EQ(row.compare(row.size() - end.size(), end.size(), end), 0);
    if (*c.head != 0) {
      EXPECT_EQ(row.size(), static_cast<std::size_t>(c.columns - 1));
      EXPECT_NE(row.find(c.head), std::string::npos);
    } else {
      EXPECT_EQ(row.find(':'), std::string::npos);
    }
    // A reason that fits is not cut.
    EXPECT_EQ(rowOf(c.slot, 300).find("..."), std::string::npos) << rowOf(c.slot, 300);
  }
}

// A slot named by its port: a long path keeps its end, where sockets differ.
TEST(StationBoard, ALongNameKeepsItsEnd) {
  SlotView s = slot(State::Waiting);
  s.name = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.3:1.0-port0";
  const std::string row = rowOf(s, 80);
  EXPECT_EQ(row.rfind("1 ...", 0), 0u) << row;
  EXPECT_NE(row.find("1.0-port0 "), std::string::npos) << row;
  EXPECT_EQ(row.find("/dev/serial"), std::string::npos) << row;
  EXPECT_NE(row.find("waiting"), std::string::npos) << row;
  // A wide terminal shows a name of 32 whole.
  s.name = std::string(32, 'n');
  EXPECT_NE(rowOf(s, 200).find(s.name + " "), std::string::npos) << rowOf(s, 200);
}

// 64 slots on terminals of every shape: every slot is on the board, or the
// board says how many are not; nothing runs past the last row or column.
TEST(StationBoard, SixtyFourSlots) {
  const struct {
    int columns, rows;
    std::size_t lines;  // of the whole board
    std::size_t hidden;
  } cases[] = {
      // One per line while they fit; the line that counts the rest takes one.
      {80, 0, 66, 0},
      {200, 80, 66, 0},
      {80, 67, 66, 0},
      {80, 66, 65, 2},
      {80, 24, 23, 44},
      // Side by side, cells of 50 columns at least.
      {160, 24, 23, 4},
      {250, 24, 18, 0},
      {120, 40, 34, 0},
      // 40 columns: five lines of header.
      {40, 10, 9, 61},
      {80, 3, 2, 64},
      {80, 2, 1, 64},
      {80, 1, 1, 64},
  };
  StationView view = stationOf(64);
  for (std::size_t i = 0; i < 64; i += 5) {
    view.slots[i] = loading(10, 500, 9, 0);
    view.slots[i].name = name(i);
  }
  for (const auto& c : cases) {
    const std::vector<std::string> lines = ui::stationLines(view, c.columns, c.rows);
    const std::string text = joined(lines);
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + "\n" + text);
    EXPECT_EQ(lines.size(), c.lines);
    for (const std::string& line : lines)
      EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns - 1)) << line;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      const std::size_t at = text.find(name(i) + " ");
      if (at == std::string::npos) continue;
      EXPECT_EQ(text.find(name(i) + " ", at + 1), std::string::npos) << name(i) << " twice";
      // The ones shown are the first.
      EXPECT_EQ(i, shown) << name(i);
      ++shown;
    }
    EXPECT_EQ(64 - shown, c.hidden);
    if (c.hidden > 0 && c.rows > 1) {
      EXPECT_NE(text.find(std::to_string(c.hidden) + (shown == 0 ? " slots" : " more slots")),
                std::string::npos);
    }
  }
}

// The names of the slots that have a row ("K S07  ..."), in the board's
// order: down the first column, then down the next.
std::vector<std::string> rowsOf(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> columns;
  for (const std::string& line : lines) {
    std::size_t column = 0;
    for (std::size_t at = 0; at < line.size(); ++column) {
      const std::size_t end = std::min(line.find(" | ", at), line.size());
      const std::string cell = line.substr(at, end - at);
      if (cell.size() > 6 && cell[1] == ' ' && cell[2] == 'S' && std::isdigit(cell[3]) &&
          std::isdigit(cell[4]) && cell[5] == ' ') {
        columns.resize(std::max(columns.size(), column + 1));
        columns[column].push_back(cell.substr(2, 3));
      }
      at = end + 3;
    }
  }
  std::vector<std::string> rows;
  for (const auto& column : columns) rows.insert(rows.end(), column.begin(), column.end());
  return rows;
}

// Rows that do not all fit: the slots that need the operator come first
// (quarantined, then press KEY, then failed), the rest in their order.
TEST(StationBoard, WhenTheRowsDoNotFitTheOperatorsSlotsComeFirst) {
  StationView view = stationOf(64);
  view.slots[29].state = State::Loaded;  // "loaded - remove": the unplug is routine
  view.slots[34] = byKey(slot(State::Loaded));
  view.slots[39].state = State::PressKey;
  view.slots[44] = failed("the line hung up");
  view.slots[49] = quarantined("refused");
  view.quarantined = 1;
  for (std::size_t i : {34, 39, 44, 49}) {
    view.slots[i].name = name(i);
    view.slots[i].key = station::slotKey(i);
  }
  std::vector<std::string> lines = ui::stationLines(view, 80, 24);
  ASSERT_EQ(lines.size(), 23u) << joined(lines);
  std::vector<std::string> expected = {"S50", "S35", "S40", "S45"};
  for (std::size_t i = 0; i < 16; ++i) expected.push_back(name(i));
  EXPECT_EQ(rowsOf(lines), expected) << joined(lines);
  EXPECT_EQ(lines[0].find("not shown"), std::string::npos) << lines[0];
  EXPECT_EQ(lines.back(), "... 44 more slots; a taller terminal shows them");
  // Side by side, the same order down each column.
  lines = ui::stationLines(view, 160, 12);
  const std::vector<std::string> across = rowsOf(lines);
  ASSERT_GE(across.size(), 4u) << joined(lines);
  EXPECT_EQ(std::vector<std::string>(across.begin(), across.begin() + 4),
            (std::vector<std::string>{"S50", "S35", "S40", "S45"}))
      << joined(lines);
  // All rows fit: every slot in its place.
  expected.clear();
  for (std::size_t i = 0; i < 64; ++i) expected.push_back(name(i));
  EXPECT_EQ(rowsOf(ui::stationLines(view, 80, 0)), expected);
}

// More quarantined slots than rows: the header names each one not shown,
// at every height, and the naming itself may take a row.
TEST(StationBoard, AHiddenQuarantinedSlotIsNamedInTheHeader) {
  StationView view = stationOf(64);
  for (std::size_t i = 9; i < 15; ++i) view.slots[i] = quarantined("refused");
  for (std::size_t i = 9; i < 15; ++i) {
    view.slots[i].name = name(i);
    view.slots[i].key = station::slotKey(i);
  }
  view.quarantined = 6;
  std::vector<std::string> lines = ui::stationLines(view, 80, 8);
  ASSERT_EQ(lines.size(), 7u) << joined(lines);
  EXPECT_EQ(lines[0], "6 quarantined (S13, S14, S15 not shown)  7:10:00  296 loaded  4 failed");
  EXPECT_EQ(rowsOf(lines), (std::vector<std::string>{"S10", "S11", "S12"})) << joined(lines);
  for (int rows : {1, 2, 3, 4, 5, 6, 10, 12, 24, 66}) {
    for (int columns : {40, 80, 200}) {
      lines = ui::stationLines(view, columns, rows);
      const std::string text = joined(lines);
      SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows) + "\n" + text);
      const std::vector<std::string> shown = rowsOf(lines);
      for (std::size_t i = 9; i < 15; ++i) {
        const bool hasRow = std::find(shown.begin(), shown.end(), name(i)) != shown.end();
        const std::size_t named = lines.empty() ? std::string::npos : lines[0].find(name(i));
        // A header line cut at 40 columns may lose a name.
        if (rows >= 3 && columns >= 80) {
          EXPECT_NE(hasRow, named != std::string::npos) << name(i);
        }
      }
      // Not all shown: the quarantined first.
      if (shown.size() < 64) {
        for (std::size_t i = 0; i < std::min<std::size_t>(shown.size(), 6); ++i)
          EXPECT_EQ(shown[i], name(9 + i));
      }
    }
  }
}

TEST(StationBoard, TheTypedCommandAtItsFoot) {
  StationView view = stationOf(3);
  view.typing = true;
  view.typed = "clear S0";
  const std::vector<std::string> lines = ui::stationLines(view, 80, 24);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), ":clear S0  (Enter: do it, Esc: drop it)");
  // On a short terminal it keeps its line, and the slots give way.
  const std::vector<std::string> short_ = ui::stationLines(view, 80, 5);
  ASSERT_EQ(short_.size(), 4u);
  EXPECT_EQ(short_.back(), lines.back());
}

// The board is drawn where it stands and then over itself; a terminal of
// another size gets it from the top of a cleared screen.
TEST(StationBoard, RedrawnInPlace) {
  ui::StationBoard board;
  StationView view = stationOf(3);
  const std::string first = board.frame(view, 80, 24);
  EXPECT_EQ(first.find("\x1b[H"), std::string::npos);
  EXPECT_EQ(first.rfind('\r', 0), 0u) << "the first draw moves up over nothing";
  std::size_t lines = std::count(first.begin(), first.end(), '\n');
  EXPECT_EQ(lines, 5u);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\r'), 5);
  EXPECT_NE(first.find("\x1b[K\n"), std::string::npos);

  view.typing = true;
  const std::string longer = board.frame(view, 80, 24);
  EXPECT_EQ(longer.rfind("\x1b[5A\r", 0), 0u) << longer;
  EXPECT_EQ(longer.find("\x1b[J"), std::string::npos);

  view.typing = false;
  const std::string shorter = board.frame(view, 80, 24);
  EXPECT_EQ(shorter.rfind("\x1b[6A\r", 0), 0u) << shorter;
  const std::string clearRest = "\x1b[J";
  EXPECT_EQ(shorter.compare(shorter.size() - clearRest.size(), clearRest.size(), clearRest), 0)
      << "the line the longer board left is cleared";

  for (const auto& [columns, rows] : {std::pair{100, 24}, std::pair{100, 30}}) {
    const std::string resized = board.frame(view, columns, rows);
    EXPECT_EQ(resized.rfind("\x1b[H\x1b[2J\r", 0), 0u) << resized;
  }
  EXPECT_EQ(board.frame(view, 100, 30).rfind("\x1b[5A\r", 0), 0u);
}

}  // namespace
