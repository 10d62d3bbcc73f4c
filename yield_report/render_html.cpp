#include <algorithm>
#include <cmath>
#include <set>

#include "yield_report/render.h"

namespace yield {

namespace {

std::string esc(const std::string& raw) {
  const std::string text = visible(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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
// that 12-unit text stays readable on a phone and on A4 alike.
constexpr double kW = 480;
const char* const kBar = "#3a6ea5";
const char* const kAlert = "#d9730d";
const char* const kMark = "#c0392b";

std::string svgOpen(double height, const std::string& label) {
  return format(R"(<svg viewBox="0 0 %.0f %.0f" role="img" aria-label=")", kW, height) +
         esc(label) + R"(" font-size="12">)";
}

std::string text(double x, double y, const std::string& body, const char* anchor = "start",
                 const std::string& extra = {}) {
  return format(R"(<text x="%.1f" y="%.1f" text-anchor="%s")", x, y, anchor) + extra + ">" +
         esc(body) + "</text>";
}

std::string shortTime(std::int64_t ms) {
  const std::string iso = isoSeconds(ms);  // 2026-12-23T06:00:00Z
  return iso.substr(5, 5) + " " + iso.substr(11, 5);
}

std::set<std::pair<std::string, std::string>> driftSlots(const Summary& s) {
  std::set<std::pair<std::string, std::string>> out;
  for (const DriftRow& d : s.drift) out.insert({d.host, d.slot});
  return out;
}

std::string slotLabel(const Summary& s, const Row& r) {
  return s.hosts.size() > 1 ? slotTitle(r.host, r.slot) : r.slot;
}

std::string yieldChart(const Summary& s) {
  const auto alert = driftSlots(s);
  const std::size_t n = s.slots.size();
  double low = s.lineMedianYield;
  for (const Row& r : s.slots) low = std::min(low, r.yield);
  low = std::min(0.9, std::floor(low * 10) / 10);
  std::size_t longest = 1;
  for (const Row& r : s.slots) longest = std::max(longest, slotLabel(s, r).size());
  const double left = 52;
  // Labels turned when they would run into each other (about 7 units a letter).
  const bool rotate = static_cast<double>(longest) * 7 >
                      (kW - 4 - left) / static_cast<double>(std::max<std::size_t>(n, 1));
  const double top = 14;
  const double plotH = 170;
  const double labelH = rotate ? std::min(120.0, 12 + 6.0 * static_cast<double>(longest)) : 24;
  const double height = top + plotH + labelH;
  std::string out = svgOpen(height, "Yield per slot");
  auto y = [&](double v) { return top + plotH * (1 - (v - low) / (1 - low)); };
  for (int i = 0; i <= 4; ++i) {
    const double v = low + (1 - low) * i / 4;
    out += format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#ddd"/>)", left, kW - 4,
                  y(v), y(v));
    out += text(left - 4, y(v) + 4, formatPercent(v), "end");
  }
  const double step = (kW - 4 - left) / static_cast<double>(std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < n; ++i) {
    const Row& r = s.slots[i];
    const double x = left + step * static_cast<double>(i);
    const bool look = alert.contains({r.host, r.slot});
    out += format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">)",
                  x + step * 0.15, y(r.yield), step * 0.7, std::max(0.0, top + plotH - y(r.yield)),
                  look ? kAlert : kBar);
    out += "<title>" + esc(slotTitle(r.host, r.slot) + ": " + formatPercent(r.yield)) +
           "</title></rect>";
    const double cx = x + step / 2;
    if (rotate)
      out += text(cx, top + plotH + 12, slotLabel(s, r), "end",
                  format(R"x( transform="rotate(-60 %.1f %.1f)")x", cx, top + plotH + 12));
    else
      out += text(cx, top + plotH + 16, slotLabel(s, r), "middle");
  }
  if (s.lineMedianYield >= 0) {
    const double my = y(s.lineMedianYield);
    out += format(
        R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s" stroke-width="2" stroke-dasharray="6 4"/>)",
        left, kW - 4, my, my, kMark);
    out += text(kW - 6, my - 4, "line median " + formatPercent(s.lineMedianYield), "end",
                format(R"( fill="%s")", kMark));
  }
  return out + "</svg>";
}

std::string loadTimeChart(const Summary& s) {
  const auto alert = driftSlots(s);
  std::int64_t most = 1;
  for (const Row& r : s.slots) most = std::max(most, r.p95);
  const double left = 120;
  const double right = kW - 10;
  const double rowH = 20;
  const double top = 8;
  const double height = top + rowH * static_cast<double>(s.slots.size()) + 30;
  std::string out = svgOpen(height, "Load time per slot");
  auto x = [&](std::int64_t ms) {
    return left + (right - left) * static_cast<double>(ms) / static_cast<double>(most);
  };
  for (int i = 0; i <= 4; ++i) {
    const auto ms = static_cast<std::int64_t>(static_cast<double>(most) * i / 4);
    out += format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#ddd"/>)", x(ms), x(ms),
                  top, height - 22);
    out += text(x(ms), height - 8, formatSeconds(ms), i == 0 ? "start" : i == 4 ? "end" : "middle");
  }
  for (std::size_t i = 0; i < s.slots.size(); ++i) {
    const Row& r = s.slots[i];
    const double cy = top + rowH * (static_cast<double>(i) + 0.5);
    out += text(left - 6, cy + 4, slotLabel(s, r), "end");
    if (r.median < 0) continue;
    const char* color = alert.contains({r.host, r.slot}) ? kAlert : kBar;
    out += "<g><title>" +
           esc(slotTitle(r.host, r.slot) + ": 5% " + formatSeconds(r.p5) + ", 25% " +
               formatSeconds(r.p25) + ", median " + formatSeconds(r.median) + ", 75% " +
               formatSeconds(r.p75) + ", 95% " + formatSeconds(r.p95)) +
           "</title>";
    out += format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s"/>)", x(r.p5),
                  x(r.p95), cy, cy, color);
    out += format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s" opacity="0.6"/>)",
                  x(r.p25), cy - 6, std::max(1.0, x(r.p75) - x(r.p25)), 12.0, color);
    out +=
        format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#111" stroke-width="2"/>)",
               x(r.median), x(r.median), cy - 7, cy + 7);
    out += "</g>";
  }
  return out + "</svg>";
}

