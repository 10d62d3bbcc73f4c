/*
 * Lays a Summary out as a plain-text report with lines of at most 80 bytes, and supplies
 * formatting helpers that the JSON output shares in part. writeText goes through the sections in a
 * fixed order and sends each line of text through visible, then fit, into a TextOut. That buffer
 * passes its text to the caller's write function whenever it reaches 64 KiB. renderTextTo must end
 * with finish, which hands on the remainder and tells whether the writes succeeded; renderText
 * gathers everything in one string.
 */
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string_view>

#include "yield_report/render.h"

namespace yield {

// Runs vsnprintf twice, first to measure and then to write. An empty result or an encoding error
// (a negative n) gives an empty string.
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf uses up args, so the second needs a copy taken beforehand.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    // n leaves out the terminating NUL that vsnprintf writes, so there is room for one more byte
    // until the final resize drops it.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return text;
}

// Replaces control characters by their bytes in hex, so text from a record can't move the cursor
// or break a line: ESC becomes \x1B and a line feed \x0A. Other UTF-8 text passes unchanged.
std::string visible(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls, DEL, and the C1 controls (U+0080..U+009F: 0xC2 0x80..0x9F
    // in UTF-8, 0x9B among them, a terminal's CSI).
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += text[i];
      continue;
    }
    // A C1 control takes two bytes and both are shown, so U+009B becomes \xC2\x9B. The loop's own
    // ++i covers one of them, hence bytes - 1 below.
    const int bytes = c1 ? 2 : 1;
    for (int b = 0; b < bytes; ++b) {
      static const char* const kHex = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(text[i + static_cast<std::size_t>(b)]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
    i += static_cast<std::size_t>(bytes - 1);
  }
  return out;
}

namespace {

constexpr std::size_t kWidth = 80;

// Cut to at most n bytes, a cut marked with "~", never inside a UTF-8
// character.
std::string fit(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  // One byte is kept free for the "~", so n must be at least 1. If the cut falls on a continuation
  // byte (binary 10xxxxxx), the loop moves it back to the character's first byte, and the result
  // is then shorter than n.
  std::size_t cut = n - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "~";
}

std::string retriesText(double per100) { return per100 < 0 ? "-" : format("%.2f", per100); }

// The text as it is made, handed on a piece at a time, so that the rows of
// many slots are never all in memory at once.
class TextOut {
 public:
  // Only a reference to the function is kept, so it must outlive this object.
  explicit TextOut(const std::function<bool(std::string_view)>& write) : write_(write) {}
  TextOut& operator+=(const std::string& text) {
    text_ += text;
    spill(kPiece);
    return *this;
  }
  TextOut& operator+=(char c) {
    text_ += c;
    spill(kPiece);
    return *this;
  }
  // False when a write failed; nothing is written after that.
  bool finish() {
    // A threshold of 1 sends whatever is left but makes no call for an empty buffer.
    spill(1);
    return ok_;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{64} << 10;
  // The buffer is emptied even after a failure, so the rest of the report is dropped as it is made
  // and does not pile up. The view given to write_ is valid only during the call, because text_ is
  // cleared right after it.
  void spill(std::size_t atLeast) {
    if (text_.size() < atLeast) return;
    if (ok_) ok_ = write_(text_);
    text_.clear();
  }
  const std::function<bool(std::string_view)>& write_;
  std::string text_;
  bool ok_ = true;
};

void line(TextOut& out, const std::string& text) {
  // Escaping comes first because it lengthens the text, one byte becoming four; cut before that, a
  // line could still end up wider than kWidth.
  out += fit(visible(text), kWidth);
  out += '\n';
}

// The widths here and the spaces between them add up to 48, the length of the figures heading in
// writeText, and a 29-wide name column in front makes 77. A changed width has to be changed in
// both places, within the 80 that line allows. The temporary strings behind c_str() live until
// format has returned.
std::string rowFigures(const Row& r) {
  return format("%7llu %6s %8s %7s %7s %8s", static_cast<unsigned long long>(r.units),
                formatPercent(r.yield).c_str(), formatPercent(r.firstTimeYield).c_str(),
                formatSeconds(r.median).c_str(), formatSeconds(r.p95).c_str(),
                retriesText(r.retriesPer100).c_str());
}

}  // namespace

std::string formatSeconds(std::int64_t ms) {
  if (ms < 0) return "-";
  if (ms < 10000) return format("%.2f s", static_cast<double>(ms) / 1000.0);
  if (ms < 600000) return format("%.1f s", static_cast<double>(ms) / 1000.0);
  // Rounded to whole seconds before the split, so the seconds part can't show 60: 659,700 ms gives
  // 660 s and "11 min 00 s".
  const std::int64_t s = (ms + 500) / 1000;
  return format("%lld min %02lld s", static_cast<long long>(s / 60),
                static_cast<long long>(s % 60));
}

// Takes a share, not a percentage: 0.975 becomes "97.5%".
std::string formatPercent(double share) { return format("%.1f%%", 100.0 * share); }

std::string slotTitle(const std::string& host, const std::string& slot) {
  return host + " " + slot;
}

// Says in one sentence why a slot is listed; the JSON output uses it as "reason". What figure and
// lineFigure hold depends on the rule: shares for Yield, milliseconds for LoadTime, retries per
// 100 blocks otherwise.
std::string driftText(const DriftRow& row) {
  const DriftRow& d = row;
  const auto units = static_cast<unsigned long long>(d.units);
  if (d.rule == DriftRow::Rule::Yield) {
    // A negative lineFigure marks that there is nothing to compare with, so it must not reach
    // formatPercent.
    const std::string rest = d.lineFigure < 0
                                 ? std::string("no other slot to compare")
                                 : "the rest of the line " + formatPercent(d.lineFigure);
    if (d.loaded == 0)
      return format("yield 0%%: none of %llu units loaded; %s", units, rest.c_str());
    return format("yield %s, %llu of %llu units loaded; %s", formatPercent(d.figure).c_str(),
                  static_cast<unsigned long long>(d.loaded), units, rest.c_str());
  }
  // A figure of 30000 against 12000 reads "30.0 s, 2.5 x the line's 12.0 s". The casts drop
  // fractions of a millisecond, while the ratio uses the full values.
  if (d.rule == DriftRow::Rule::LoadTime)
    return format("median load time %s, %.1f x the line's %s (last %llu units)",
                  formatSeconds(static_cast<std::int64_t>(d.figure)).c_str(),
                  d.figure / d.lineFigure,
                  formatSeconds(static_cast<std::int64_t>(d.lineFigure)).c_str(),
                  static_cast<unsigned long long>(d.units));
  // A median of 0 allows no ratio, so this case must come before the division below.
  if (d.lineFigure <= 0)
    return format("%.2f retries per 100 blocks, the line's median is 0 (last %llu units)", d.figure,
                  static_cast<unsigned long long>(d.units));
  return format("%.2f retries per 100 blocks, %.1f x the line's %.2f (last %llu units)", d.figure,
                d.figure / d.lineFigure, d.lineFigure, static_cast<unsigned long long>(d.units));
}

std::string bucketName(int hours) {
  switch (hours) {
    case 1:
      return "per hour";
    case 24:
      return "per day";
    case 168:
      return "per week";
    case 720:
      return "per 30 days";
    default:
      break;
  }
  // 8760 is 365 days of 24 hours, so 17520 gives "per 2 years", while 48 has no name of its own
  // and gives "per 48 hours".
  return hours % 8760 == 0 ? format("per %d year%s", hours / 8760, hours == 8760 ? "" : "s")
                           : format("per %d hours", hours);
}

// Writes the filters as command-line options, repeating the option for each value: hosts a and b
// give "--host a --host b". The grouping in f.by is not part of it, and with no filter set the
// result is empty, which writeText uses to leave the line out.
std::string filterText(const Filters& f) {
  std::string out;
  auto add = [&](const char* option, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += option;
    out += ' ';
    out += value;
  };
  if (f.hasSince) add("--since", isoSeconds(f.sinceMs));
  if (f.hasUntil) add("--until", isoSeconds(f.untilMs));
  for (const auto& h : f.hosts) add("--host", h);
  for (const auto& p : f.ports) add("--port", p);
  for (const auto& p : f.slots) add("--slot", p);
  for (const auto& i : f.images) add("--image", i);
  for (const auto& [k, v] : f.tags) add("--tag", std::string(k).append("=").append(v));
  return out;
}

namespace {

void writeText(const Summary& s, TextOut& out) {
  const LineCounts& n = s.lines;
  // Arguments passed through "..." are not converted to match the format, so each count is cast to
  // the type that %llu expects.
  line(out, format("Load records: %llu file%s, %llu lines: %llu used, %llu left out (not records)",
                   static_cast<unsigned long long>(s.files.size()), s.files.size() == 1 ? "" : "s",
                   static_cast<unsigned long long>(n.read), static_cast<unsigned long long>(n.used),
                   static_cast<unsigned long long>(n.leftOut)));
  const std::string filters = filterText(s.filters);
  if (!filters.empty())
    line(out, format("Filters: %s (%llu records outside them)", filters.c_str(),
                     static_cast<unsigned long long>(n.filtered)));
  if (s.totals.units > 0)
    line(out, "From " + isoSeconds(s.firstStartMs) + " to " + isoSeconds(s.lastEndMs));
  out += '\n';

  const Row& t = s.totals;
  line(out, "Totals");
  line(out, format("  units                 %8llu", static_cast<unsigned long long>(t.units)));
  line(out, format("  loaded                %8llu  %6s", static_cast<unsigned long long>(t.loaded),
                   formatPercent(t.yield).c_str()));
  // The failed share is what the yield leaves over, so a yield of 0.975 shows 2.5%. With nothing
  // loaded or failed there is no such share and 0.0% is shown.
  line(out, format("  failed                %8llu  %6s", static_cast<unsigned long long>(t.failed),
                   formatPercent(t.loaded + t.failed == 0 ? 0 : 1 - t.yield).c_str()));
  line(out, format("  interrupted           %8llu  (stopped by a person; not in the yield)",
                   static_cast<unsigned long long>(t.interrupted)));
  line(out, format("  held                  %8llu  (held back by the station; not in the yield)",
                   static_cast<unsigned long long>(t.held)));
  line(out, format("  first-time yield      %8llu  %6s  (loaded with no retry)",
                   static_cast<unsigned long long>(t.firstTime),
                   formatPercent(t.firstTimeYield).c_str()));
  line(out, format("  units per hour        %8.1f  (over %.1f busy hours)", s.unitsPerHour,
                   s.busyHours));
  line(out, format("  load time             median %s, 95th percentile %s",
                   formatSeconds(t.median).c_str(), formatSeconds(t.p95).c_str()));
  line(out, format("  retries per 100 blocks %7s", retriesText(t.retriesPer100).c_str()));
  out += '\n';

  const char* figures = "  units  yield 1st-time  median     p95 retr/100";
  line(out, "Per host");
  line(out, format("%-29s%s", "host", figures));
  // Names are cut one byte short of their column so that a space remains before the figures. In
  // the slot table, the host may fill its 16 because the format itself adds a space.
  for (const Row& r : s.hosts)
    line(out, format("%-29s%s", fit(r.host, 28).c_str(), rowFigures(r).c_str()));
  out += '\n';
  line(out, "Per slot (the port where the record names no slot)");
  line(out, format("%-16s %-12s%s", "host", "slot", figures));
  for (const Row& r : s.slots)
    line(out, format("%-16s %-12s%s", fit(r.host, 16).c_str(), fit(r.slot, 11).c_str(),
                     rowFigures(r).c_str()));
  out += '\n';

  for (const ByTable& table : s.by) {
    line(out, "Per " + table.key + (table.key == "product" ? "" : " (tag)"));
    line(out, format("%-29s%s", "value", figures));
    // As in the JSON output, slot holds the grouped value here, and an empty one is shown as
    // "(none)".
    for (const Row& r : table.rows)
      line(out, format("%-29s%s", fit(r.slot.empty() ? "(none)" : r.slot, 28).c_str(),
                       rowFigures(r).c_str()));
    out += '\n';
  }

  if (!s.hourly.empty()) {
    // The heading takes the bucket length from the first row, so it is right only if all rows
    // share that length.
    const int hours = s.hourly.front().hours;
    line(out, "Over time (UTC, " + bucketName(hours) + ")");
    line(out,
         format("%-21s %7s %7s %6s", hours >= 24 ? "from" : "hour", "units", "failed", "yield"));
    // A bucket with a negative yield has none to show and gets "-".
    for (const HourRow& h : s.hourly)
      line(out, format("%-21s %7llu %7llu %6s", isoSeconds(h.startMs).c_str(),
                       static_cast<unsigned long long>(h.units),
                       static_cast<unsigned long long>(h.failed),
                       h.yield < 0 ? "-" : formatPercent(h.yield).c_str()));
    out += '\n';
  }

  line(out, "Failures, most frequent first");
  if (s.failures.empty()) {
    line(out, "  none");
  } else {
    line(out, "  count  share   cum.  result: reason");
    for (const FailureRow& f : s.failures)
      line(out, format("%7llu %6s %6s  %s", static_cast<unsigned long long>(f.count),
                       formatPercent(f.share).c_str(), formatPercent(f.cumulative).c_str(),
                       (f.reason.empty() ? f.result : f.result + ": " + f.reason).c_str()));
  }
  out += '\n';

  line(out, "Images");
  line(out, format("%-14s %-21s %-21s %7s", "sha256", "first use", "last use", "units"));
  // Only the first 12 characters of the hash are shown, so two images could look alike here; the
  // JSON output has the hash in full.
  for (const ImageRow& i : s.images)
    line(out, format("%-14s %-21s %-21s %7llu",
                     i.sha256.empty() ? "(none)" : i.sha256.substr(0, 12).c_str(),
                     isoSeconds(i.firstMs).c_str(), isoSeconds(i.lastMs).c_str(),
                     static_cast<unsigned long long>(i.units)));
  out += '\n';

  line(out, "Slots to look at (low yield; slow or retrying over their last 50 units)");
  if (s.drift.empty()) line(out, "  none");
  for (const DriftRow& d : s.drift) {
    // Two spaces, at most 76 bytes of title and the colon make 79, so line does not cut the colon
    // off.
    line(out, "  " + fit(slotTitle(d.host, d.slot), 76) + ":");
    line(out, "    " + driftText(d));
  }
}

}  // namespace

// Returns false if a write failed. The report is still worked through to its end in that case, but
// write is not called again.
bool renderTextTo(const Summary& s, const std::function<bool(std::string_view)>& write) {
  TextOut out(write);
  writeText(s, out);
  return out.finish();
}

std::string renderText(const Summary& s) {
  std::string out;
  renderTextTo(s, [&](std::string_view text) {
    out += text;
    return true;
  });
  return out;
}

}  // namespace yield
