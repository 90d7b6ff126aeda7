// Date-time texts: RFC 3339 time stamps, RFC 2822 / HTTP dates (Last-Modified) and
// plain "YYYY-MM-DD" days.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace support::time {

// An instant together with the UTC offset it was written in. Whole seconds and
// nanoseconds are kept apart so that every four-digit year fits (a nanosecond
// count in 64 bits only reaches the years 1678 to 2262).
struct DateTime {
  std::chrono::sys_seconds seconds{};  // the instant, whole seconds (UTC)
  std::uint32_t nanosecond = 0;        // 0 to 999'999'999
  std::int32_t offset_seconds = 0;     // local time = UTC + offset

  static DateTime from_sys(std::chrono::system_clock::time_point t);
  static DateTime now_utc();

  // The same instant written in UTC.
  DateTime utc() const { return {seconds, nanosecond, 0}; }

  // Comparisons look at the instant only: 10:00+02:00 equals 08:00Z.
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.seconds <=> b.seconds; c != 0) return c;
    return a.nanosecond <=> b.nanosecond;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) { return (a <=> b) == 0; }
};

// "2024-01-02T03:04:05Z", "2024-01-02t03:04:05.123+02:00": full date, "T", time with
// optional fraction, then "Z" or a numeric offset; nothing before or after. The error
// names the first fault met reading left to right, e.g. "a character literal was not
// valid" for "2024-05-01" (no time), "the 'hour' component could not be parsed",
// "day was not in range" for 2023-02-29.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// Writes the value back in its own offset: "2024-01-02T03:04:05.123+02:00"; "Z" for
// offset zero; the fraction only when there is one, without trailing zeros. An offset
// with seconds has no RFC 3339 form, so such a value is written in UTC.
std::string format_rfc3339(const DateTime& t);

// The instant in UTC with exactly `fraction_digits` (0 to 9) digits after the second:
// "2026-12-16T10:56:35Z" with 0, "2026-12-16T10:56:35.123456Z" with 6.
std::string format_rfc3339_utc(const DateTime& t, int fraction_digits = 0);

// "Tue, 15 Nov 1994 08:12:31 GMT", "15 Nov 1994 08:12 +0200": optional weekday (which
// must match the date), day, month name, year (two- and three-digit years as RFC 2822
// section 4.3 reads them), time with optional seconds, and a numeric zone or one of
// the obsolete names UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT or a military
// letter (taken as UTC). Names are case-insensitive.
std::expected<DateTime, std::string> parse_rfc2822(std::string_view text);

// "2024-03-07", "-0001-12-31", "+2024-03-07": optional sign, four-digit year, two-digit
// month and day, nothing else. The error is one reason: "the 'year' component could
// not be parsed" (likewise 'month', 'day'), "a character literal was not valid",
// "unexpected trailing characters; the end of input was expected", or "day was not in
// range" for a day the month does not have.
std::expected<std::chrono::year_month_day, std::string> parse_date(std::string_view text);

// "2024-03-07"; a negative year keeps its sign: "-0001-12-31".
std::string format_date(std::chrono::year_month_day d);

}  // namespace support::time