std::string unitsOverTimeChart(const Summary& s) {
  double most = 1;
  for (const HourRow& h : s.hourly) most = std::max(most, static_cast<double>(h.units) / h.hours);
  const double left = 44;
  const double top = 10;
  const double plotH = 160;
  const double height = top + plotH + 36;
  std::string out = svgOpen(height, "Units per hour over time");
  auto y = [&](double v) { return top + plotH * (1 - v / most); };
  for (int i = 0; i <= 4; ++i) {
    const double v = most * i / 4;
    out += format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#ddd"/>)", left, kW - 4,
                  y(v), y(v));
    out += text(left - 4, y(v) + 4, num(v), "end");
  }
  const std::size_t n = s.hourly.size();
  const double step = (kW - 4 - left) / static_cast<double>(std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < n; ++i) {
    const HourRow& h = s.hourly[i];
    const double v = static_cast<double>(h.units) / h.hours;
    out += format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">)",
                  left + step * static_cast<double>(i) + step * 0.1, y(v), step * 0.8,
                  top + plotH - y(v), kBar);
    out += "<title>" +
           esc(isoSeconds(h.startMs) + ": " + std::to_string(h.units) + " units in " +
               std::to_string(h.hours) + " h") +
           "</title></rect>";
  }
  if (n > 0) {
    out += text(left, top + plotH + 16, shortTime(s.hourly.front().startMs));
    if (n > 1)
      out += text(kW - 4, top + plotH + 16,
                  shortTime(s.hourly.back().startMs + s.hourly.back().hours * 3600000LL), "end");
    out += text((left + kW) / 2, top + plotH + 32,
                "UTC, bars of " + std::to_string(s.hourly.front().hours) + " h", "middle");
  }
  return out + "</svg>";
}

constexpr std::size_t kParetoBars = 12;

