/*
 * Turns the text of keys.json into a KeyInfo and back, converts its timestamps to and from
 * instants, and looks up logins by host. KeyInfo::parse drives one Reader through nested decoders
 * that consume the text in order and stop at the first error. A login is the exception: its
 * members are first buffered as Nodes, because its "type" may come after the fields it governs,
 * and decoded once the object is closed. Errors travel up as finished texts, so whoever knows the
 * position must add it. KeyInfo::render writes the object form that parse accepts.
 */
#include "pallo-client/src/keys.hpp"

#include <nlohmann/json.hpp>

#include "pallo-client/src/dirs.hpp"
#include "pallo-client/src/json_reader.hpp"
#include "pallo-client/src/url_resolve.hpp"

namespace pallo_client::keys {
namespace {

using json_reader::Node;
using json_reader::Reader;

// Decoders that take a Reader return errors with the position already in the text; those that take
// a Node have no position to give and return the bare message.
template <class T>
using Parsed = std::expected<T, std::string>;

// An error raised while decoding a login from its buffered members: it gets its
// position only when it leaves the enclosing "hosts" object.
struct LoginError {
  std::string message;
  // True when the message already ends with a position; decode_hosts must add one otherwise, and
  // adding a second would garble the text.
  bool positioned = false;
};

// ---- time ----------------------------------------------------------------------

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// 1900 has 365 days and 2000 has 366. Negative years work too, since a remainder is zero for them
// exactly when the year divides evenly.
int days_in_year(std::int64_t y) { return is_leap(y) ? 366 : 365; }

// For hour 24 with limits 0 and 23 this gives "invalid value: integer `24`, expected a value in
// the range 0..=23".
std::string out_of_range(std::int64_t value, std::int64_t min, std::int64_t max) {
  return "invalid value: integer `" + std::to_string(value) + "`, expected a value in the range " +
         std::to_string(min) + "..=" + std::to_string(max);
}

// ---- decoding ------------------------------------------------------------------

template <class Int>
Parsed<Int> to_int(const Node& n, std::string_view type_name) {
  using K = Node::Kind;
  // Used for a number of the right kind that does not fit Int: 200 read as "i8" gives "invalid
  // value: integer `200`, expected i8".
  auto range_error = [&](std::string value) {
    return std::unexpected("invalid value: integer `" + value + "`, expected " + std::string(type_name));
  };
  if (n.kind == K::unsigned_int) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return range_error(std::to_string(n.u));
    return static_cast<Int>(n.u);
  }
  if (n.kind == K::signed_int) {
    // The upper bound is compared as unsigned so that one test serves every Int. The n.i > 0 guard
    // is needed because a negative value cast to uint64 becomes huge: -1 would otherwise fail for
    // an i8. For unsigned types the minimum is 0, so negatives are refused by the first test.
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (n.i > 0 && static_cast<std::uint64_t>(n.i) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
      return range_error(std::to_string(n.i));
    return static_cast<Int>(n.i);
  }
  // Floating-point numbers land here as well; they are not rounded or truncated to an integer.
  return std::unexpected("invalid type: " + json_reader::describe(n) + ", expected " + std::string(type_name));
}

// Indexed by the count of elements read so far, so the order must match the item() calls in
// decode_datetime. An array of two elements fails with "expected hour".
constexpr const char* kDateTimeParts[] = {"year",       "day of year",  "hour",
                                          "minute",     "second",       "nanosecond",
                                          "offset hours", "offset minutes", "offset seconds"};

// Reads the nine-element array first and checks ranges afterwards, so a missing or mistyped later
// element is reported ahead of an out-of-range earlier one.
Parsed<OffsetDateTime> decode_datetime(const Node& n) {
  if (n.kind != Node::Kind::array)
    return std::unexpected("invalid type: " + json_reader::describe(n) + ", expected an `OffsetDateTime`");
  std::size_t next = 0;
  // Int is deduced from the field, while type_name only words the error, so the two must be kept
  // in step by hand. The index moves on only after a successful conversion.
  auto item = [&]<class Int>(std::string_view type_name, Int& out) -> std::expected<void, std::string> {
    if (next >= n.items.size()) return std::unexpected(std::string("expected ") + kDateTimeParts[next]);
    auto v = to_int<Int>(n.items[next], type_name);
    if (!v) return std::unexpected(v.error());
    out = *v;
    ++next;
    return {};
  };
  OffsetDateTime t;
  std::expected<void, std::string> r;
  if (!(r = item("i32", t.year))) return std::unexpected(r.error());
  if (!(r = item("u16", t.ordinal))) return std::unexpected(r.error());
  if (!(r = item("u8", t.hour))) return std::unexpected(r.error());
  if (!(r = item("u8", t.minute))) return std::unexpected(r.error());
  if (!(r = item("u8", t.second))) return std::unexpected(r.error());
  if (!(r = item("u32", t.nanosecond))) return std::unexpected(r.error());
  if (!(r = item("i8", t.offset_hours))) return std::unexpected(r.error());
  if (!(r = item("i8", t.offset_minutes))) return std::unexpected(r.error());
  if (!(r = item("i8", t.offset_seconds))) return std::unexpected(r.error());

  if (t.year < -9999 || t.year > 9999) return std::unexpected(out_of_range(t.year, -9999, 9999));
  if (t.ordinal < 1 || t.ordinal > 366) return std::unexpected(out_of_range(t.ordinal, 1, 366));
  // A second check, because the limit depends on the year: 367 is reported against 1..=366 above,
  // but 366 in 2023 is reported here against 1..=365. It relies on the year having been checked.
  if (t.ordinal > days_in_year(t.year)) return std::unexpected(out_of_range(t.ordinal, 1, days_in_year(t.year)));
  if (t.hour > 23) return std::unexpected(out_of_range(t.hour, 0, 23));
  if (t.minute > 59) return std::unexpected(out_of_range(t.minute, 0, 59));
  if (t.second > 59) return std::unexpected(out_of_range(t.second, 0, 59));
  if (t.nanosecond > 999'999'999) return std::unexpected(out_of_range(t.nanosecond, 0, 999'999'999));
  if (t.offset_hours < -25 || t.offset_hours > 25) return std::unexpected(out_of_range(t.offset_hours, -25, 25));
  if (t.offset_minutes < -59 || t.offset_minutes > 59)
    return std::unexpected(out_of_range(t.offset_minutes, -59, 59));
  if (t.offset_seconds < -59 || t.offset_seconds > 59)
    return std::unexpected(out_of_range(t.offset_seconds, -59, 59));
  // The parts of an offset share the sign of the largest non-zero one.
  auto with_sign = [](std::int8_t v, bool negative) -> std::int8_t {
    // The negation cannot overflow an int8, as the checks above have limited minutes and seconds
    // to -59..59.
    std::int8_t a = v < 0 ? static_cast<std::int8_t>(-v) : v;
    return negative ? static_cast<std::int8_t>(-a) : a;
  };
  // Hours -5 with minutes 30 become -5 and -30, five and a half hours behind UTC. With hours 0,
  // the minutes decide the sign of the seconds. instant() simply adds the three parts and so
  // depends on this.
  if (t.offset_hours != 0) {
    t.offset_minutes = with_sign(t.offset_minutes, t.offset_hours < 0);
    t.offset_seconds = with_sign(t.offset_seconds, t.offset_hours < 0);
  } else if (t.offset_minutes != 0) {
    t.offset_seconds = with_sign(t.offset_seconds, t.offset_minutes < 0);
  }
  // Surplus elements are refused last, so a bad value among the first nine is reported before the
  // wrong length.
  if (next < n.items.size())
    return std::unexpected("invalid length " + std::to_string(n.items.size()) + ", expected 9 elements in sequence");
  return t;
}

// Nothing is coerced: null or a number is an error. This is the counterpart of direct_string for a
// value that is already buffered.
Parsed<std::string> buffered_string(const Node& n) {
  if (n.kind != Node::Kind::string)
    return std::unexpected("invalid type: " + json_reader::describe(n) + ", expected a string");
  return n.text;
}

// The fields of one login kind, from the members left after the "type" member.
Parsed<LoginInfo> decode_variant(bool oauth, const std::vector<std::pair<std::string, Node>>& members) {
  // Optional slots tell an absent field from an empty string, which is accepted as a value.
  std::optional<std::string> name, token, refresh_token;
  std::optional<OffsetDateTime> expires_at;
  auto take_string = [](std::optional<std::string>& slot, std::string_view key,
                        const Node& v) -> std::expected<void, std::string> {
    // Tested before the value is looked at, so a repeat is an error even when its value is
    // malformed or identical.
    if (slot) return std::unexpected("duplicate field `" + std::string(key) + "`");
    auto s = buffered_string(v);
    if (!s) return std::unexpected(s.error());
    slot = std::move(*s);
    return {};
  };
  // Unknown keys match no branch and are skipped with r still a success. For an Application login
  // that includes "refresh_token" and "expires_at", whatever their type and however often they
  // occur.
  for (const auto& [key, v] : members) {
    std::expected<void, std::string> r;
    if (key == "name") {
      r = take_string(name, key, v);
    } else if (key == "token") {
      r = take_string(token, key, v);
    } else if (oauth && key == "refresh_token") {
      r = take_string(refresh_token, key, v);
    } else if (oauth && key == "expires_at") {
      if (expires_at) return std::unexpected(std::string("duplicate field `expires_at`"));
      auto t = decode_datetime(v);
      if (!t) return std::unexpected(t.error());
      expires_at = *t;
    }
    if (!r) return std::unexpected(r.error());
  }
  // Missing fields are reported one at a time in this fixed order, whatever the order of the
  // members in the text.
  if (!name) return std::unexpected(std::string("missing field `name`"));
  if (!token) return std::unexpected(std::string("missing field `token`"));
  if (!oauth) return LoginInfo{ApplicationLogin{std::move(*name), std::move(*token)}};
  if (!refresh_token) return std::unexpected(std::string("missing field `refresh_token`"));
  if (!expires_at) return std::unexpected(std::string("missing field `expires_at`"));
  return LoginInfo{OAuthLogin{std::move(*name), std::move(*token), std::move(*refresh_token), *expires_at}};
}

// Walks one login object, keeping "type" apart and buffering the other members in document order,
// then hands them to decode_variant. Syntax errors and errors about the tag are positioned here;
// only those of decode_variant leave without a position.
std::expected<LoginInfo, LoginError> decode_login(Reader& r) {
  auto positioned = [](std::string m) { return std::unexpected(LoginError{std::move(m), true}); };
  r.skip_ws();
  if (r.peek() != '{') return positioned(r.invalid_type("internally tagged enum LoginInfo"));
  // Bounds the nesting before the brace is consumed; peek_error counts that brace as if it had
  // been.
  if (r.depth >= 128) return positioned(r.peek_error("recursion limit exceeded"));
  r.eat();
  ++r.depth;
  // Empty until "type" has been read, then false for Application and true for OAuth; this tells a
  // missing tag from a repeated one.
  std::optional<bool> oauth;
  std::vector<std::pair<std::string, Node>> members;
  bool first = true;
  while (true) {
    auto more = r.next_key(first);
    if (!more) return positioned(more.error());
    if (!*more) break;
    auto key = r.string();
    if (!key) return positioned(key.error());
    if (*key == "type") {
      // Checked right after the key and before the colon, so the position is that of the repeated
      // key.
      if (oauth) return positioned(r.error("duplicate field `type`"));
      if (auto c = r.colon(); !c) return positioned(c.error());
      r.skip_ws();
      if (r.peek() != '"') return positioned(r.invalid_type("variant identifier"));
      auto kind = r.string();
      if (!kind) return positioned(kind.error());
      if (*kind == "Application") oauth = false;
      else if (*kind == "OAuth") oauth = true;
      else return positioned(r.error("unknown variant `" + *kind + "`, expected `Application` or `OAuth`"));
      continue;
    }
    if (auto c = r.colon(); !c) return positioned(c.error());
    auto v = r.value();
    if (!v) return positioned(v.error());
    members.emplace_back(std::move(*key), std::move(*v));
  }
  // Undoes the increment made at the opening brace. The error returns above skip this, which does
  // not matter because any error ends the whole parse.
  --r.depth;
  if (auto e = r.end_object(); !e) return positioned(e.error());
  // Comes after end_object so that the position is the login's closing brace.
  if (!oauth) return positioned(r.error("missing field `type`"));
  auto login = decode_variant(*oauth, members);
  // The reader is already past the login here, so a position taken now would not be the one
  // wanted; decode_hosts supplies it.
  if (!login) return std::unexpected(LoginError{login.error(), false});
  return std::move(*login);
}

// A JSON object read into a map, each value by `value(r)` (a Parsed<V>); a later
// duplicate key replaces the earlier one.
template <class V, class ReadValue>
Parsed<std::map<std::string, V>> decode_map(Reader& r, ReadValue value) {
  // Shared by hosts and aliases. `value` is called just after the colon and must consume exactly
  // one value, skipping any white space before it. The map is returned only when the whole object
  // has been read.
  r.skip_ws();
  if (r.peek() != '{') return std::unexpected(r.invalid_type("a map"));
  r.eat();
  std::map<std::string, V> out;
  bool first = true;
  while (true) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = r.string();
    if (!key) return std::unexpected(key.error());
    if (auto c = r.colon(); !c) return std::unexpected(c.error());
    Parsed<V> v = value(r);
    if (!v) return std::unexpected(v.error());
    // The earlier value is dropped only after it decoded successfully, so a malformed first entry
    // fails the parse even if a later one would have replaced it.
    out.insert_or_assign(std::move(*key), std::move(*v));
  }
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  return out;
}

Parsed<std::map<std::string, LoginInfo>> decode_hosts(Reader& r) {
  return decode_map<LoginInfo>(r, [](Reader& r) -> Parsed<LoginInfo> {
    auto login = decode_login(r);
    if (login) return std::move(*login);
    if (login.error().positioned) return std::unexpected(login.error().message);
    // Placed where the reader stands once the enclosing object is closed.
    r.skip_ws();
    // In {"hosts":{"a":{"type":"OAuth"}}} the missing `name` is reported at column 31, the brace
    // closing "hosts", not at column 30 where the login ends. When a comma follows instead, it is
    // left unconsumed and the position is where the white space ended.
    if (r.peek() == '}') r.eat();
    return std::unexpected(r.error(login.error().message));
  });
}

// Reads a string straight from the text, so its errors carry a position. The signature is also
// what decode_map needs for its value reader.
Parsed<std::string> direct_string(Reader& r) {
  r.skip_ws();
  if (r.peek() != '"') return std::unexpected(r.invalid_type("a string"));
  auto s = r.string();
  if (!s) return std::unexpected(s.error());
  return std::move(*s);
}

Parsed<std::map<std::string, std::string>> decode_aliases(Reader& r) {
  return decode_map<std::string>(r, direct_string);
}

// Repeated hosts collapse into one, and the set orders them by bytes, so the order in the document
// is not kept.
Parsed<std::set<std::string>> decode_default_ssh(Reader& r) {
  r.skip_ws();
  if (r.peek() != '[') return std::unexpected(r.invalid_type("a sequence"));
  r.eat();
  std::set<std::string> out;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto v = direct_string(r);
    if (!v) return std::unexpected(v.error());
    out.insert(std::move(*v));
  }
  if (auto e = r.end_array(); !e) return std::unexpected(e.error());
  return out;
}

