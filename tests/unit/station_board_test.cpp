// The station's board from snapshots: each state in its row, the figures of
// the header, every width and height a terminal may have, 64 slots, and the
// escapes that redraw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "station/commands.h"
#include "station/station_view.h"

using station::SlotView;
using station::StationView;
using State = station::SlotView::State;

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

SlotView keyless(State state) {
  SlotView s = slot(state);
  s.name = "B40";
  s.key.clear();
  return s;
}

std::string rowOf(const SlotView& s, int columns) {
  StationView view = stationOf(0);
  view.slots.push_back(s);
  const std::vector<std::string> lines = station::stationLines(view, columns, 0);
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
      {"quarantined", slot(State::Quarantined), "quarantined"},
      {"press its key", slot(State::PressKey), "press 1"},
      {"a slot past the keys", keyless(State::PressKey), "press :B40 Enter"},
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
  std::vector<std::string> lines = station::stationLines(view, 80, 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "7:10:00  296 loaded  4 failed  yield 98.7%  41.3 units/h  1 quarantined");
  EXPECT_EQ(lines[1], "Image 32000 bytes  sha256 9f86d081884c  inputs read once at the start");
  view.stopping = true;
  lines = station::stationLines(view, 200, 0);
  EXPECT_EQ(lines[0],
            "stopping  7:10:00  296 loaded  4 failed  yield 98.7%  41.3 units/h  1 quarantined");
  // Where the line is too short, a figure goes whole to the next.
  lines = station::stationLines(view, 80, 0);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "stopping  7:10:00  296 loaded  4 failed  yield 98.7%  41.3 units/h");
  EXPECT_EQ(lines[1], "1 quarantined");
  view.loaded = view.failed = 0;
  view.elapsedMs = 999;
  lines = station::stationLines(view, 200, 0);
  EXPECT_EQ(lines[0], "stopping  0:00:00  0 loaded  0 failed  yield -  0.0 units/h  1 quarantined");
}

TEST(StationBoard, Figures) {
  EXPECT_DOUBLE_EQ(station::yieldPercent(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(station::yieldPercent(3, 1), 75.0);
  EXPECT_DOUBLE_EQ(station::yieldPercent(0, 5), 0.0);
  EXPECT_DOUBLE_EQ(station::unitsPerHour(10, 0), 0.0);
  EXPECT_DOUBLE_EQ(station::unitsPerHour(10, 1'800'000), 20.0);
}

// Every line fits the terminal at every width; what a row must say keeps
// its place until the width is really too small for it.
TEST(StationBoard, EveryWidth) {
  const SlotView slots[] = {slot(State::Waiting),     loading(120, 500, 119, 2),
                            slot(State::Loaded),      failed(kLongWhy),
                            slot(State::Quarantined), slot(State::PressKey),
                            keyless(State::PressKey)};
  for (int columns : {0, 1, 2, 10, 20, 40, 60, 79, 80, 100, 132, 300}) {
    StationView view = stationOf(0);
    for (const SlotView& s : slots) view.slots.push_back(s);
    view.typing = true;
    view.typed = std::string(400, 'x');
    const std::vector<std::string> lines = station::stationLines(view, columns, 0);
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
    for (const char* shown : {"waiting", "loading  block 120 of 500  retries 2", "loaded - remove",
                              "- remove", "quarantined", "press 1", "press :B40 Enter"})
      EXPECT_NE(joined(lines).find(shown), std::string::npos) << shown;
    EXPECT_NE(lines[header + 3].find("failed: COM7 is in use"), std::string::npos);
    for (std::size_t i = 0; i < std::size(slots); ++i)
      EXPECT_NE(lines[header + i].find("0 loaded   0 failed"), std::string::npos)
          << lines[header + i];
  }
}

TEST(StationBoard, ALongReasonIsCutBeforeRemove) {
  for (int columns : {60, 80, 120}) {
    const std::string row = rowOf(failed(kLongWhy), columns);
    SCOPED_TRACE(row);
    EXPECT_EQ(row.size(), static_cast<std::size_t>(columns - 1));
    const std::string end = "... - remove";
    EXPECT_EQ(row.compare(row.size() - end.size(), end.size(), end), 0);
    EXPECT_NE(row.find("failed: COM7"), std::string::npos);
  }
  // A reason that fits is not cut; with no room for a word of it, the row
  // still says what to do.
  EXPECT_EQ(rowOf(failed(kLongWhy), 300).find("..."), std::string::npos);
  const std::string narrow = rowOf(failed(kLongWhy), 50);
  EXPECT_NE(narrow.find("  failed - remove"), std::string::npos) << narrow;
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
    const std::vector<std::string> lines = station::stationLines(view, c.columns, c.rows);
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

TEST(StationBoard, TheTypedCommandAtItsFoot) {
  StationView view = stationOf(3);
  view.typing = true;
  view.typed = "clear S0";
  const std::vector<std::string> lines = station::stationLines(view, 80, 24);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), ":clear S0  (Enter: do it, Esc: drop it)");
  // On a short terminal it keeps its line, and the slots give way.
  const std::vector<std::string> short_ = station::stationLines(view, 80, 5);
  ASSERT_EQ(short_.size(), 4u);
  EXPECT_EQ(short_.back(), lines.back());
}

// The board is drawn where it stands and then over itself; a terminal of
// another size gets it from the top of a cleared screen.
TEST(StationBoard, RedrawnInPlace) {
  station::StationBoard board;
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