std::string paretoChart(const Summary& s) {
  const std::size_t n = std::min(s.failures.size(), kParetoBars);
  std::uint64_t most = 1;
  for (std::size_t i = 0; i < n; ++i) most = std::max(most, s.failures[i].count);
  // Whole units on the axis: four steps of a whole number.
  const std::uint64_t tick = (most + 3) / 4;
  most = tick * 4;
  const double left = 44;
  const double right = kW - 44;
  const double top = 10;
  const double plotH = 160;
  const double height = top + plotH + 24;
  std::string out = svgOpen(height, "Failures, most frequent first");
  auto y = [&](double v) { return top + plotH * (1 - v / static_cast<double>(most)); };
  auto yShare = [&](double share) { return top + plotH * (1 - share); };
  for (int i = 0; i <= 4; ++i) {
    const double v = static_cast<double>(most) * i / 4;
    out += format(R"(<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#ddd"/>)", left, right,
                  y(v), y(v));
    out += text(left - 4, y(v) + 4, format("%.0f", v), "end");
    out += text(right + 4, yShare(i / 4.0) + 4, format("%d%%", i * 25));
  }
  const double step = (right - left) / static_cast<double>(std::max<std::size_t>(n, 1));
  std::string points;
  for (std::size_t i = 0; i < n; ++i) {
    const FailureRow& f = s.failures[i];
    const double x = left + step * static_cast<double>(i);
    out += format(R"(<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">)",
                  x + step * 0.15, y(static_cast<double>(f.count)), step * 0.7,
                  top + plotH - y(static_cast<double>(f.count)), kBar);
    out += "<title>" +
           esc(std::to_string(i + 1) + ". " + f.result + (f.reason.empty() ? "" : ": " + f.reason) +
               ": " + std::to_string(f.count)) +
           "</title></rect>";
    out += text(x + step / 2, top + plotH + 16, std::to_string(i + 1), "middle");
    points += format("%.1f,%.1f ", x + step / 2, yShare(f.cumulative));
  }
  if (n > 0)
    out += R"(<polyline fill="none" stroke=")" + std::string(kMark) +
           R"(" stroke-width="2" points=")" + points + R"("/>)";
  return out + "</svg>";
}

std::string rowCells(const Row& r) {
  return format("<td>%llu</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>",
                static_cast<unsigned long long>(r.units), formatPercent(r.yield).c_str(),
                formatPercent(r.firstTimeYield).c_str(), formatSeconds(r.median).c_str(),
                formatSeconds(r.p95).c_str(),
                r.retriesPer100 < 0 ? "-" : format("%.2f", r.retriesPer100).c_str());
}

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
.look ul{margin:.2rem 0;padding-left:1.2rem}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(20rem,1fr));gap:1rem}
figure{margin:0;break-inside:avoid;page-break-inside:avoid}
figcaption{font-weight:600;margin:.3rem 0}
svg{width:100%;height:auto;display:block}
svg text{fill:#222}
@media (max-width:40rem){body{padding:0 .4rem}table{font-size:.8rem}th,td{padding:.15rem .3rem}}
@media print{@page{size:A4;margin:12mm}body{max-width:none;margin:0;padding:0;font-size:9.5pt}
 .scroll{overflow:visible}.charts{grid-template-columns:1fr 1fr}
 section,table,tr{break-inside:avoid;page-break-inside:avoid}th{background:#eee}}
)";

}  // namespace

std::string renderHtml(const Summary& s, const std::string& version) {
  std::string out;
  out.reserve(std::size_t{64} << 10);
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Load yield";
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
  auto total = [&](const char* id, const char* name, const std::string& value,
                   const std::string& note) {
    out += std::string("<tr><th class=\"l\">") + name + "</th><td id=\"" + id + "\">" + esc(value) +
           "</td><td class=\"l\">" + esc(note) + "</td></tr>";
  };
  total("total-units", "Units", std::to_string(t.units), "");
  total("total-loaded", "Loaded", std::to_string(t.loaded), formatPercent(t.yield));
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

  out += "<section><h2>Charts</h2><div class=\"charts\">\n";
  out += "<figure><figcaption>Yield per slot, the line's median marked</figcaption>" +
         yieldChart(s) + "</figure>\n";
  out += "<figure><figcaption>Load time per slot: 5%, 25%, median, 75%, 95%</figcaption>" +
         loadTimeChart(s) + "</figure>\n";
  out += "<figure><figcaption>Units per hour over time</figcaption>" + unitsOverTimeChart(s) +
         "</figure>\n";
  out += "<figure><figcaption>Failures, most frequent first, and their running share</figcaption>" +
         paretoChart(s) + "</figure>\n";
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

  out +=
      "<section><h2>Per slot</h2><div class=\"scroll\"><table><tr><th class=\"l\">host</th>"
      "<th class=\"l\">slot</th>";
  out += head;
  out += "</tr>";
  for (const Row& r : s.slots)
    out += "<tr><td class=\"l\">" + esc(r.host) + "</td><td class=\"l\">" + esc(r.slot) + "</td>" +
           rowCells(r) + "</tr>";
  out += "</table></div></section>\n";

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
