#include "ui/station_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ui/board.h"

namespace ui {

namespace {

constexpr std::size_t kMaxNameWidth = 32;
constexpr std::size_t kMinNameWidth = 8;
constexpr std::size_t kStateRoom = 24;  // what a name leaves at least for the state
constexpr std::size_t kMinCell = 50;    // narrower slots side by side help no one
constexpr std::size_t kBarCells = 20;
constexpr std::size_t kMinBarCells = 5;
const std::string kGap = " | ";
const std::string kRemove = " - remove";
const std::string kCut = "...";

std::string printed(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string seconds(std::int64_t ms) {
  return ms < 0 ? "-" : printed("%.1f s", static_cast<double>(ms) / 1000.0);
}

std::string counts(const SlotView& s, bool withLast) {
  std::string text = printed("%4d loaded %3d failed", s.loaded, s.failed);
  if (withLast) text += printed("  last %7s", seconds(s.lastUnitMs).c_str());
  return text;
}

// What the operator types for the slot: its key, or its name past the keys.
std::string keyOf(const SlotView& s, const std::string& command = std::string()) {
  return s.key.empty() ? ":" + command + s.name + " Enter" : s.key;
}

// A state told with its reason: "HEAD: WHY STEP", STEP the operator's next
// step, SHORT that step where the whole one does not fit.
struct Reasoned {
  std::string head, why, step, shortStep;
  // The room for the head, a letter of the reason and the step.
  std::size_t least() const { return head.size() + 2 + 1 + kCut.size() + step.size(); }
};

Reasoned reasoned(const SlotView& s) {
  if (s.state == SlotView::State::Quarantined) {
    // Its key clears it, whatever --next says.
    if (s.key.empty()) {
      const std::string step = " - press " + keyOf(s, "clear ");
      return {"quarantined", s.why, step, step};
    }
    return {"quarantined", s.why, " - press " + s.key + " to clear", " - press " + s.key};
  }
  const std::string step = s.byKey ? " - press " + keyOf(s) : kRemove;
  return {s.held ? "held" : "failed", s.why.empty() ? std::string("unknown") : s.why, step, step};
}

// In `room`: the reason cut so that the step still shows, and left out
// where no letter of it fits.
std::string withReason(Reasoned r, std::size_t room) {
  // A reason is one line on the board, whatever it came with.
  std::replace_if(
      r.why.begin(), r.why.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  if (r.why.empty() || room < r.least()) {
    // The state whole, then the step shorter, never a step cut in its middle.
    if (r.head.size() + r.step.size() <= room) return r.head + r.step;
    if (r.head.size() + r.shortStep.size() <= room) return r.head + r.shortStep;
    return r.head;
  }
  if (r.head.size() + 2 + r.why.size() + r.step.size() > room) {
    r.why.resize(room - r.head.size() - 2 - kCut.size() - r.step.size());
    r.why += kCut;
  }
  return r.head + ": " + r.why + r.step;
}

// The slot's state in at most `room` columns: a bar only where it fits, a
// reason cut so that the operator's next step still shows.
std::string stateText(const SlotView& s, std::size_t room, bool bar = true) {
  // The serial first: what the operator checks against the unit's label.
  if (!s.serial.empty()) {
    const std::string serial = "[" + s.serial + "] ";
    if (serial.size() < room) {
      SlotView rest = s;
      rest.serial.clear();
      return serial + stateText(rest, room - serial.size(), bar);
    }
  }
  std::string text;
  switch (s.state) {
    case SlotView::State::Waiting:
      text = "waiting";
      break;
    case SlotView::State::Loading: {
      text = printed("loading  block %d of %d  retries %d", s.block, s.blocks, s.retries);
      const std::size_t free = room > text.size() + 4 ? room - text.size() - 4 : 0;
      if (bar && free >= kMinBarCells) {
        const int percent = s.blocks > 0 ? s.accepted * 100 / s.blocks : 0;
        text += "  [" + ui::progressBar(percent, static_cast<int>(std::min(free, kBarCells))) + "]";
      }
      break;
    }
    case SlotView::State::Loaded:
      text = "loaded" + reasoned(s).step;
      break;
    case SlotView::State::Failed:
    case SlotView::State::Quarantined:
      text = withReason(reasoned(s), room);
      break;
    case SlotView::State::PressKey:
      text = "press " + keyOf(s);
      break;
    case SlotView::State::ScanSerial:
      text = "scan its serial";
      break;
    case SlotView::State::BeforeGate:
      text = "before-unit gate";
      break;
    case SlotView::State::AfterGate:
      text = "after-unit gate";
      break;
  }
  if (text.size() > room) text.resize(room);
  return text;
}

// Who needs the operator first, when not every slot has its row.
int needRank(const SlotView& s) {
  switch (s.state) {
    case SlotView::State::Quarantined:
      return 0;
    case SlotView::State::PressKey:
    case SlotView::State::ScanSerial:
      return 1;
    case SlotView::State::Loaded:
    case SlotView::State::Failed:
      if (s.byKey) return 1;
      return s.state == SlotView::State::Failed ? 2 : 3;
    default:
      return 3;
  }
}

std::size_t nameWidthFor(const StationView& view, std::size_t width) {
  std::size_t longest = 1;
  for (const SlotView& s : view.slots) longest = std::max(longest, s.name.size());
  const std::size_t fixed = 2 + 2 + counts(SlotView{}, true).size() + 2 + kStateRoom;
  const std::size_t room = width > fixed ? width - fixed : 0;
  return std::min({longest, kMaxNameWidth, std::max(room, kMinNameWidth)});
}

// One slot in exactly `width` columns.
std::string slotRow(const SlotView& s, std::size_t width, std::size_t nameWidth) {
  std::string row = (s.key.empty() ? std::string(" ") : s.key.substr(0, 1)) + " " +
                    ui::fitName(s.name, nameWidth) + "  ";
  // The counts lose the last unit's time before the state is cut: a reason
  // may be cut to a few words, no other state.
  const std::size_t whole = stateText(s, SIZE_MAX, false).size();
  const bool hasReason =
      s.state == SlotView::State::Failed || s.state == SlotView::State::Quarantined;
  const std::size_t needed =
      hasReason ? std::min(whole, std::max(kStateRoom, reasoned(s).least())) : whole;
  std::string figures = counts(s, true);
  if (row.size() + figures.size() + 2 + needed > width) figures = counts(s, false);
  row += figures + "  ";
  row += stateText(s, width > row.size() ? width - row.size() : 0);
  if (row.size() > width) row.resize(width);
  row.resize(width, ' ');
  return row;
}

std::string clock(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  return printed("%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                 static_cast<unsigned long long>(s / 60 % 60),
                 static_cast<unsigned long long>(s % 60));
}

std::string cut(std::string line, std::size_t width) {
  if (line.size() > width) line.resize(width);
  return line;
}

// The items on lines of at most `width`, two blanks apart.
void packInto(std::vector<std::string>& lines, const std::vector<std::string>& items,
              std::size_t width) {
  std::string line;
  for (const std::string& item : items) {
    if (!line.empty() && line.size() + 2 + item.size() > width) {
      lines.push_back(cut(line, width));
      line.clear();
    }
    line += (line.empty() ? "" : "  ") + item;
  }
  lines.push_back(cut(line, width));
}

}  // namespace

namespace {

// The board with `hidden` named in its header as quarantined slots not shown;
// the names of the quarantined slots it could not show go to `unshown`.
std::vector<std::string> layout(const StationView& view, int columns, int rows,
                                const std::vector<std::string>& hidden,
                                std::vector<std::string>& unshown) {
  const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  std::vector<std::string> lines;
  // The station's figures, then the image's, each item whole on a line as
  // long as the width allows: a narrow terminal gets more lines, not less.
  std::vector<std::string> figures;
  if (view.stopping) figures.emplace_back("stopping");
  std::string quarantined = std::to_string(view.quarantined) + " quarantined";
  if (!hidden.empty()) {
    // First, so that even the shortest board keeps it.
    std::string names;
    for (const std::string& name : hidden) names += (names.empty() ? "" : ", ") + name;
    figures.push_back(quarantined + " (" + names + " not shown)");
  }
  figures.push_back(clock(view.elapsedMs));
  figures.push_back(std::to_string(view.loaded) + " loaded");
  figures.push_back(std::to_string(view.failed) + " failed");
  figures.push_back(view.loaded + view.failed > 0
                        ? printed("yield %.1f%%", yieldPercent(view.loaded, view.failed))
                        : std::string("yield -"));
  figures.push_back(unitsPerHourText(view.loaded, view.failed, view.elapsedMs) + " units/h");
  if (hidden.empty()) figures.push_back(quarantined);
  packInto(lines, figures, width);
  if (view.products.empty()) {
    packInto(lines,
             {"Image " + std::to_string(view.imageBytes) + " bytes",
              "sha256 " + view.imageSha256.substr(0, 12), "inputs read once at the start"},
             width);
  } else {
    std::string names;
    for (const std::string& product : view.products) names += (names.empty() ? "" : ", ") + product;
    packInto(lines, {"Products " + names, "each image approved", "inputs read once at the start"},
             width);
  }
  std::string foot;
  if (view.typing) foot = cut(":" + view.typed + "  (Enter: do it, Esc: drop it)", width);

  const std::size_t slots = view.slots.size();
  const std::size_t limit = rows > 0 ? static_cast<std::size_t>(rows - 1) : SIZE_MAX;
  std::string notice;
  if (!view.notice.empty()) {
    notice = "! " + view.notice;
    // Shown as text, never as the terminal's controls.
    std::replace_if(
        notice.begin(), notice.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    notice = cut(notice, width);
  }
  const std::size_t fixed = lines.size() + (view.typing ? 1 : 0) + (notice.empty() ? 0 : 1);
  std::size_t height = limit > fixed ? limit - fixed : 0;  // lines for the slots
  std::size_t across = 1;
  if (slots > height && height > 0) {
    // Side by side, as many as the width holds.
    across = std::min((slots + height - 1) / height,
                      std::max<std::size_t>(1, (width + kGap.size()) / (kMinCell + kGap.size())));
  }
  const std::size_t cell = across > 1 ? (width - kGap.size() * (across - 1)) / across : width;
  std::size_t shown = std::min(slots, height * across);
  // Slots that do not fit are counted on the last line, never dropped unsaid.
  std::string missing;
  if (shown < slots && height > 0) {
    shown = (height - 1) * across;
    missing =
        cut("... " + std::to_string(slots - shown) + " more slots; a taller terminal shows them",
            width);
  }
  // In their order while all fit; else those the operator must see to first.
  std::vector<std::size_t> order(slots);
  for (std::size_t i = 0; i < slots; ++i) order[i] = i;
  if (shown < slots) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return needRank(view.slots[a]) < needRank(view.slots[b]);
    });
  }
  for (std::size_t i = shown; i < slots; ++i)
    if (view.slots[order[i]].state == SlotView::State::Quarantined)
      unshown.push_back(view.slots[order[i]].name);
  const std::size_t used = shown == 0 ? 0 : (shown + across - 1) / across;
  const std::size_t perColumn = across > 1 ? std::min(height, used) : used;
  const std::size_t nameWidth = nameWidthFor(view, cell);
  for (std::size_t line = 0; line < perColumn; ++line) {
    std::string text;
    for (std::size_t column = 0; column < across; ++column) {
      const std::size_t index = column * perColumn + line;
      if (index >= shown) break;
      if (column > 0) text += kGap;
      text += slotRow(view.slots[order[index]], cell, nameWidth);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    lines.push_back(text);
  }
  if (height == 0 && slots > 0) {
    // Not even one line for the slots: the image's line gives way to the count.
    lines.resize(std::min<std::size_t>(lines.size(), limit > 1 ? limit - 1 : 0));
    missing = cut("... " + std::to_string(slots) + " slots; a taller terminal shows them", width);
  }
  if (!missing.empty()) lines.push_back(missing);
  if (!notice.empty()) lines.push_back(notice);
  if (view.typing) lines.push_back(foot);
  if (lines.size() > limit) lines.resize(std::max<std::size_t>(limit, 1));
  return lines;
}

}  // namespace

std::vector<std::string> stationLines(const StationView& view, int columns, int rows) {
  // Naming a hidden slot may take a header line from the slots and hide one
  // more: again until every quarantined slot not shown is named.
  std::vector<std::string> hidden;
  std::vector<std::string> lines;
  for (std::size_t pass = 0; pass <= view.slots.size(); ++pass) {
    std::vector<std::string> unshown;
    lines = layout(view, columns, rows, hidden, unshown);
    if (unshown.size() <= hidden.size()) break;
    hidden = std::move(unshown);
  }
  return lines;
}

std::string StationBoard::frame(const StationView& view, int columns, int rows) {
  const std::vector<std::string> lines = stationLines(view, columns, rows);
  std::string out;
  if (!first_ && (columns != columns_ || rows != rows_)) {
    // Lines drawn for another width may have wrapped: counting them back up
    // would miss. The board starts again at the top of a cleared screen.
    out = "\x1b[H\x1b[2J" + ui::redrawLines(lines, 0);
  } else {
    out = ui::redrawLines(lines, first_ ? 0 : drawn_);
    if (lines.size() < drawn_) out += "\x1b[J";
  }
  first_ = false;
  drawn_ = lines.size();
  columns_ = columns;
  rows_ = rows;
  return out;
}

}  // namespace ui
