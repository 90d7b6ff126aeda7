/*
 * Reads date-time texts into an instant plus its offset and writes them back. Both date-time
 * parsers walk a Reader once from left to right, return the reason for the first field that fails,
 * and hand the collected fields to assemble, which checks the day against the calendar and turns
 * local time into UTC. The writers go the other way: they shift the instant to the wanted local
 * time and append fixed-width fields to a string. Nothing is shared between calls except constant
 * tables.
 */
#include "support/time.hpp"

#include <array>
#include <optional>

#include "support/ascii.hpp"

namespace support::time {

namespace {

using namespace std::chrono;

// The reasons a parse gives; tools put them after their own prefix.
std::string component(std::string_view name) { return "the '" + std::string(name) + "' component could not be parsed"; }
// For a value that passes its own field's limits but has no place in the result: 30 February, or
// second 60. A number outside its field's limits, such as month 13, gets component() instead.
std::string out_of_range(std::string_view name) { return std::string(name) + " was not in range"; }
constexpr std::string_view kLiteral = "a character literal was not valid";
constexpr std::string_view kTrailing = "unexpected trailing characters; the end of input was expected";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
using ascii::iequals;
using ascii::lower;

// A left-to-right reader over the text.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  // Gives NUL at the end, which a NUL byte in the text gives too, so a caller that must tell them
  // apart asks done() as well.
  char peek() const { return done() ? '\0' : s[i]; }
  bool take(char c) {
    if (done() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  // Exactly n digits.
  std::optional<int> digits(std::size_t n) {
    // The subtraction cannot wrap, because i never goes past the end. On failure i stays where it
    // was.
    if (s.size() - i < n) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!is_digit(s[i + k])) return std::nullopt;
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return v;
  }
  // Between min and max digits; returns the value and how many were read.
  std::optional<std::pair<int, std::size_t>> digits_between(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int v = 0;
    while (n < max && i + n < s.size() && is_digit(s[i + n])) v = v * 10 + (s[i + n++] - '0');
    // A digit left over after max is a failure rather than the start of the next field: with 1 to
    // 2 digits, "123" is refused, not read as 12. The count goes back with the value because "94"
    // and "0094" are different years to the caller.
    if (n < min || (i + n < s.size() && is_digit(s[i + n]))) return std::nullopt;
    i += n;
    return std::pair{v, n};
  }
  std::string_view letters() {
    std::size_t b = i;
    while (!done() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    return s.substr(b, i - b);
  }
};

// Each field is in range by itself, so 30 February can still be in here; assemble or parse_date
// refuses it.
struct DateFields {
  int year, month, day;
};

// "YYYY-MM-DD" with the fields in their ranges (whether the day exists is checked later).
std::expected<DateFields, std::string> read_date(Reader& r) {
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  auto y = r.digits(4);
  if (!y) return fail(component("year"));
  if (!r.take('-')) return fail(std::string(kLiteral));
  auto mo = r.digits(2);
  if (!mo || *mo < 1 || *mo > 12) return fail(component("month"));
  if (!r.take('-')) return fail(std::string(kLiteral));
  auto d = r.digits(2);
  if (!d || *d < 1 || *d > 31) return fail(component("day"));
  return DateFields{*y, *mo, *d};
}

// Builds the instant from local calendar fields and the offset; the day must exist.
std::expected<DateTime, std::string> assemble(int y, int mo, int d, int h, int mi, int s, std::uint32_t ns,
                                              std::int32_t offset) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::unexpected(out_of_range("day"));
  sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(s);
  // The fields are local time, so the offset is taken away: 10:00 at +7200 seconds is stored as
  // 08:00 UTC, with 7200 kept for writing it back.
  return DateTime{local - std::chrono::seconds(offset), ns, offset};
}

void append_padded(std::string& out, long long v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

void append_year(std::string& out, int y) {
  // The sign goes first and the padding is done on the magnitude: -1 gives "-0001", where padding
  // "-1" itself would give "00-1".
  if (y < 0) {
    out += '-';
    append_padded(out, -static_cast<long long>(y), 4);
  } else {
    if (y > 9999) out += '+';
    append_padded(out, y, 4);
  }
}

void append_date(std::string& out, year_month_day d) {
  append_year(out, static_cast<int>(d.year()));
  out += '-';
  append_padded(out, static_cast<unsigned>(d.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(d.day()), 2);
}

// "YYYY-MM-DDTHH:MM:SS" of the local time.
void append_local(std::string& out, sys_seconds local) {
  // floor, not a cast that rounds toward zero: one second before 1970 belongs to the day before,
  // at 23:59:59, and a cast would leave a negative time of day.
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd{days};
  hh_mm_ss tod{local - days};
  append_date(out, ymd);
  out += 'T';
  append_padded(out, tod.hours().count(), 2);
  out += ':';
  append_padded(out, tod.minutes().count(), 2);
  out += ':';
  append_padded(out, tod.seconds().count(), 2);
}

}  // namespace

DateTime DateTime::from_sys(std::chrono::system_clock::time_point t) {
  // Rounded down so that the rest is never negative: half a second before 1970 becomes second -1
  // and 500'000'000 nanoseconds.
  auto secs = floor<std::chrono::seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  return DateTime{sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>(ns), 0};
}

DateTime DateTime::now_utc() { return from_sys(system_clock::now()); }

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r{text};
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };

