// The three forms of the report, each from the same figures.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "yield_report/summary.h"

namespace yield {

// Plain text; no line is longer than 80 characters.
std::string renderText(const Summary& summary);
// The same, handed to `write` a piece at a time (false from it stops there);
// false when a write failed.
bool renderTextTo(const Summary& summary, const std::function<bool(std::string_view)>& write);
// One JSON document (see baseloader-report(1) for its members).
std::string renderJson(const Summary& summary, const std::string& version);
// The same, handed to `write` a piece at a time (false from it stops there);
// false when a write failed.
bool renderJsonTo(const Summary& summary, const std::string& version,
                  const std::function<bool(std::string_view)>& write);
// One self-contained HTML page: inline CSS and SVG, no script.
std::string renderHtml(const Summary& summary, const std::string& version);

// Shared by the forms.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
format(const char* fmt, ...);  // printf into a string, of any length
// Control characters (C0, DEL, C1) as \xNN, so that a record's text never
// drives the terminal it is shown on.
std::string visible(const std::string& text);
std::string formatSeconds(std::int64_t ms);  // "0.21 s", "25.9 s", "17 min 05 s"; "-" for -1
std::string formatPercent(double share);     // "97.2%"
std::string slotTitle(const std::string& host, const std::string& slot);  // "bench-1 COM3"
std::string driftText(const DriftRow& row);      // one sentence, without the slot's name
std::string filterText(const Filters& filters);  // "--host a --since ..."; empty: none
std::string bucketName(int hours);               // "per hour", "per day", ...

}  // namespace yield
