#include "support/time.hpp"

#include <gtest/gtest.h>

namespace {

namespace t = support::time;
using namespace std::chrono;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

TEST(Rfc3339, ParsesAndWritesBackInTheGivenOffset) {
  struct Case {
    const char* text;
    sys_seconds utc;
    std::uint32_t ns;
    std::int32_t offset;
    const char* written;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", at(2024, 1, 2, 3, 4, 5), 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02t03:04:05z", at(2024, 1, 2, 3, 4, 5), 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.123+02:00", at(2024, 1, 2, 1, 4, 5), 123'000'000, 7200,
       "2024-01-02T03:04:05.123+02:00"},
      {"2024-01-02T00:30:00-05:30", at(2024, 1, 2, 6, 0, 0), 0, -19800, "2024-01-02T00:30:00-05:30"},
      {"2024-01-02T03:04:05.000000000+00:00", at(2024, 1, 2, 3, 4, 5), 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.1234567891Z", at(2024, 1, 2, 3, 4, 5), 123'456'789, 0,
       "2024-01-02T03:04:05.123456789Z"},
      {"2024-12-31T23:30:00-01:00", at(2025, 1, 1, 0, 30, 0), 0, -3600, "2024-12-31T23:30:00-01:00"},
      {"2024-02-29T12:00:00Z", at(2024, 2, 29, 12, 0, 0), 0, 0, "2024-02-29T12:00:00Z"},
      {"0001-01-01T00:00:00Z", at(1, 1, 1, 0, 0, 0), 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", at(9999, 12, 31, 23, 59, 59), 999'999'999, 0,
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto v = t::parse_rfc3339(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->seconds, c.utc) << c.text;
    EXPECT_EQ(v->nanosecond, c.ns) << c.text;
    EXPECT_EQ(v->offset_seconds, c.offset) << c.text;
    EXPECT_EQ(t::format_rfc3339(*v), c.written) << c.text;
  }
}

TEST(Rfc3339, RefusesWithTheFirstFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "the 'year' component could not be parsed"},
      {" 2024-01-02T03:04:05Z", "the 'year' component could not be parsed"},
      {"24-01-02T03:04:05Z", "the 'year' component could not be parsed"},
      {"2024-05-01", "a character literal was not valid"},
      {"2024/01/02T03:04:05Z", "a character literal was not valid"},
      {"2024-13-02T03:04:05Z", "the 'month' component could not be parsed"},
      {"2024-01-32T03:04:05Z", "the 'day' component could not be parsed"},
      {"2024-01-02 03:04:05Z", "a character literal was not valid"},
      {"2024-01-02T24:00:00Z", "the 'hour' component could not be parsed"},
      {"2024-01-02T03:60:00Z", "the 'minute' component could not be parsed"},
      {"2024-01-02T03:04:61Z", "the 'second' component could not be parsed"},
      {"2024-01-02T03:04:05.Z", "the 'subsecond' component could not be parsed"},
      {"2024-01-02T03:04:05", "the 'offset hour' component could not be parsed"},
      {"2024-01-02T03:04:05+0200", "a character literal was not valid"},
      {"2024-01-02T03:04:05+24:00", "the 'offset hour' component could not be parsed"},
      {"2024-01-02T03:04:05+02:60", "the 'offset minute' component could not be parsed"},
      {"2024-01-02T03:04:05Z ", "unexpected trailing characters; the end of input was expected"},
      {"2023-02-29T03:04:05Z", "day was not in range"},
      {"2024-04-31T03:04:05Z", "day was not in range"},
      {"2016-12-31T23:59:60Z", "second was not in range"},
  };
  for (auto [text, why] : cases) {
    auto v = t::parse_rfc3339(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), why) << text;
  }
}

TEST(Rfc3339, ComparesInstantsAcrossOffsets) {
  auto a = t::parse_rfc3339("2024-01-02T10:00:00+02:00");
  auto b = t::parse_rfc3339("2024-01-02T08:00:00Z");
  auto c = t::parse_rfc3339("2024-01-02T08:00:00.000000001Z");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_GT(*c, *a);
}

TEST(Rfc3339, FormatsUtcWithAFixedFraction) {
  auto v = t::parse_rfc3339("2026-12-16T12:56:35.1234567+02:00");
  ASSERT_TRUE(v);
  EXPECT_EQ(t::format_rfc3339_utc(*v), "2026-12-16T10:56:35Z");
  EXPECT_EQ(t::format_rfc3339_utc(*v, 6), "2026-12-16T10:56:35.123456Z");
  EXPECT_EQ(t::format_rfc3339_utc(*v, 9), "2026-12-16T10:56:35.123456700Z");

  auto from_clock = t::DateTime::from_sys(sys_days(year{2026} / 6 / 25) + 9h + 19min + 37s + 5ms);
  EXPECT_EQ(t::format_rfc3339_utc(from_clock), "2026-06-25T09:19:37Z");
  EXPECT_EQ(t::format_rfc3339(from_clock), "2026-06-25T09:19:37.005Z");

  // An offset with seconds has no RFC 3339 form: the instant is written in UTC.
  t::DateTime odd{at(2024, 1, 1, 0, 0, 0), 0, 3601};
  EXPECT_EQ(t::format_rfc3339(odd), "2024-01-01T00:00:00Z");
}