// Accepts the object form and a positional array. Only hosts is required in either; aliases and
// default_ssh stay empty when absent.
Parsed<KeyInfo> decode_key_info(Reader& r) {
  r.skip_ws();
  KeyInfo info;
  if (r.peek() == '[') {
    // The positional form: [hosts, aliases, default_ssh], the last two optional.
    r.eat();
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // The bracket is consumed before the error is made, so that its position includes it.
      if (auto e = r.end_array(); !e) return std::unexpected(e.error());
      return std::unexpected(r.error("invalid length 0, expected struct KeyInfo with 3 elements"));
    }
    auto hosts = decode_hosts(r);
    if (!hosts) return std::unexpected(hosts.error());
    info.hosts = std::move(*hosts);
    // `first` is carried through all the next_element calls, since it tells the reader whether a
    // separating comma is due.
    if (!(more = r.next_element(first))) return std::unexpected(more.error());
    if (*more) {
      auto aliases = decode_aliases(r);
      if (!aliases) return std::unexpected(aliases.error());
      info.aliases = std::move(*aliases);
      if (!(more = r.next_element(first))) return std::unexpected(more.error());
      if (*more) {
        auto ssh = decode_default_ssh(r);
        if (!ssh) return std::unexpected(ssh.error());
        info.default_ssh = std::move(*ssh);
      }
    }
    // Reached after one, two or three elements; the closing bracket must come next.
    if (auto e = r.end_array(); !e) return std::unexpected(e.error());
    return info;
  }
  if (r.peek() != '{') return std::unexpected(r.invalid_type("struct KeyInfo"));
  r.eat();
  bool have_hosts = false, have_aliases = false, have_ssh = false;
  bool first = true;
  while (true) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = r.string();
    if (!key) return std::unexpected(key.error());
    // Null for an unknown key, which may therefore repeat without error, unlike the three known
    // ones.
    bool* seen = *key == "hosts" ? &have_hosts : *key == "aliases" ? &have_aliases
                                               : *key == "default_ssh" ? &have_ssh : nullptr;
    if (seen && *seen) return std::unexpected(r.error("duplicate field `" + *key + "`"));
    if (auto c = r.colon(); !c) return std::unexpected(c.error());
    if (seen) *seen = true;
    if (*key == "hosts") {
      auto v = decode_hosts(r);
      if (!v) return std::unexpected(v.error());
      info.hosts = std::move(*v);
    } else if (*key == "aliases") {
      auto v = decode_aliases(r);
      if (!v) return std::unexpected(v.error());
      info.aliases = std::move(*v);
    } else if (*key == "default_ssh") {
      auto v = decode_default_ssh(r);
      if (!v) return std::unexpected(v.error());
      info.default_ssh = std::move(*v);
    } else {
      // The value must still be valid JSON, and reading it brings the reader to the next member.
      auto v = r.value();  // read in full, then ignored
      if (!v) return std::unexpected(v.error());
    }
  }
  if (auto e = r.end_object(); !e) return std::unexpected(e.error());
  if (!have_hosts) return std::unexpected(r.error("missing field `hosts`"));
  return info;
}

