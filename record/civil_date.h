// Calendar dates and days since 1970, both ways, for every time the record
// and the yield report write or read (Howard Hinnant's algorithms): no
// gmtime or timegm, so no shared state between threads and no time zone.
// Header only, so that the yield report needs no library of the loader's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace civil {

struct Date {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const Date&) const = default;
};

// Days since 1970-01-01 (negative before it) of a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr Date dateFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Date date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = static_cast<std::int64_t>(yoe) + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

enum class TimeDigits : std::uint8_t { Seconds, Milliseconds };

// ms since 1970 as UTC in ISO 8601: 2026-12-23T20:45:51.123Z, or to the
// second (2026-12-23T20:45:51Z, the milliseconds dropped).
inline std::string utcText(std::int64_t ms, TimeDigits digits) {
  const std::int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  const auto msOfDay = static_cast<long long>(ms - days * 86400000);
  const Date date = dateFromDays(days);
  const auto year = static_cast<long long>(date.year);
  char text[80];
  if (digits == TimeDigits::Milliseconds)
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", year,
                  date.month, date.day, msOfDay / 3600000, msOfDay / 60000 % 60,
                  msOfDay / 1000 % 60, msOfDay % 1000);
  else
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", year, date.month,
                  date.day, msOfDay / 3600000, msOfDay / 60000 % 60, msOfDay / 1000 % 60);
  return text;
}

}  // namespace civil