TEST(Rfc2822, ParsesHttpDatesAndNumericZones) {
  struct Case {
    const char* text;
    sys_seconds utc;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", at(1994, 11, 15, 8, 12, 31), 0},
      {"Tue, 15 Nov 1994 08:12:31 +0000", at(1994, 11, 15, 8, 12, 31), 0},
      {"tue, 15 nov 1994 08:12:31 gmt", at(1994, 11, 15, 8, 12, 31), 0},
      {"Thu, 25 Jun 2026 11:19:37 +0200", at(2026, 6, 25, 9, 19, 37), 7200},
      {"25 Jun 2026 04:19 -0500", at(2026, 6, 25, 9, 19, 0), -18000},
      {"Thu, 25 Jun 2026 02:19:37 PDT", at(2026, 6, 25, 9, 19, 37), -25200},
      {"Thu, 25 Jun 2026 09:19:37 UT", at(2026, 6, 25, 9, 19, 37), 0},
      {"Thu, 25 Jun 2026 09:19:37 Z", at(2026, 6, 25, 9, 19, 37), 0},
      {"Fri, 1 Jan 99 00:00:00 GMT", at(1999, 1, 1, 0, 0, 0), 0},
      {"Fri, 1 Jan 49 00:00:00 GMT", at(2049, 1, 1, 0, 0, 0), 0},
      {"  Thu ,  25 Jun 2026 09:19:37 +0000 (UTC) ", at(2026, 6, 25, 9, 19, 37), 0},
  };
  for (const auto& c : cases) {
    auto v = t::parse_rfc2822(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->seconds, c.utc) << c.text;
    EXPECT_EQ(v->offset_seconds, c.offset) << c.text;
    EXPECT_EQ(v->nanosecond, 0u);
  }
}

TEST(Rfc2822, Refuses) {
  const char* cases[] = {
      "",
      "2026-06-25T09:19:37Z",
      "Thu, 25 Jun 2026 09:19:37",          // no zone
      "Thu, 25 Jun 2026 09:19:37 XYZ",      // unknown zone
      "Thu, 25 Jun 2026 09:19:37 J",        // J is no zone
      "Thu, 25 Jun 2026 09:19:37 +02",      // short numeric zone
      "Thu, 25 Juu 2026 09:19:37 GMT",      // month
      "Thu, 31 Jun 2026 09:19:37 GMT",      // no such day
      "Wed, 25 Jun 2026 09:19:37 GMT",      // weekday does not match
      "Thu 25 Jun 2026 09:19:37 GMT",       // comma after the weekday
      "Thu, 25 Jun 2026 24:00:00 GMT",      // hour
      "Thu, 25 Jun 2026 09:19:37 GMT junk",
      "Thu, 25 Jun 20260 09:19:37 GMT",
      "Thu, 25 Jun 2026 09:19:37 GMT (open",
  };
  for (const char* text : cases) {
    auto v = t::parse_rfc2822(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(Rfc2822, ComparesWithRfc3339Instants) {
  auto built = t::parse_rfc3339("2026-06-25T09:19:37Z");
  ASSERT_TRUE(built);
  auto same = t::parse_rfc2822("Thu, 25 Jun 2026 11:19:37 +0200");
  auto later = t::parse_rfc2822("Thu, 25 Jun 2026 09:19:38 GMT");
  auto earlier_reads_later = t::parse_rfc2822("Thu, 25 Jun 2026 10:19:37 +0200");
  ASSERT_TRUE(same && later && earlier_reads_later);
  EXPECT_EQ(*built, *same);
  EXPECT_LT(*built, *later);
  EXPECT_GT(*built, *earlier_reads_later);
}

TEST(PlainDate, ParsesAndWritesBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-07", "2024-03-07"},  {"+2024-03-07", "2024-03-07"}, {"-0001-12-31", "-0001-12-31"},
      {"2024-02-29", "2024-02-29"},  {"2000-02-29", "2000-02-29"},  {"0000-01-01", "0000-01-01"},
      {"9999-12-31", "9999-12-31"},  {"-9999-01-01", "-9999-01-01"},
  };
  for (auto [text, written] : cases) {
    auto d = t::parse_date(text);
    ASSERT_TRUE(d) << text << ": " << d.error();
    EXPECT_EQ(t::format_date(*d), written) << text;
  }
  auto d = t::parse_date("-0001-12-31");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->year(), year{-1});
}

TEST(PlainDate, RefusesWithOneReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "the 'year' component could not be parsed"},
      {" 2024-03-07", "the 'year' component could not be parsed"},
      {"24-03-07", "the 'year' component could not be parsed"},
      {"+-2024-03-07", "the 'year' component could not be parsed"},
      {"2024", "a character literal was not valid"},
      {"2024-03", "a character literal was not valid"},
      {"20245-03-07", "a character literal was not valid"},
      {"2024/03/07", "a character literal was not valid"},
      {"2024-00-07", "the 'month' component could not be parsed"},
      {"2024-13-07", "the 'month' component could not be parsed"},
      {"2024-3-07", "the 'month' component could not be parsed"},
      {"2024-03-00", "the 'day' component could not be parsed"},
      {"2024-03-32", "the 'day' component could not be parsed"},
      {"2024-03-7", "the 'day' component could not be parsed"},
      {"2024-03-07T00:00:00Z", "unexpected trailing characters; the end of input was expected"},
      {"2024-03-07 ", "unexpected trailing characters; the end of input was expected"},
      {"2023-02-29", "day was not in range"},
      {"1900-02-29", "day was not in range"},
      {"2024-04-31", "day was not in range"},
  };
  for (auto [text, why] : cases) {
    auto d = t::parse_date(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), why) << text;
  }
}

}  // namespace
