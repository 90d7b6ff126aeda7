/*
 * Turns RFC 2822 and RFC 3339 date-times into UTC instants that can be compared. Both parsers move
 * a Cursor over the text from left to right, give up at the first part that does not fit, and
 * accept only a text consumed to its end. make_date then checks the calendar date, and
 * make_instant checks the clock time and takes off the zone offset.
 */
#include "version/dates.hpp"

#include <array>

namespace version::dates {
namespace {

using namespace std::chrono;

// A read position over text it does not own. A failed eat leaves the position alone, so
// alternatives can be tried in turn; a failed digits may already have moved it, so the parsers
// return at once.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    // peek gives NUL at the end too, so done() is what keeps the position from passing the end.
    if (peek() != c || done()) return false;
    ++i_;
    return true;
  }
  // Folding white space: blanks, tabs and CRLF line folds. Returns whether any was eaten.
  bool ws() {
    std::size_t start = i_;
    while (!done()) {
      // A CRLF counts only with a blank or tab after it: the two bytes are skipped here and the
      // blank on the next round. A bare line end stops the scan.
      char c = s_[i_];
      if (c == ' ' || c == '\t') ++i_;
      else if (s_.substr(i_).starts_with("\r\n ") || s_.substr(i_).starts_with("\r\n\t")) i_ += 2;
      else break;
    }
    return i_ != start;
  }
  // Between min and max decimal digits.
  std::optional<int> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t n = 0;
    int v = 0;
    while (n < max && !done() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    if (n < min) return std::nullopt;
    if (count) *count = n;
    return v;
  }
  std::string_view letters() {
    std::size_t start = i_;
    while (!done() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
    return s_.substr(start, i_ - start);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Meant for letters only, which letters() and the name tables supply: setting bit 0x20 folds their
// case but would also match some unlike punctuation.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// Sunday comes first so that an index equals weekday::c_encoding(), which parse_rfc2822 compares
// it with.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<sys_days> make_date(int y, int m, int d) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

std::optional<Instant> make_instant(sys_days date, int h, int mi, int s, std::uint32_t nanos, int offset_min) {
  // A leap second, written as 60, is refused too.
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  auto local = date + hours{h} + minutes{mi} + seconds{s};
  // The offset is what local time is ahead of UTC, so it is subtracted: 01:00 at +120 minutes
  // becomes 23:00 of the day before.
  return Instant{sys_seconds{local - minutes{offset_min}}, nanos};
}

// Offset in minutes of an obsolete zone name; military letters count as UTC.
std::optional<int> obsolete_zone(std::string_view z) {
  struct Named { std::string_view name; int hours; };
  static constexpr Named names[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                    {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& n : names)
    if (iequals(z, n.name)) return n.hours * 60;
  // J is the one letter that names no zone. An empty name, from text with no letters here, falls
  // through to none.
  if (z.size() == 1 && (z[0] | 0x20) != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<Instant> parse_rfc2822(std::string_view text) {
  Cursor c(text);
  c.ws();
  std::optional<int> weekday;
  // The weekday is optional, but once a letter is seen it must be a known name followed by a
  // comma.
  if ((c.peek() | 0x20) >= 'a' && (c.peek() | 0x20) <= 'z') {
    auto name = c.letters();
    for (std::size_t i = 0; i < kDays.size(); ++i)
      if (iequals(name, kDays[i])) weekday = static_cast<int>(i);
    if (!weekday) return std::nullopt;
    c.ws();
    if (!c.eat(',')) return std::nullopt;
  }
  c.ws();
  auto d = c.digits(1, 2);
  if (!d || !c.ws()) return std::nullopt;
  auto month_name = c.letters();
  int m = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (iequals(month_name, kMonths[i])) m = static_cast<int>(i) + 1;
  if (m == 0 || !c.ws()) return std::nullopt;
  std::size_t year_digits = 0;
  auto y = c.digits(2, 4, &year_digits);
  if (!y) return std::nullopt;
  // 49 becomes 2049, 50 becomes 1950 and the three-digit 124 becomes 2024; four digits stand as
  // written.
  if (year_digits == 2) *y += *y < 50 ? 2000 : 1900;
  else if (year_digits == 3) *y += 1900;
  if (!c.ws()) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi) return std::nullopt;
  int s = 0;
  // Seconds may be left out and then count as 0.
  if (c.eat(':')) {
    auto sec = c.digits(2, 2);
    if (!sec) return std::nullopt;
    s = *sec;
  }
  if (!c.ws()) return std::nullopt;
  int offset = 0;
  if (c.peek() == '+' || c.peek() == '-') {
    bool neg = c.peek() == '-';
    c.eat(c.peek());
    auto hhmm = c.digits(4, 4);
    if (!hhmm || *hhmm / 100 > 23 || *hhmm % 100 > 59) return std::nullopt;
    // -0530 gives 5 * 60 + 30 = 330, negated to -330.
    offset = (*hhmm / 100) * 60 + *hhmm % 100;
    if (neg) offset = -offset;
  } else {
    auto zone = obsolete_zone(c.letters());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  c.ws();
  if (!c.done()) return std::nullopt;
  auto date = make_date(*y, m, *d);
  if (!date) return std::nullopt;
  // A weekday that contradicts the date makes the whole text invalid: 1 January 1970 was a
  // Thursday, so "Fri" with it is refused.
  if (weekday && static_cast<unsigned>(*weekday) != std::chrono::weekday{*date}.c_encoding()) return std::nullopt;
  return make_instant(*date, *h, *mi, s, 0, offset);
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  auto y = c.digits(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto m = c.digits(2, 2);
  if (!m || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d || !(c.eat('T') || c.eat('t'))) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto s = c.digits(2, 2);
  if (!s) return std::nullopt;
  std::uint32_t nanos = 0;
  if (c.eat('.')) {
    std::size_t n = 0;
    std::uint32_t scale = 100'000'000;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      // .25 adds 200,000,000 and then 50,000,000. Digits after the ninth are read but dropped,
      // without rounding.
      if (n < 9) nanos += static_cast<std::uint32_t>(c.peek() - '0') * scale, scale /= 10;
      c.eat(c.peek());
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  int offset = 0;
  // Z leaves the offset at 0; a text with no zone at all is refused below.
  if (c.eat('Z') || c.eat('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    bool neg = c.peek() == '-';
    c.eat(c.peek());
    auto oh = c.digits(2, 2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = *oh * 60 + *om;
    if (neg) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (!c.done() || *m < 1 || *m > 12) return std::nullopt;
  auto date = make_date(*y, *m, *d);
  if (!date) return std::nullopt;
  return make_instant(*date, *h, *mi, *s, nanos, offset);
}

}  // namespace version::dates