// ---- rendering -----------------------------------------------------------------

nlohmann::ordered_json render_login(const LoginInfo& login) {
  // An ordered object keeps insertion order, so "type" is written first and the fields follow in
  // the order set here.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (const auto* app = std::get_if<ApplicationLogin>(&login.kind)) {
    o["type"] = "Application";
    o["name"] = app->name;
    o["token"] = app->token;
    return o;
  }
  const auto& oa = std::get<OAuthLogin>(login.kind);
  o["type"] = "OAuth";
  o["name"] = oa.name;
  o["token"] = oa.token;
  o["refresh_token"] = oa.refresh_token;
  const auto& t = oa.expires_at;
  // The order must match the item() calls in decode_datetime, since the elements have no names.
  o["expires_at"] = nlohmann::ordered_json::array(
      {t.year, t.ordinal, t.hour, t.minute, t.second, t.nanosecond, t.offset_hours, t.offset_minutes,
       t.offset_seconds});
  return o;
}

}  // namespace

// ---- OffsetDateTime -------------------------------------------------------------

std::chrono::sys_time<std::chrono::nanoseconds> OffsetDateTime::instant() const {
  using namespace std::chrono;
  // Whole seconds first: the file allows years -9999..9999, far beyond what a 64-bit
  // nanosecond count holds (1678..2262), so out-of-range instants saturate.
  sys_days jan1 = sys_days(std::chrono::year(year) / January / 1);
  // Ordinal 1 is 1 January, hence the minus one. The offset is subtracted to reach UTC: 12:00 at
  // +2 hours is 10:00 UTC.
  sys_seconds secs = jan1 + days(ordinal - 1) + hours(hour) + minutes(minute) + seconds(second) -
                     (hours(offset_hours) + minutes(offset_minutes) + seconds(offset_seconds));
  using Ns = sys_time<nanoseconds>;
  // The limits are pulled in by one second at each end, so that neither the conversion to
  // nanoseconds nor adding up to 999,999,999 of them can overflow.
  constexpr auto lo = floor<seconds>(Ns::min()) + seconds(1), hi = floor<seconds>(Ns::max()) - seconds(1);
  if (secs < lo) return Ns::min();
  if (secs > hi) return Ns::max();
  return Ns(secs) + nanoseconds(nanosecond);
}

