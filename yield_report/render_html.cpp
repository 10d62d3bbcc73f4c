/*
 * Builds the HTML report as one string: renderHtml walks the finished Summary from top to bottom
 * and appends head, drift list, totals, charts and tables in page order. Each chart function
 * returns a complete svg element, put together from the small text, line and rect helpers with all
 * positions worked out here in canvas units. The functions keep no state between calls and leave
 * the Summary unchanged, so sorting and cutting happen on copies or on pointers into it. Names
 * from records travel raw through the chart code and are escaped where they are written into
 * markup, so a new output path has to call esc itself.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "yield_report/render.h"

namespace yield {

namespace {

// Control characters become visible text first, then the five markup characters become entities.
// Both quote marks are covered, so the result fits an attribute value as well as element text.
// Pass raw text only: a second pass would turn "&lt;" into "&amp;lt;" and show the entity on the
// page.
std::string esc(const std::string& raw) {
  const std::string shown = visible(raw);
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string num(double v) { return format("%.1f", v); }

// The charts are drawn on a 480-unit-wide canvas and scaled to the page, so
// that 11- and 12-unit text stays readable on a phone and on A4 alike.
constexpr double kW = 480;
// kBar is the normal colour, kAlert marks slots with a drift row, and kMark is for 0% and for the
// yield, share and median lines. The chart captions call them red and orange in words, and kStyle
// repeats the orange, so a change here has to reach those too.
const char* const kBar = "#3a6ea5";
const char* const kAlert = "#d9730d";
const char* const kMark = "#c0392b";
const char* const kGrid = "#ddd";

// A text's width in canvas units: about 0.62 of its size a character (UTF-8
// continuation bytes not counted).
double textWidth(const std::string& body, double size) {
  std::size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and add nothing, so a two-byte letter counts
  // once. "COM3" at size 11 comes to 0.62 * 11 * 4 = 27.28 units.
  for (const char c : body) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return 0.62 * size * static_cast<double>(chars);
}

// Cut to fit `width` units, a cut marked with an ellipsis, never inside a
// UTF-8 character.
std::string fitText(const std::string& body, double width, double size) {
  if (textWidth(body, size) <= width) return body;
  std::string out;
  // Takes one whole character per round, its lead byte and the continuation bytes after it, and
  // keeps room for the ellipsis while testing. With width 50 and size 11 a character is 6.82
  // units: seven fit, so a longer text keeps six and the ellipsis. A width too small for even one
  // character gives the ellipsis alone.
  for (std::size_t i = 0; i < body.size();) {
    std::size_t next = i + 1;
    while (next < body.size() && (static_cast<unsigned char>(body[next]) & 0xC0) == 0x80) ++next;
    if (textWidth(out + body.substr(i, next - i), size) + 0.62 * size > width) break;
    out += body.substr(i, next - i);
    i = next;
  }
  return out + "\u2026";
}

// Leaves the svg element open; each chart adds the closing tag after its last shape. The label is
// written twice, as the accessible name and as the title, and is escaped for both.
std::string svgOpen(double height, const std::string& label) {
  return format(R"(<svg viewBox="0 0 %.0f %.0f" role="img" aria-label=")", kW, height) +
         esc(label) + R"(" font-size="12" fill="#222">)" + "<title>" + esc(label) + "</title>";
}

// Every text is an axis value, a label, or a note (the tests tell them so).
std::string text(double x, double y, const std::string& body, const char* anchor = "start",
                 const std::string& extra = {}) {
  // The body is escaped here, so callers hand in raw text. extra goes into the tag as it is: it
  // has to be ready-made attributes with a leading space, and never text from a record.
  return format(R"(<text x="%.1f" y="%.1f" text-anchor="%s")", x, y, anchor) + extra + ">" +
         esc(body) + "</text>";
}
std::string axisText(double x, double y, const std::string& body, const char* anchor) {
  return text(x, y, body, anchor, R"( class="axis")");
}
std::string labelText(double x, double y, const std::string& body, const char* anchor,
                      double size = 12, const std::string& extra = {}) {
  return text(x, y, body, anchor, format(R"( class="label" font-size="%.0f")", size) + extra);
}

std::string line(double x1, double y1, double x2, double y2, const char* stroke,
                 const std::string& extra = {}) {
  // The attributes are written x1, x2, y1, y2 while the parameters come as points, x1, y1, x2, y2;
  // the argument order here follows the format string.
  return format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s")", x1, x2, y1, y2,
                stroke) +
         extra + "/>";
}

std::string rect(double x, double y, double w, double h, const char* fill,
                 const std::string& title) {
  // SVG does not allow a negative width or height, so a size that comes out below zero is drawn as
  // zero. The title child is what a browser shows when the pointer rests on the bar.
  return format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">)", x, y,
                std::max(0.0, w), std::max(0.0, h), fill) +
         "<title>" + esc(title) + "</title></rect>";
}

// A step of 1, 2 or 5 times a power of ten that cuts 0..most into at most
// `steps` parts.
double niceStep(double most, int steps) {
  // The floor of 1e-9 keeps log10 away from zero. For most 37 and 4 steps raw is 9.25 and power 1;
  // 1, 2 and 5 are too small, so the step is 10. For most 1 raw is 0.25, power 0.1, and the step
  // 0.5.
  const double raw = std::max(most, 1e-9) / steps;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) return m * power;
  // In exact arithmetic raw is less than ten times power, so the loop has already returned; this
  // covers a rounding error in the logarithm.
  return 10 * power;
}

std::string countText(double v) { return format("%.0f", v); }

std::string secondsText(double ms) {
  // The unit follows the size of the value: 600000 gives "10 min", 20000 gives "20 s". Below ten
  // seconds the value is rounded to hundredths and %g drops the trailing zeros, so 2500 gives "2.5
  // s". Zero is taken out early to read "0 s".
  if (ms >= 600000) return format("%.0f min", ms / 60000);
  if (ms >= 10000 || ms == 0) return format("%.0f s", ms / 1000);
  return format("%g s", std::round(ms / 10) / 100);
}

// Host and slot together are the key, since two hosts may both have a slot of the same name. The
// charts look slots up here to colour them.
std::set<std::pair<std::string, std::string>> driftSlots(const Summary& s) {
  std::set<std::pair<std::string, std::string>> out;
  for (const DriftRow& d : s.drift) out.insert({d.host, d.slot});
  return out;
}

std::string slotLabel(const Summary& s, const Row& r) {
  // The host is named only when there is more than one to tell apart, which leaves the narrow
  // label column to the slot. Tooltips use slotTitle and carry the host in either case.
  return s.hosts.size() > 1 ? slotTitle(r.host, r.slot) : r.slot;
}

// One bar of a yield chart.
struct YieldBar {
  // label is drawn beside or inside the bar and may be cut; title is the full name for the
  // tooltip. Both hold raw text. The struct is filled by position in several places, so a new or
  // moved field has to be followed there.
  std::string label, title;
  double yield = 0;
  // counted is loaded plus failed; interrupted and held units are not in it.
  std::uint64_t loaded = 0, counted = 0;
  bool look = false;  // among the slots to look at
};

std::vector<YieldBar> slotBars(const Summary& s) {
  const auto alert = driftSlots(s);
  std::vector<YieldBar> bars;
  // A slot whose units were all interrupted or held has no yield to draw and gets no bar, though
  // it still has its row in the slot table.
  for (const Row& r : s.slots)
    if (r.loaded + r.failed > 0)
      bars.push_back({slotLabel(s, r), slotTitle(r.host, r.slot), r.yield, r.loaded,
                      r.loaded + r.failed, alert.contains({r.host, r.slot})});
  return bars;
}

// Worst first; of the same yield, the one of more units first.
void worstFirst(std::vector<YieldBar>& bars) {
  // The sort is stable, so bars equal in both yield and units keep the order they came in and the
  // page stays the same from run to run. 0 of 10 comes before 0 of 2, as more units stand behind
  // it.
  std::stable_sort(bars.begin(), bars.end(), [](const YieldBar& a, const YieldBar& b) {
    if (a.yield != b.yield) return a.yield < b.yield;
    return a.counted > b.counted;
  });
}

std::string yieldValue(const YieldBar& b) {
  return formatPercent(b.yield) + " (" + std::to_string(b.loaded) + "/" +
         std::to_string(b.counted) + ")";
}

const char* yieldColor(const YieldBar& b) {
  // Tested before look: a slot that loaded nothing is red even when it is also among the slots to
  // look at.
  if (b.loaded == 0) return kMark;
  return b.look ? kAlert : kBar;
}

// Up to this many bars a bar chart; past it a grid of cells.
constexpr std::size_t kMostBars = 40;

std::string yieldBarsSvg(const std::vector<YieldBar>& bars, double median,
                         const std::string& name) {
  const double size = 11;
  double longest = 0;
  for (const YieldBar& b : bars) longest = std::max(longest, textWidth(b.label, size));
  // The label column follows the longest label but stays between 40 and 170 units, so one long
  // name cannot squeeze the bars away. Labels that do not fit are cut by fitText below.
  const double left = std::clamp(longest + 8, 40.0, 170.0);
  // Room for the widest value expected beside a bar: 20 characters at size 11 are 136.4 units,
  // 142.4 with the gap, so the bars end at 337.6 of 480.
  const double valueW = textWidth("100.0% (99999/99999)", size) + 6;
  const double right = kW - valueW;
  double low = 1;
  for (const YieldBar& b : bars) low = std::min(low, b.yield);
  // The axis starts at the worst yield rounded down to a full ten percent, and at 90% at the
  // latest: a worst of 0.87 gives 0.8, and bars all at 100% give 0.9. That keeps 1 - low at 0.1 or
  // more, which x divides by.
  low = std::min(0.9, std::floor(low * 10) / 10);
  const double rowH = 17;
  const double top = 6;
  const double plotH = rowH * static_cast<double>(bars.size());
  const double height = top + plotH + 22;
  std::string out = svgOpen(height, name);
  auto x = [&](double v) { return left + (right - left) * (v - low) / (1 - low); };
  // Five grid lines at equal distances: from 80% they stand at 80, 85, 90, 95 and 100%. The outer
  // two names are anchored inward so that they do not run into the columns on either side.
  for (int i = 0; i <= 4; ++i) {
    const double v = low + (1 - low) * i / 4;
    out += line(x(v), top, x(v), top + plotH, kGrid);
    out += axisText(x(v), top + plotH + 15, format("%.0f%%", 100 * v),
                    i == 0 ? "start" : (i == 4 ? "end" : "middle"));
  }
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const YieldBar& b = bars[i];
    const double y = top + rowH * static_cast<double>(i);
    // 0% is a red stub, never a gap.
    const double w = std::max(b.loaded == 0 ? 5.0 : 1.0, x(b.yield) - left);
    // The bar starts at the axis start, not at zero, so its length compares slots only within this
    // chart; the exact figures are in the value text and the tooltip.
    out += rect(left, y + 3, w, rowH - 6, yieldColor(b), b.title + ": " + yieldValue(b));
    out += labelText(left - 4, y + rowH - 5, fitText(b.label, left - 8, size), "end", size);
    out += labelText(right + 4, y + rowH - 5, yieldValue(b), "start", size,
                     b.loaded == 0 ? format(R"( fill="%s")", kMark) : std::string());
  }
  // A negative median means there is none to draw, which is what the charts per key pass. One
  // below the axis start is left out too, since x would put it over the labels.
  if (median >= 0 && median >= low)
    out += line(x(median), top, x(median), top + plotH, kMark,
                R"( stroke-width="2" stroke-dasharray="6 4")");
  return out + "</svg>";
}

// A cell's fill: red at 0%, through orange, to a pale blue at 100%.
std::string cellFill(const YieldBar& b, double low) {
  if (b.loaded == 0) return kMark;
  // t is the place between the scale's low end and 100%, held to 0..1; the three channels move in
  // step from 253, 174, 97 to 214, 230, 245. With low 0.5 a yield of 0.75 gives t 0.5 and the
  // colour #e9caab.
  const double t = std::clamp((b.yield - low) / std::max(1e-9, 1 - low), 0.0, 1.0);
  const int red = static_cast<int>(253 - t * (253 - 214));
  const int green = static_cast<int>(174 + t * (230 - 174));
  const int blue = static_cast<int>(97 + t * (245 - 97));
  return format("#%02x%02x%02x", red, green, blue);
}

std::string yieldGridSvg(const std::vector<YieldBar>& bars, const std::string& name) {
  const double size = 11;
  // The second line of a cell sets the least width: 14 characters at size 10 are 86.8 units, so
  // 480 / 96.8 gives 4 columns. A label of 17 characters at size 11 needs 115.9 units and brings
  // it down to 3, the lower limit; longer ones are cut.
  double longest = textWidth("100.0% 999/999", 10);
  for (const YieldBar& b : bars) longest = std::max(longest, textWidth(b.label, size));
  const auto columns =
      static_cast<std::size_t>(std::clamp(std::floor(kW / (longest + 10)), 3.0, 8.0));
  const double cellW = kW / static_cast<double>(columns);
  const double cellH = 30;
  // Division rounded up, so a part-filled last row still gets its height: 41 bars in 4 columns
  // take 11 rows.
  const std::size_t rows = (bars.size() + columns - 1) / columns;
  // The scale is of the slots that loaded any: 0% has its own red.
  double low = 1;
  for (const YieldBar& b : bars)
    if (b.loaded > 0) low = std::min(low, b.yield);
  // Rounded as in the bar chart. When no bar loaded anything low is still 1 here and becomes 0.9,
  // so the legend and cellFill have a real range.
  low = std::min(0.9, std::floor(low * 10) / 10);
  const double top = 22;
  const double height = top + cellH * static_cast<double>(rows) + 4;
  std::string out = svgOpen(height, name);
  // The scale, as a legend of three cells' colours.
  const YieldBar lowest{"", "", low, 1, 1, false};
  // Sample bars for the legend, coloured by the same cellFill as the cells. It reads only loaded
  // and yield, so the first two need a loaded count above zero to stay off the red for 0%.
  const YieldBar highest{"", "", 1, 1, 1, false};
  const YieldBar none{"", "", 0, 0, 1, false};
  double lx = 0;
  for (const auto& [bar, words] :
       {std::pair{none, std::string("0%")}, std::pair{lowest, format("%.0f%%", 100 * low)},
        std::pair{highest, std::string("100%")}}) {
    out += format(R"(<rect x="%.1f" y="4" width="12" height="12" fill="%s"/>)", lx,
                  cellFill(bar, low).c_str());
    out += axisText(lx + 16, 14, words, "start");
    // Moves on by the swatch and its gap, the estimated width of the words and a space before the
    // next one.
    lx += 16 + textWidth(words, 12) + 14;
  }
  out += text(kW, 14, "worst first, by rows", "end", R"( class="note" font-size="11")");
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const YieldBar& b = bars[i];
    // Cells fill a row from left to right before the next begins, which keeps the sorted order
    // readable by rows, as the note above the grid says.
    const double x = cellW * static_cast<double>(i % columns);
    const std::size_t row = i / columns;
    const double y = top + cellH * static_cast<double>(row);
    const std::string fill = cellFill(b, low);
    // Each cell is drawn one unit in from its edges, so neighbours have a gap of two and the
    // two-unit orange outline of a slot to look at stays inside its own cell.
    out += format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s" stroke="%s")",
                  x + 1, y + 1, cellW - 2, cellH - 2, fill.c_str(), b.look ? kAlert : "#fff") +
           (b.look ? R"( stroke-width="2")" : "") + "><title>" +
           esc(b.title + ": " + yieldValue(b)) + "</title></rect>";
    // White text on the solid red of a 0% cell; the paler fills keep the dark colour set in
    // svgOpen.
    const std::string ink = b.loaded == 0 ? R"( fill="#fff")" : std::string();
    out += labelText(x + 4, y + 13, fitText(b.label, cellW - 8, size), "start", size, ink);
    out += labelText(x + 4, y + 25,
                     fitText(formatPercent(b.yield) + " " + std::to_string(b.loaded) + "/" +
                                 std::to_string(b.counted),
                             cellW - 8, 10),
                     "start", 10, ink);
  }
  return out + "</svg>";
}

// A page holds at most this many slots' cells and table rows, the worst
// first; the text and the JSON hold every one.
constexpr std::size_t kPageSlots = 500;

// Takes the bars by value because it sorts and cuts them, while the caller's list stays whole. The
// sort has to come before the cut, so that the best slots drop out and not random ones. Up to 40
// bars give the bar chart, more a grid, which has no median line. The caption in renderHtml tests
// the same limits and has to change with these.
std::string yieldChart(std::vector<YieldBar> bars, double median, const std::string& name) {
  worstFirst(bars);
  if (bars.size() > kPageSlots) bars.resize(kPageSlots);
  if (bars.empty()) return svgOpen(30, name) + text(4, 20, "no unit loaded or failed") + "</svg>";
  return bars.size() <= kMostBars ? yieldBarsSvg(bars, median, name) : yieldGridSvg(bars, name);
}

// The slots the load-time chart shows: the slowest by median, at most kMostBars.
std::vector<const Row*> slowestSlots(const Summary& s) {
  // The pointers lead into s.slots and hold only while the Summary lives unchanged. A median below
  // zero stands for no load time, and such slots are skipped.
  std::vector<const Row*> rows;
  for (const Row& r : s.slots)
    if (r.median >= 0) rows.push_back(&r);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row* a, const Row* b) { return a->median > b->median; });
  if (rows.size() > kMostBars) rows.resize(kMostBars);
  return rows;
}

std::string loadTimeChart(const Summary& s) {
  const auto alert = driftSlots(s);
  const std::vector<const Row*> rows = slowestSlots(s);
  // The axis holds the bulk: every box (25% to 75%) and the line's 95th
  // percentile; a whisker past it is clipped and marked with its value.
  double bulk = std::max<double>(1, static_cast<double>(s.totals.p95));
  for (const Row* r : rows) bulk = std::max(bulk, static_cast<double>(r->p75));
  // Five percent of headroom, then rounded up to a whole step. A bulk of 30000 ms becomes 31500,
  // the step 10000 and the axis end 40000, with grid lines at 0, 10, 20, 30 and 40 s.
  const double step = niceStep(bulk * 1.05, 4);
  const double most = step * std::ceil(bulk * 1.05 / step);
  const double size = 11;
  double longest = 0;
  for (const Row* r : rows) longest = std::max(longest, textWidth(slotLabel(s, *r), size));
  const double left = std::clamp(longest + 8, 40.0, 170.0);
  // The 64 units kept free on the right hold the arrow and the value of a whisker that is cut off.
  const double right = kW - 64;
  const double rowH = 18;
  const double top = 6;
  const double plotH = rowH * static_cast<double>(rows.size());
  const double height = top + plotH + 22;
  std::string out = svgOpen(height, "Load time per slot");
  // Times past the axis end are drawn at the right edge. Only whiskers need this, since every 75%
  // value went into the axis length above.
  auto x = [&](double ms) { return left + (right - left) * std::min(ms, most) / most; };
  // v is summed up in floating point and may end slightly past most; the half step of tolerance
  // makes sure the last grid line is drawn.
  for (double v = 0; v <= most + step / 2; v += step) {
    out += line(x(v), top, x(v), top + plotH, kGrid);
    out += axisText(x(v), top + plotH + 15, secondsText(v), v == 0 ? "start" : "middle");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = *rows[i];
    const double cy = top + rowH * (static_cast<double>(i) + 0.5);
    out += labelText(left - 4, cy + 4, fitText(slotLabel(s, r), left - 8, size), "end", size);
    const char* color = alert.contains({r.host, r.slot}) ? kAlert : kBar;
    out += "<g><title>" +
           esc(slotTitle(r.host, r.slot) + ": 5% " + formatSeconds(r.p5) + ", 25% " +
               formatSeconds(r.p25) + ", median " + formatSeconds(r.median) + ", 75% " +
               formatSeconds(r.p75) + ", 95% " + formatSeconds(r.p95)) +
           "</title>";
    // Drawing order matters, as later shapes cover earlier ones: the 5% to 95% whisker first, the
    // see-through 25% to 75% box over it, the median mark on top.
    out += line(x(static_cast<double>(r.p5)), cy, x(static_cast<double>(r.p95)), cy, color);
    // At least one unit wide, so a slot whose loads all took the same time still shows a box.
    out += format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s" opacity="0.6"/>)",
                  x(static_cast<double>(r.p25)), cy - 5,
                  std::max(1.0, x(static_cast<double>(r.p75)) - x(static_cast<double>(r.p25))),
                  10.0, color);
    out += line(x(static_cast<double>(r.median)), cy - 6, x(static_cast<double>(r.median)), cy + 6,
                "#111", R"( stroke-width="2")");
    out += "</g>";
    // A whisker that ends exactly at the axis end is complete and gets no arrow.
    if (static_cast<double>(r.p95) > most) {
      // Clipped: an arrow at the edge, and the value it stands for.
      out += format(R"(<path d="M%.1f %.1f l6 4 l-6 4 z" fill="%s"/>)", right, cy - 4, kMark);
      out += labelText(right + 9, cy + 4, formatSeconds(r.p95), "start", 10,
                       format(R"( fill="%s")", kMark));
    }
  }
  return out + "</svg>";
}

// A bucket's start as its axis value: the hour for hours, the day for days.
std::string bucketText(std::int64_t ms, int hours) {
  const std::string iso = isoSeconds(ms);  // 2026-12-23T06:00:00Z
  // The cuts rely on the fixed layout of isoSeconds: 06:00 from position 11, 12-23 from position
  // 5, 2026 from the start. Buckets of 24 hours or more show month and day, those of 8760 or more
  // the year.
  if (hours < 24) return iso.substr(11, 5);
  if (hours < 8760) return iso.substr(5, 5);
  return iso.substr(0, 4);
}

std::string overTimeChart(const Summary& s) {
  double most = 1;
  // Units are divided by the bucket's length, so 240 units in a bucket of 24 hours count as 10 per
  // hour. hours has to be above zero. The start value of 1 gives an axis even when there are no
  // buckets.
  for (const HourRow& h : s.hourly) most = std::max(most, static_cast<double>(h.units) / h.hours);
  const double step = niceStep(most, 4);
  most = step * std::ceil(most / step);
  const double left = 44;
  const double right = kW - 40;
  const double top = 20;
  const double plotH = 150;
  const double height = top + plotH + 42;
  std::string out = svgOpen(height, "Yield and units per hour over time");
  // Canvas y grows downward, so both scales are turned over: 0 lies at the bottom of the plot and
  // the full value at the top. Bars and line share the height, but each has its own scale.
  auto y = [&](double v) { return top + plotH * (1 - v / most); };
  auto yShare = [&](double share) { return top + plotH * (1 - share); };
  for (double v = 0; v <= most + step / 2; v += step) {
    out += line(left, y(v), right, y(v), kGrid);
    out += axisText(left - 4, y(v) + 4, countText(v), "end");
  }
  for (int i = 0; i <= 4; ++i)
    out += axisText(right + 4, yShare(i / 4.0) + 4, format("%d%%", i * 25), "start");
  out += text(left, 12, "units per hour (bars)", "start", R"( class="note" font-size="11")");
  out += text(right, 12, "yield (line)", "end",
              format(R"( class="note" font-size="11" fill="%s")", kMark));
  const std::size_t n = s.hourly.size();
  // Buckets divide the 396 units of plot width evenly; counting at least one avoids a division by
  // zero for an empty report.
  const double w = (right - left) / static_cast<double>(std::max<std::size_t>(n, 1));
  std::string points;
  for (std::size_t i = 0; i < n; ++i) {
    const HourRow& h = s.hourly[i];
    const double v = static_cast<double>(h.units) / h.hours;
    const double x = left + w * static_cast<double>(i);
    out += rect(x + w * 0.1, y(v), w * 0.8, top + plotH - y(v), kBar,
                isoSeconds(h.startMs) + ": " + std::to_string(h.units) + " units in " +
                    std::to_string(h.hours) + " h, yield " +
                    (h.yield < 0 ? std::string("-") : formatPercent(h.yield)));
    // A negative yield means nothing was loaded or failed in that bucket. Its bar is drawn, but it
    // gives no point, and the line runs straight from the bucket before to the one after.
    if (h.yield >= 0) points += format("%.1f,%.1f ", x + w / 2, yShare(h.yield));
  }
  // A dot for each bucket's yield, so that a lone one shows too.
  std::string dots;
  for (std::size_t i = 0; i < n; ++i)
    if (s.hourly[i].yield >= 0)
      dots += format(R"(<circle cx="%.1f" cy="%.1f" r="3.5" fill="%s" stroke="#fff"/>)",
                     left + w * (static_cast<double>(i) + 0.5), yShare(s.hourly[i].yield), kMark);
  // Points and dots are made under the same test, so both are there or neither is. The dots come
  // after the line so that they lie on top of it.
  if (!points.empty())
    out += R"(<polyline fill="none" stroke=")" + std::string(kMark) +
           R"(" stroke-width="2" points=")" + points + R"("/>)" + dots;
  if (n > 0) {
    // As many bucket names as fit side by side.
    const int hours = s.hourly.front().hours;
    const double labelW = textWidth(bucketText(s.hourly.front().startMs, hours), 12) + 10;
    // With 24 hourly buckets w is 16.5; "06:00" is 37.2 units wide, 47.2 with its gap, so every
    // third bucket is named. Never less than 1, or the loop below would not move on.
    const auto every = static_cast<std::size_t>(std::max(1.0, std::ceil(labelW / w)));
    for (std::size_t i = 0; i < n; i += every)
      out += axisText(left + w * (static_cast<double>(i) + 0.5), top + plotH + 19,
                      bucketText(s.hourly[i].startMs, hours), "middle");
    out += text((left + right) / 2, top + plotH + 36,
                "UTC, " + bucketName(hours) + ", from " +
                    isoSeconds(s.hourly.front().startMs).substr(0, 10),
                "middle", R"( class="note" font-size="11")");
  }
  return out + "</svg>";
}

// Limits the chart only; the failure table further down the page lists every reason.
constexpr std::size_t kParetoBars = 12;

// Failures as a Pareto: a bar per reason, its name above it, most first,
// and the running share as a line on its own axis.
std::string paretoChart(const Summary& s) {
  const std::size_t n = std::min(s.failures.size(), kParetoBars);
  double most = 1;
  for (std::size_t i = 0; i < n; ++i)
    most = std::max(most, static_cast<double>(s.failures[i].count));
  // Counts are whole numbers, so the step is at least 1. A largest count of 1 would otherwise give
  // a step of 0.5 and axis names that repeat.
  const double step = std::max(1.0, niceStep(most, 4));
  most = step * std::ceil(most / step);
  const double left = 4;
  const double right = kW - 70;
  const double rowH = 32;
  const double top = 20;
  const double plotH = rowH * static_cast<double>(n);
  const double height = top + plotH + 22;
  std::string out = svgOpen(height, "Failures by reason, most first");
  // Two scales over the same width: x runs to the rounded largest count, xShare from 0 to 100%. A
  // bar's end and the line's point in the same row are therefore not to be compared.
  auto x = [&](double v) { return left + (right - left) * v / most; };
  auto xShare = [&](double share) { return left + (right - left) * share; };
  for (double v = 0; v <= most + step / 2; v += step) {
    out += line(x(v), top, x(v), top + plotH, kGrid);
    out += axisText(x(v), top + plotH + 15, countText(v), v == 0 ? "start" : "middle");
  }
  out += text(left, 12, "units (bars)", "start", R"( class="note" font-size="11")");
  out += text(right, 12, "running share (line): 100% at the right edge", "end",
              format(R"( class="note" font-size="11" fill="%s")", kMark));
  std::string points;
  for (std::size_t i = 0; i < n; ++i) {
    const FailureRow& f = s.failures[i];
    const double y = top + rowH * static_cast<double>(i);
    // Stays raw, as it is used twice: cut to the plot's width for the label and in full for the
    // tooltip, each escaped by its helper.
    const std::string name = f.reason.empty() ? f.result : f.result + ": " + f.reason;
    out += labelText(left, y + 12, fitText(name, right - left, 11), "start", 11);
    out += rect(left, y + 16, x(static_cast<double>(f.count)) - left, 11, kBar,
                name + ": " + std::to_string(f.count));
    out += labelText(right + 6, y + 26,
                     std::to_string(f.count) + ", " + format("%.0f%%", 100 * f.cumulative), "start",
                     11);
    // 21.5 is the middle of the bar, which starts 16 below the row's top and is 11 high.
    points += format("%.1f,%.1f ", xShare(f.cumulative), y + 21.5);
  }
  if (n > 0)
    out += R"(<polyline fill="none" stroke=")" + std::string(kMark) +
           R"(" stroke-width="2" points=")" + points + R"("/>)";
  return out + "</svg>";
}

std::string rowCells(const Row& r) {
  // The six cells follow the column order of head in renderHtml, and a change to one needs the
  // other. They hold only figures formatted here, so nothing is escaped. The temporary strings
  // behind c_str() live until the whole call is done.
  return format("<td>%llu</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>",
                static_cast<unsigned long long>(r.units), formatPercent(r.yield).c_str(),
                formatPercent(r.firstTimeYield).c_str(), formatSeconds(r.median).c_str(),
                formatSeconds(r.p95).c_str(),
                r.retriesPer100 < 0 ? "-" : format("%.2f", r.retriesPer100).c_str());
}

// The class names l, meta, scroll, look, charts and wide are written by renderHtml and have to
// match it. On screen long lists and wide tables scroll inside their own box; paper cannot scroll,
// so the print rules open these boxes and try to keep figures and rows from being split between
// pages.
const char* const kStyle = R"(
:root{color-scheme:light}
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",Arial,sans-serif;
 margin:1rem auto;max-width:60rem;padding:0 .75rem;color:#111;background:#fff;line-height:1.35}
h1{font-size:1.5rem;margin:.5rem 0}h2{font-size:1.15rem;margin:1.4rem 0 .4rem}
.meta{color:#444;font-size:.9rem;margin:.2rem 0}
table{border-collapse:collapse;font-variant-numeric:tabular-nums;font-size:.9rem}
th,td{padding:.2rem .5rem;border-bottom:1px solid #ddd;text-align:right;vertical-align:top}
td{white-space:nowrap}td.l{white-space:normal}
th{font-weight:600;background:#f3f3f3}
.l{text-align:left}
.scroll{overflow-x:auto;max-width:100%}
.look{background:#fff4e0;border-left:4px solid #d9730d;padding:.4rem 1rem;margin:.6rem 0}
.look ul{margin:.2rem 0;padding-left:1.2rem;max-height:20rem;overflow-y:auto}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(20rem,100%),1fr));gap:1rem}
.charts .wide{grid-column:1/-1}.charts .wide svg{max-width:36rem}
.look li{overflow-wrap:anywhere}
figure{margin:0;break-inside:avoid;page-break-inside:avoid}
figcaption{font-weight:600;margin:.3rem 0}
svg{width:100%;height:auto;display:block}
@media (max-width:40rem){body{padding:0 .4rem}table{font-size:.8rem}th,td{padding:.15rem .3rem}}
@media print{@page{size:A4;margin:12mm}body{max-width:none;margin:0;padding:0;font-size:9.5pt}
 .scroll{overflow:visible}.look ul{max-height:none}.charts{grid-template-columns:1fr 1fr}
 section,table,tr{break-inside:avoid;page-break-inside:avoid}th{background:#eee}}
)";

}  // namespace

std::string renderHtml(const Summary& s, const std::string& version) {
  std::string out;
  // Only a first reservation of 64 KiB to save regrowth; a larger page simply makes the string
  // grow.
  out.reserve(std::size_t{64} << 10);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Load yield";
  // With no units there is no start time to show, so the title stays without a date, and the line
  // with the time span below is left out likewise.
  if (s.totals.units > 0) out += ", " + isoSeconds(s.firstStartMs).substr(0, 10);
  out += "</title>\n<style>" + std::string(kStyle) + "</style></head><body>\n";
  out += "<h1>Load yield</h1>\n";
  out += "<p class=\"meta\">" +
         esc(format("%llu file%s, %llu lines: %llu used, %llu left out (not records)",
                    static_cast<unsigned long long>(s.files.size()), s.files.size() == 1 ? "" : "s",
                    static_cast<unsigned long long>(s.lines.read),
                    static_cast<unsigned long long>(s.lines.used),
                    static_cast<unsigned long long>(s.lines.leftOut))) +
         "</p>\n";
  const std::string filters = filterText(s.filters);
  if (!filters.empty())
    out += "<p class=\"meta\">Filters: " + esc(filters) + " (" + std::to_string(s.lines.filtered) +
           " records outside them)</p>\n";
  if (s.totals.units > 0)
    out += "<p class=\"meta\">From " + isoSeconds(s.firstStartMs) + " to " +
           isoSeconds(s.lastEndMs) + "</p>\n";

  out += R"(<section class="look" id="look"><h2>Slots to look at</h2>)";
  if (s.drift.empty()) {
    out += "<p>none (low yield; slow or retrying over their last 50 units)</p>";
  } else {
    out += "<ul>";
    for (const DriftRow& d : s.drift)
      out += "<li><b>" + esc(slotTitle(d.host, d.slot)) + "</b>: " + esc(driftText(d)) + "</li>";
    out += "</ul>";
  }
  out += "</section>\n";

  const Row& t = s.totals;
  out += "<section id=\"totals\"><h2>Totals</h2><table>";
  // value and note are escaped here; id and name go in as they are and have to be literals from
  // this function.
  auto total = [&](const char* id, const char* name, const std::string& value,
                   const std::string& note) {
    out += std::string("<tr><th class=\"l\">") + name + "</th><td id=\"" + id + "\">" + esc(value) +
           "</td><td class=\"l\">" + esc(note) + "</td></tr>";
  };
  total("total-units", "Units", std::to_string(t.units), "");
  total("total-loaded", "Loaded", std::to_string(t.loaded), formatPercent(t.yield));
  // The share of failures is what the yield leaves: 35 loaded and 1 failed give 97.2% and 2.8%.
  // With neither there is no yield to subtract from, and 0 is shown.
  total("total-failed", "Failed", std::to_string(t.failed),
        formatPercent(t.loaded + t.failed == 0 ? 0 : 1 - t.yield));
  total("total-interrupted", "Interrupted", std::to_string(t.interrupted),
        "stopped by a person; not in the yield");
  total("total-held", "Held", std::to_string(t.held), "held back by the station; not in the yield");
  total("total-first-time", "First-time yield", formatPercent(t.firstTimeYield),
        std::to_string(t.firstTime) + " loaded with no retry");
  total("total-units-per-hour", "Units per hour", num(s.unitsPerHour),
        "over " + num(s.busyHours) + " busy hours");
  total("total-load-time", "Load time", formatSeconds(t.median),
        "median; 95th percentile " + formatSeconds(t.p95));
  total("total-retries", "Retries per 100 blocks",
        t.retriesPer100 < 0 ? "-" : format("%.2f", t.retriesPer100), "");
  out += "</table></section>\n";

  // Kept whole for the caption, which needs the full count to say how many slots were left out;
  // yieldChart gets a copy.
  const std::vector<YieldBar> slotYields = slotBars(s);
  out += "<section><h2>Charts</h2><div class=\"charts\">\n";
  out += "<figure class=\"wide\"><figcaption>Yield per slot, worst first" +
         std::string(slotYields.size() <= kMostBars ? ", the line's median dashed"
                     : slotYields.size() <= kPageSlots
                         ? " (a cell per slot)"
                         : " (a cell per slot: the " + std::to_string(kPageSlots) + " worst of " +
                               std::to_string(slotYields.size()) + ")") +
         "; 0% in red, slots to look at in orange</figcaption>" +
         yieldChart(slotYields, s.lineMedianYield, "Yield per slot") + "</figure>\n";
  // Built a second time just for its length, so that the caption agrees with the rows
  // loadTimeChart draws. With 60 timed slots it reads "the 40 slowest of 60"; with 40 or fewer
  // nothing is added.
  const std::size_t timed = slowestSlots(s).size();
  std::size_t withTimes = 0;
  for (const Row& r : s.slots) withTimes += r.median >= 0 ? 1 : 0;
  out += "<figure><figcaption>Load time per slot" +
         (timed < withTimes
              ? (", the " + std::to_string(timed) + " slowest of " + std::to_string(withTimes))
              : std::string()) +
         ": 5%, 25%, median, 75%, 95% (past the axis: its value at the end)</figcaption>" +
         loadTimeChart(s) + "</figure>\n";
  out += "<figure><figcaption>Yield and units per hour over time</figcaption>" + overTimeChart(s) +
         "</figure>\n";
  out +=
      "<figure><figcaption>Failures by reason, most first, and their running share"
      "</figcaption>" +
      paretoChart(s) + "</figure>\n";
  for (const ByTable& table : s.by) {
    std::vector<YieldBar> bars;
    for (const Row& r : table.rows)
      if (r.loaded + r.failed > 0) {
        // In these tables slot carries the value of the key, and rows without one appear as
        // "(none)". The bar's texts stay raw and are escaped when drawn.
        const std::string value = r.slot.empty() ? "(none)" : r.slot;
        bars.push_back(
            {value, table.key + " " + value, r.yield, r.loaded, r.loaded + r.failed, false});
      }
    // The key is escaped for the caption but passed raw to yieldChart, as svgOpen escapes the name
    // itself.
    out += "<figure class=\"wide\"><figcaption>Yield per " + esc(table.key) +
           ", worst first</figcaption>" + yieldChart(bars, -1, "Yield per " + table.key) +
           "</figure>\n";
  }
  out += "</div></section>\n";

  const char* head =
      "<th>units</th><th>yield</th><th>first-time</th><th>median</th><th>p95</th>"
      "<th>retries / 100 blocks</th>";
  out += R"(<section><h2>Per host</h2><div class="scroll"><table><tr><th class="l">host</th>)";
  out += head;
  out += "</tr>";
  for (const Row& r : s.hosts)
    out += "<tr><td class=\"l\">" + esc(r.host) + "</td>" + rowCells(r) + "</tr>";
  out += "</table></div></section>\n";

  // Sorts pointers and not rows: the Summary is const and copying every row would be wasted. Up to
  // 500 slots keep the Summary's own order; only a longer list is sorted and cut.
  std::vector<const Row*> tableSlots;
  for (const Row& r : s.slots) tableSlots.push_back(&r);
  out += "<section><h2>Per slot</h2>";
  if (tableSlots.size() > kPageSlots) {
    std::stable_sort(tableSlots.begin(), tableSlots.end(), [](const Row* a, const Row* b) {
      // Slots with nothing loaded or failed go last whatever their yield field holds, so that they
      // do not push real low yields out of the 500.
      const bool aCounted = a->loaded + a->failed > 0;
      const bool bCounted = b->loaded + b->failed > 0;
      if (aCounted != bCounted) return aCounted;
      return a->yield < b->yield;
    });
    // Written before the resize, because the total number of slots is read from the list that is
    // about to be cut.
    out += "<p class=\"meta\">The " + std::to_string(kPageSlots) + " of lowest yield of " +
           std::to_string(tableSlots.size()) +
           " slots, worst first; the text and the JSON hold every one.</p>";
    tableSlots.resize(kPageSlots);
  }
  out += R"(<div class="scroll"><table><tr><th class="l">host</th><th class="l">slot</th>)";
  out += head;
  out += "</tr>";
  for (const Row* r : tableSlots)
    out += "<tr><td class=\"l\">" + esc(r->host) + "</td><td class=\"l\">" + esc(r->slot) +
           "</td>" + rowCells(*r) + "</tr>";
  out += "</table></div></section>\n";

  for (const ByTable& table : s.by) {
    out += "<section><h2>Per " + esc(table.key) +
           R"(</h2><div class="scroll"><table><tr><th class="l">)" + esc(table.key) + "</th>";
    out += head;
    out += "</tr>";
    for (const Row& r : table.rows)
      out += "<tr><td class=\"l\">" + esc(r.slot.empty() ? "(none)" : r.slot) + "</td>" +
             rowCells(r) + "</tr>";
    out += "</table></div></section>\n";
  }

  out += "<section><h2>Failures</h2>";
  if (s.failures.empty()) {
    out += "<p>none</p>";
  } else {
    out +=
        "<div class=\"scroll\"><table><tr><th>#</th><th>units</th><th>share</th><th>cum.</th>"
        "<th class=\"l\">result</th><th class=\"l\">reason</th></tr>";
    for (std::size_t i = 0; i < s.failures.size(); ++i) {
      const FailureRow& f = s.failures[i];
      out +=
          format("<tr><td>%llu</td><td>%llu</td><td>%s</td><td>%s</td>",
                 static_cast<unsigned long long>(i) + 1, static_cast<unsigned long long>(f.count),
                 formatPercent(f.share).c_str(), formatPercent(f.cumulative).c_str());
      out += "<td class=\"l\">" + esc(f.result) + "</td><td class=\"l\">" + esc(f.reason) +
             "</td></tr>";
    }
    out += "</table></div>";
  }
  out += "</section>\n";

  out +=
      "<section><h2>Images</h2><div class=\"scroll\"><table><tr><th class=\"l\">SHA-256</th>"
      "<th class=\"l\">first use</th><th class=\"l\">last use</th><th>units</th></tr>";
  // The first 12 characters of the hash are enough to tell images apart by eye; the full value is
  // in the title. An empty hash stands for a record without an image and shows as "(none)".
  for (const ImageRow& i : s.images)
    out += R"(<tr><td class="l"><code title=")" + esc(i.sha256) + "\">" +
           esc(i.sha256.empty() ? "(none)" : i.sha256.substr(0, 12)) +
           "</code></td><td class=\"l\">" + isoSeconds(i.firstMs) + "</td><td class=\"l\">" +
           isoSeconds(i.lastMs) + "</td><td>" + std::to_string(i.units) + "</td></tr>";
  out += "</table></div></section>\n";
  out += "<p class=\"meta\">baseloader-report " + esc(version) +
         ". A unit is one load record; first-time: loaded with no retry; load times are of the "
         "loaded units.</p>\n";
  out += "</body></html>\n";
  return out;
}

}  // namespace yield