  auto date = read_date(r);
  if (!date) return std::unexpected(std::move(date.error()));
  auto [y, mo, d] = *date;
  if (!r.take_either('T', 't')) return fail(std::string(kLiteral));
  auto h = r.digits(2);
  if (!h || *h > 23) return fail(component("hour"));
  if (!r.take(':')) return fail(std::string(kLiteral));
  auto mi = r.digits(2);
  if (!mi || *mi > 59) return fail(component("minute"));
  if (!r.take(':')) return fail(std::string(kLiteral));
  auto s = r.digits(2);
  // 60 passes here and is refused only after the whole text has been read, so a fault further on
  // is the one reported.
  if (!s || *s > 60) return fail(component("second"));

  std::uint32_t ns = 0;
  if (r.take('.')) {
    if (!is_digit(r.peek())) return fail(component("subsecond"));
    // Digits beyond the ninth are below a nanosecond and dropped.
    std::uint32_t scale = 100'000'000;
    while (is_digit(r.peek())) {
      // ".123" adds 100'000'000, 20'000'000 and 3'000'000; nine nines give 999'999'999, the most
      // ns can reach.
      ns += static_cast<std::uint32_t>(r.peek() - '0') * scale;
      scale /= 10;
      ++r.i;
    }
  }

  std::int32_t offset = 0;
  if (!r.take_either('Z', 'z')) {
    int sign = r.take('+') ? 1 : r.take('-') ? -1 : 0;
    if (sign == 0) return fail(component("offset hour"));
    auto oh = r.digits(2);
    if (!oh || *oh > 23) return fail(component("offset hour"));
    if (!r.take(':')) return fail(std::string(kLiteral));
    auto om = r.digits(2);
    if (!om || *om > 59) return fail(component("offset minute"));
    // The sign covers hours and minutes alike: "-05:30" is -(18000 + 1800) = -19800.
    offset = sign * (*oh * 3600 + *om * 60);
  }
  if (!r.done()) return fail(std::string(kTrailing));
  // A leap second has no place on this clock.
  if (*s == 60) return fail(out_of_range("second"));
  return assemble(y, mo, d, *h, *mi, *s, ns, offset);
}

std::string format_rfc3339(const DateTime& t) {
  if (t.offset_seconds % 60 != 0) return format_rfc3339(t.utc());
  std::string out;
  append_local(out, t.seconds + std::chrono::seconds(t.offset_seconds));
  if (t.nanosecond != 0) {
    std::string frac;
    // Padded to nine places before the zeros at the end are cut: 5'000'000 becomes "005000000",
    // then "005".
    append_padded(frac, t.nanosecond % 1'000'000'000, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    out += off < 0 ? '-' : '+';
    // Made positive after the sign is written, since / and % on a negative number would give
    // negative parts: 19800 gives 05 and 30.
    if (off < 0) off = -off;
    append_padded(out, off / 3600, 2);
    out += ':';
    append_padded(out, off % 3600 / 60, 2);
  }
  return out;
}

std::string format_rfc3339_utc(const DateTime& t, int fraction_digits) {
  if (fraction_digits < 0) fraction_digits = 0;
  if (fraction_digits > 9) fraction_digits = 9;
  std::string out;
  append_local(out, t.seconds);
  if (fraction_digits > 0) {
    std::uint32_t v = t.nanosecond % 1'000'000'000;
    // Cuts rather than rounds: 123'456'789 with 6 digits is divided three times to 123'456. So
    // 999'999'999 never carries into the next second.
    for (int k = fraction_digits; k < 9; ++k) v /= 10;
    out += '.';
    append_padded(out, v, fraction_digits);
  }
  out += 'Z';
  return out;
}

std::expected<DateTime, std::string> parse_rfc2822(std::string_view text) {
  Reader r{text};
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  // Folding white space and (possibly nested) comments.
  auto skip_cfws = [&r]() -> bool {
    // Runs of blanks and comments may follow each other in any order; finding neither is success
    // too. False means only that a comment was never closed.
    for (;;) {
      char c = r.peek();
      if (!r.done() && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
        ++r.i;
      } else if (c == '(') {
        int depth = 0;
        do {
          if (r.done()) return false;
          char k = r.s[r.i++];
          // A backslash takes the next character with it, so an escaped ")" does not close the
          // comment.
          if (k == '\\' && !r.done()) ++r.i;
          else if (k == '(') ++depth;
          else if (k == ')') --depth;
        } while (depth > 0);
      } else {
        return true;
      }
    }
  };
  // Starts at Sunday because the index is compared with c_encoding(), where Sunday is 0.
  static constexpr std::array<std::string_view, 7> kDays{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};

  if (!skip_cfws()) return fail(std::string(kLiteral));
  std::optional<unsigned> weekday;
  // A text that starts with a digit has no weekday. One that has it needs the three-letter form
  // and a comma.
  if (auto name = r.letters(); !name.empty()) {
    for (unsigned k = 0; k < kDays.size(); ++k)
      if (iequals(name, kDays[k])) weekday = k;
    if (!weekday) return fail(component("weekday"));
    if (!skip_cfws() || !r.take(',')) return fail(std::string(kLiteral));
    if (!skip_cfws()) return fail(std::string(kLiteral));
  }
  auto d = r.digits_between(1, 2);
  if (!d || d->first < 1 || d->first > 31) return fail(component("day"));
  if (!skip_cfws()) return fail(std::string(kLiteral));
  int mo = 0;
  auto month_name = r.letters();
  for (unsigned k = 0; k < kMonths.size(); ++k)
    if (iequals(month_name, kMonths[k])) mo = static_cast<int>(k) + 1;
  if (mo == 0) return fail(component("month"));
  if (!skip_cfws()) return fail(std::string(kLiteral));
  auto y = r.digits_between(2, 4);
  if (!y) return fail(component("year"));
  int year = y->first;
  // "49" is 2049, "50" is 1950, "099" is 1999 and "100" is 2000. Four digits stand as written, so
  // "0094" is the year 94.
  if (y->second == 2) year += year < 50 ? 2000 : 1900;
  else if (y->second == 3) year += 1900;
  if (!skip_cfws()) return fail(std::string(kLiteral));
  auto h = r.digits(2);
  if (!h || *h > 23) return fail(component("hour"));
  if (!skip_cfws() || !r.take(':') || !skip_cfws()) return fail(std::string(kLiteral));
  auto mi = r.digits(2);
  if (!mi || *mi > 59) return fail(component("minute"));
  int sec = 0;
  if (!skip_cfws()) return fail(std::string(kLiteral));
  if (r.take(':')) {
    if (!skip_cfws()) return fail(std::string(kLiteral));
    auto s = r.digits(2);
    if (!s || *s > 60) return fail(component("second"));
    if (*s == 60) return fail(out_of_range("second"));
    sec = *s;
    if (!skip_cfws()) return fail(std::string(kLiteral));
  }

  std::int32_t offset = 0;
  if (r.peek() == '+' || r.peek() == '-') {
    int sign = r.s[r.i++] == '-' ? -1 : 1;
    auto oh = r.digits(2);
    if (!oh || *oh > 23) return fail(component("offset hour"));
    auto om = r.digits(2);
    if (!om || *om > 59) return fail(component("offset minute"));
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    auto zone = r.letters();
    struct Named {
      std::string_view name;
      int hours;
    };
    static constexpr Named kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                                       {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
    bool known = false;
    for (const auto& z : kZones)
      if (iequals(zone, z.name)) {
        offset = z.hours * 3600;
        known = true;
      }
    // Military letters (all but J) carry no reliable offset: read as UTC.
    if (!known && zone.size() == 1 && lower(zone[0]) != 'j') known = true;
    // A missing zone ends here too: letters() then gives an empty name, which matches nothing.
    if (!known) return fail(component("offset hour"));
  }
  if (!skip_cfws()) return fail(std::string(kLiteral));
  if (!r.done()) return fail(std::string(kTrailing));

  auto t = assemble(year, mo, d->first, *h, *mi, sec, 0, offset);
  if (!t) return t;
  if (weekday) {
    // The weekday is that of the local date, so the offset is put back first: Tuesday 00:30 at
    // +0200 is still Monday 22:30 in UTC.
    auto local_days = floor<days>(t->seconds + std::chrono::seconds(offset));
    if (year_month_weekday(local_days).weekday().c_encoding() != *weekday)
      return fail("the weekday does not match the date");
  }
  return t;
}

std::expected<std::chrono::year_month_day, std::string> parse_date(std::string_view text) {
  Reader r{text};
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  int sign = r.take('-') ? -1 : (r.take('+'), 1);
  auto date = read_date(r);
  if (!date) return std::unexpected(std::move(date.error()));
  auto [y, mo, d] = *date;
  if (!r.done()) return fail(std::string(kTrailing));
  year_month_day ymd{year{sign * y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return fail(out_of_range("day"));
  return ymd;
}

std::string format_date(std::chrono::year_month_day d) {
  std::string out;
  append_date(out, d);
  return out;
}

}  // namespace support::time