OffsetDateTime OffsetDateTime::from_instant(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps `rest` within 0 to 24 hours for instants before
  // 1970 too. One second before the epoch gives day -1 and a rest of 86399 s: 1969, ordinal 365,
  // 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  sys_days jan1 = sys_days(ymd.year() / January / 1);
  auto rest = t - day;
  OffsetDateTime out;
  out.year = static_cast<int>(ymd.year());
  out.ordinal = static_cast<std::uint16_t>((day - jan1).count() + 1);
  out.hour = static_cast<std::uint8_t>(duration_cast<hours>(rest).count());
  out.minute = static_cast<std::uint8_t>(duration_cast<minutes>(rest).count() % 60);
  out.second = static_cast<std::uint8_t>(duration_cast<seconds>(rest).count() % 60);
  out.nanosecond = static_cast<std::uint32_t>(rest.count() % 1'000'000'000);
  return out;
}

// Both alternatives have a `token` member, which the generic visitor relies on. The reference
// points into this login and must not be kept past a change of `kind`.
const std::string& LoginInfo::token() const {
  return std::visit([](const auto& l) -> const std::string& { return l.token; }, kind);
}

// ---- KeyInfo --------------------------------------------------------------------

support::Result<KeyInfo> KeyInfo::parse(std::string_view text) {
  // Decoding stops at the closing bracket of the top-level value, so end() is needed to refuse
  // text after it.
  Reader r(text);
  auto info = decode_key_info(r);
  if (!info) return support::fail(info.error());
  if (auto e = r.end(); !e) return support::fail(e.error());
  return std::move(*info);
}

// Output follows the sorted order of the maps and the set, so equal stores render to equal text.
// Members that decode_key_info read and ignored are not held in KeyInfo and do not appear.
std::string KeyInfo::render() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // Created explicitly so that a store without hosts writes {} rather than null, which decode_map
  // would refuse; the same holds for aliases and default_ssh.
  doc["hosts"] = nlohmann::ordered_json::object();
  for (const auto& [key, login] : hosts) doc["hosts"][key] = render_login(login);
  doc["aliases"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : aliases) doc["aliases"][k] = v;
  doc["default_ssh"] = nlohmann::ordered_json::array();
  for (const auto& s : default_ssh) doc["default_ssh"].push_back(s);
  // Indents by two spaces and writes non-ASCII characters as they are. Bytes that are not valid
  // UTF-8 become the replacement character, where the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Only builds the path; whether the file exists is not looked at.
std::optional<std::filesystem::path> keys_path() {
  auto dir = dirs::data_dir();
  if (!dir) return std::nullopt;
  return *dir / "keys.json";
}

support::Result<std::filesystem::path> required_keys_path() {
  auto path = keys_path();
  if (!path) return support::fail(std::string(kNoDataDir));
  return std::move(*path);
}

// Null when no login is filed under the host. The pointer refers to the map's own entry: adding
// other hosts leaves it valid, erasing this one or destroying the store does not.
const LoginInfo* KeyInfo::get_login(const support::Url& url) const {
  auto it = hosts.find(std::string(url_resolve::host_name(url)));
  return it == hosts.end() ? nullptr : &it->second;
}

// Changes made through this pointer alter the store in memory only, until it is saved.
LoginInfo* KeyInfo::get_login(const support::Url& url) {
  auto it = hosts.find(std::string(url_resolve::host_name(url)));
  return it == hosts.end() ? nullptr : &it->second;
}

// Returns a copy of the stored token without looking at `expires_at`, so an expired OAuth token is
// returned too; get_api is the call that renews.
std::optional<std::string> KeyInfo::host_token(const support::Url& url) const {
  const LoginInfo* login = get_login(url);
  if (!login) return std::nullopt;
  return login->token();
}

}  // namespace pallo_client::keys
