// The one civil-date code that the record's times and the yield report's
// both stand on: days since 1970 and calendar dates, both ways.
#include "record/civil_date.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CivilDate, KnownDaysBothWays) {
  const struct {
    const char* text;
    civil::Date date;
    std::int64_t days;
  } cases[] = {
      {"0001-01-01", {1, 1, 1}, -719162},      {"1900-02-28", {1900, 2, 28}, -25509},
      {"1900-03-01", {1900, 3, 1}, -25508},    {"1969-12-31", {1969, 12, 31}, -1},
      {"1970-01-01", {1970, 1, 1}, 0},         {"1970-01-31", {1970, 1, 31}, 30},
      {"1970-02-28", {1970, 2, 28}, 58},       {"1970-03-01", {1970, 3, 1}, 59},
      {"1972-02-29", {1972, 2, 29}, 789},      {"1972-03-01", {1972, 3, 1}, 790},
      {"2000-02-29", {2000, 2, 29}, 11016},    {"2000-03-01", {2000, 3, 1}, 11017},
      {"2000-12-31", {2000, 12, 31}, 11322},   {"2001-01-01", {2001, 1, 1}, 11323},
      {"2024-04-30", {2024, 4, 30}, 19843},    {"2024-06-30", {2024, 6, 30}, 19904},
      {"2024-09-30", {2024, 9, 30}, 19996},    {"2024-11-30", {2024, 11, 30}, 20057},
      {"2024-12-31", {2024, 12, 31}, 20088},   {"2026-12-23", {2026, 12, 23}, 20810},
      {"2038-01-19", {2038, 1, 19}, 24855},    {"2100-02-28", {2100, 2, 28}, 47540},
      {"2100-03-01", {2100, 3, 1}, 47541},     {"2400-02-29", {2400, 2, 29}, 157113},
      {"9999-12-31", {9999, 12, 31}, 2932896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(civil::daysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(civil::dateFromDays(c.days), c.date);
    // The day's first and last millisecond, as the record and the report write them.
    const std::int64_t ms = c.days * 86400000;
    EXPECT_EQ(civil::utcText(ms, civil::TimeDigits::Milliseconds),
              std::string(c.text) + "T00:00:00.000Z");
    EXPECT_EQ(civil::utcText(ms + 86399999, civil::TimeDigits::Milliseconds),
              std::string(c.text) + "T23:59:59.999Z");
    EXPECT_EQ(civil::utcText(ms + 86399999, civil::TimeDigits::Seconds),
              std::string(c.text) + "T23:59:59Z");
  }
}

// Day after day over a thousand years, against the calendar's own rules:
// every month end and every leap day in them.
TEST(CivilDate, EachDayFollowsTheOneBefore) {
  auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  auto length = [&](std::int64_t y, unsigned m) -> unsigned {
    if (m == 2) return leap(y) ? 29 : 28;
    return m == 4 || m == 6 || m == 9 || m == 11 ? 30 : 31;
  };
  civil::Date expected{1600, 1, 1};
  const std::int64_t first = civil::daysFromCivil(1600, 1, 1);
  for (std::int64_t days = first; expected.year < 2600; ++days) {
    const civil::Date date = civil::dateFromDays(days);
    ASSERT_EQ(date, expected) << days;
    ASSERT_EQ(civil::daysFromCivil(date.year, date.month, date.day), days);
    if (++expected.day > length(expected.year, expected.month)) {
      expected.day = 1;
      if (++expected.month > 12) {
        expected.month = 1;
        ++expected.year;
      }
    }
  }
}

}  // namespace
