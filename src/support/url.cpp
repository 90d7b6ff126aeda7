// The WHATWG basic URL parser (without state override), its host parser and its
// serialiser. The state machine walks bytes: every character with a meaning to the
// parser is ASCII, and the bytes of a multi-byte UTF-8 sequence are only ever copied
// or percent-encoded one by one, which gives the same result as encoding the code
// point.
#include "support/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace support {

namespace {

// The parser's own error texts; they reach users unchanged.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIdn = "invalid international domain name";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Outside 0 to 255, so no input byte equals it. The character tests below take int for this
// reason: the end of input can be passed to them and is none of their classes.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using ascii::lower;
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return lower(static_cast<char>(c)) - 'a' + 10;
}

// ---- percent-encode sets --------------------------------------------------------

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets grow from one another: Query, then Path, then Userinfo, and SpecialQuery is Query plus
// the apostrophe; Fragment stands apart. "%" is in none of them, so text that is already
// percent-encoded goes through unchanged and parsing a serialised URL does not encode it twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) append_percent_encoded(out, c);
  else out += static_cast<char>(c);
}

void encode(std::string& out, std::string_view s, EncodeSet set) {
  for (unsigned char c : s) encode_byte(out, c, set);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it stays as it is. The text is decoded once: "%2541"
    // becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() + 0 && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- schemes --------------------------------------------------------------------

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// The pieces of s between separators; n separators give n + 1 pieces, empty ones kept.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// ---- hosts ----------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds "%" to the host's list: a domain is checked after percent-decoding, so a "%" still there is
// a literal one ("a%25b"). An opaque host is not decoded and may keep its "%".
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Parses one IPv4 part: decimal, "0x" hexadecimal or "0" octal. Values beyond 2^32
// are clamped (any of them is too large for every position).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) d = hex_value(ch);
    else if (is_digit(ch) && ch - '0' < radix) d = ch - '0';
    else return std::nullopt;
    value = value * radix + d;
    // Keeps the product in 64 bits for a part of any length: the largest next step is 2^33 * 16 +
    // 15, and the value stays above 2^32 from then on.
    if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 33;
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  std::vector<std::string_view> parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return failure(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return failure(kBadIpv4);
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return failure(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// Takes the text between the brackets and returns the shortened form with brackets. Pieces are
// filled from the left; a "::" only notes its place in compress, and the pieces after it are moved
// to the right end once their number is known. So different spellings of an address come out as
// one text.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return failure(kBadIpv6);
    p += 2;
    // compress is the index after the "::", which itself takes one piece and so stands for at
    // least one zero piece.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return failure(kBadIpv6);
    // A ":" here is the second one of "::", as the first was read with the piece before it; a
    // second "::" is refused, since the zeros could not be shared out.
    if (at(p) == ':') {
      if (compress) return failure(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return failure(kBadIpv6);
      // The digits were read as hexadecimal, so they are read again as decimal; the address needs
      // two pieces, which is why it can start at piece 6 at the latest.
      p -= length;
      if (piece > 6) return failure(kBadIpv6);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return failure(kBadIpv6);
        }
        if (!is_digit(at(p))) return failure(kBadIpv6);
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return failure(kBadIpv6);
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return failure(kBadIpv6);
          ++p;
        }
        // Two numbers share a piece: 1 then 2 gives 1 * 0x100 + 2 = 0x102, and piece moves on
        // after the second and the fourth.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return failure(kBadIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return failure(kBadIpv6);
    } else if (at(p) != kEof) {
      return failure(kBadIpv6);
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // "::1" has compress 1 and piece 2, so one swap: piece 1 goes to place 7 and the zero from
    // there to place 1. Working from the right end keeps the pieces in order.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return failure(kBadIpv6);
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  // Starts at 1 so that a single zero piece is written out; the ">" below keeps the first of two
  // equal runs.
  std::size_t run_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_len) {
      run_start = i;
      run_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == i) {
      // Elsewhere than at the start the piece before has already written one ":", so one more
      // makes "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    for (unsigned v = pieces[i]; v || h.empty(); v >>= 4) h.insert(h.begin(), kHex[v & 0xF]);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool punycode_label(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// UTS 46 ToASCII as the URL Standard configures it (no hyphen checks, no STD3 rules,
// non-transitional). Labels are converted one by one: an ASCII label that is not
// "xn--" needs nothing but lower-casing, and handing it to libidn2 would subject it to
// IDNA 2008 label rules (no "-" at either end, no "--" in third place) that URLs do
// not have.
std::expected<std::string, std::string> domain_to_ascii(std::string domain) {
  // The ideographic and full-width full stops separate labels like ".".
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"})
    for (auto at = domain.find(dot); at != std::string::npos; at = domain.find(dot, at + 1))
      domain.replace(at, dot.size(), ".");
  // UTS 46 leaves these ASCII characters alone, so they are refused as such rather
  // than by libidn2's stricter rules.
  for (unsigned char c : domain)
    if (c < 0x80 && forbidden_domain_char(c)) return failure(kBadDomainChar);

  std::string result;
  for (std::size_t start = 0; start <= domain.size();) {
    auto dot = domain.find('.', start);
    std::string label = domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool ascii = true;
    for (unsigned char c : label) ascii = ascii && c < 0x80;
    if (ascii && !punycode_label(label)) {
      for (char& c : label) c = lower(c);
      result += label;
    } else {
      char* out = nullptr;
      // Labels with non-ASCII bytes and "xn--" labels come here; c_str() shows the library the
      // whole label, because a NUL was refused above.
      int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK || out == nullptr) {
        idn2_free(out);
        return failure(kBadIdn);
      }
      result += out;
      idn2_free(out);
    }
    if (dot == std::string::npos) break;
    result += '.';
    start = dot + 1;
  }
  if (result.empty()) return failure(kBadIdn);
  // Checked a second time because a conversion can bring in ASCII characters that the first check
  // could not see.
  for (unsigned char c : result)
    if (forbidden_domain_char(c)) return failure(kBadDomainChar);
  return result;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return failure(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return failure(kBadDomainChar);
    std::string out;
    encode(out, input, EncodeSet::C0);
    return out;
  }
  std::string domain = percent_decode(input);
  if (!utf8::valid(domain)) domain = utf8::lossy(domain);
  auto ascii = domain_to_ascii(std::move(domain));
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// The percent-encoded dots count as well, so that "%2e%2e" climbs like ".." instead of staying in
// the path as a segment.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  return ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") || ascii::iequals(s, "%2e%2e");
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }
// A third character other than an end mark makes it an ordinary segment: "C:/x" counts, "C:x" does
// not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// ---- the URL record ---------------------------------------------------------------

struct UrlRecord {
  // The parts are held already encoded and without their marks ("?", "#", "@"), so serialise only
  // joins them.
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised
  std::optional<std::uint16_t> port;
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const { return special_scheme(scheme); }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // The reverse of serialise, so that join and without_credentials can work on parts. The texts
  // are copied as they stand, already encoded, without another parse.
  static UrlRecord from(const Url& u) {
    UrlRecord r;
    r.scheme = std::string(u.scheme());
    r.username = std::string(u.username());
    r.password = std::string(u.password());
    if (u.has_host()) r.host = std::string(u.host());
    r.port = u.port_;
    r.opaque = u.opaque_path_;
    std::string_view p = u.path();
    if (r.opaque) {
      r.opaque_path = std::string(p);
    } else if (!p.empty()) {
      // A hierarchical path always starts with "/".
      p.remove_prefix(1);
      for (std::string_view segment : split(p, '/')) r.path.emplace_back(segment);
    }
    if (auto q = u.query()) r.query = std::string(*q);
    if (auto f = u.fragment()) r.fragment = std::string(*f);
    return r;
  }

  std::expected<Url, std::string> serialise() const {
    Url u;
    std::string& h = u.href_;
    h = scheme;
    auto here = [&h] { return static_cast<std::uint32_t>(h.size()); };
    u.scheme_end_ = here();
    h += ':';
    // Parts that are missing get an empty range at this place, so their accessors return an empty
    // view.
    u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = here();
    if (host) {
      h += "//";
      u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = here();
      if (!username.empty() || !password.empty()) {
        h += username;
        u.username_end_ = here();
        u.password_begin_ = u.password_end_ = u.username_end_;
        if (!password.empty()) {
          h += ':';
          u.password_begin_ = here();
          h += password;
          u.password_end_ = here();
        }
        h += '@';
      }
      u.host_begin_ = here();
      h += *host;
      u.host_end_ = here();
      u.has_host_ = true;
      if (port) {
        h += ':';
        h += std::to_string(*port);
      }
    } else {
      u.host_begin_ = u.host_end_ = here();
      // Keeps "web+demo:/.//p" from reading back as a URL whose host is empty.
      if (!opaque && path.size() > 1 && path[0].empty()) h += "/.";
    }
    u.port_ = port;
    u.opaque_path_ = opaque;
    // Taken after the "/.", so path() does not show it and from() reads the same segments back.
    u.path_begin_ = here();
    if (opaque) {
      h += opaque_path;
    } else {
      for (const auto& seg : path) {
        h += '/';
        h += seg;
      }
    }
    u.path_end_ = here();
    if (query) {
      h += '?';
      u.query_begin_ = here();
      h += *query;
    }
    if (fragment) {
      h += '#';
      u.fragment_begin_ = here();
      h += *fragment;
    }
    // The offsets are 32-bit and may have wrapped on the way; the final length decides for all of
    // them, as none lies beyond it.
    if (h.size() >= std::numeric_limits<std::uint32_t>::max()) return failure("URL too long");
    return u;
  }
};

namespace {

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
  Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Blanks and controls go at both ends, tabs and line breaks anywhere, so an address broken over
// two lines still parses. The UTF-8 repair comes last and makes what the parser walks over valid.
std::string preprocess(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  if (!utf8::valid(out)) out = utf8::lossy(out);
  return out;
}

// Runs the state machine over the cleaned text and fills a record. base is null for an absolute
// parse, and a state that reads it either tests it first or is reached only when it is there. The
// buffer collects the bytes of the part being read and is emptied when the part is stored. The
// loop goes one step past the last byte, so that a state can finish its part on kEof.
std::expected<UrlRecord, std::string> basic_parse(std::string_view raw, const UrlRecord* base) {
  const std::string input = preprocess(raw);
  // Signed, because p drops to -1 when the scan starts over or steps back at the first byte.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
  UrlRecord url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  auto ch = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining = [&](std::ptrdiff_t p) -> std::string_view {
    return p + 1 < n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };
  auto from_here = [&](std::ptrdiff_t p) -> std::string_view {
    return p < n ? std::string_view(input).substr(static_cast<std::size_t>(p)) : std::string_view();
  };
  // The code points that end the authority, host and port.
  auto ends_authority = [&](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
  };
  // "?" starts the query and "#" the fragment; false for any other code point.
  auto enter_query_or_fragment = [&](int c) {
    if (c == '?') {
      url.query = "";
      state = State::Query;
    } else if (c == '#') {
      url.fragment = "";
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };
  auto take_authority_of_base = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };
  // The buffer parsed as the host.
  auto take_host = [&]() -> std::expected<void, std::string> {
    auto host = parse_host(buffer, !url.special());
    if (!host) return std::unexpected(std::move(host.error()));
    url.host = std::move(*host);
    buffer.clear();
    return {};
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = ch(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Undone by the loop's ++p, so the next state gets this same byte; the other --p steps
          // work the same way.
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          // No scheme after all, as in "a/b" or "img.png": the letters were part of a relative
          // reference, so the scan starts again at 0.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base) return failure(kNoBase);
        // An opaque path has no segments to resolve against, so only the fragment can change:
        // "mailto:x" joined with "#y" is "mailto:x#y".
        if (base->opaque && c != '#') return failure(kOpaqueBase);
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Set first, since special() reads it in the next test. base is not null here: both ways
        // into this state have checked it.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          take_authority_of_base();
          // The base's path and query stay for an empty reference, "?x" replaces the query, "#x"
          // keeps it, and all else drops the query and the last path segment: base "/a/b?q" and
          // "c" give "/a/c".
          url.path = base->path;
          url.query = base->query;
          if (!enter_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          take_authority_of_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining(p).starts_with('/')) ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier "@" was not the end of the credentials after all and becomes part of them:
          // "a@b@h" gives user "a%40b" and host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first ":" divides; the flag outlives the buffer, so later ones go into the
            // password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return failure(kEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure(kEmptyHost);
          if (auto taken = take_host(); !taken) return std::unexpected(std::move(taken.error()));
          state = State::Port;
        } else if (ends_authority(c)) {
          --p;
          if (url.special() && buffer.empty()) return failure(kEmptyHost);
          if (auto taken = take_host(); !taken) return std::unexpected(std::move(taken.error()));
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested at each digit, so a long row of digits cannot overflow; leading zeros
              // change nothing.
              if (port > 65535) return failure(kBadPort);
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return failure(kBadPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!enter_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            // A reference that brings its own drive starts from an empty path instead of the
            // base's folder.
            if (!starts_with_drive_letter(from_here(p))) url.shorten_path();
            else url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(from_here(p)) && !base->path.empty() &&
                normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!enter_query_or_fragment(c) && c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // A dot segment at the very end leaves an empty segment, so the path keeps its last
          // slash: "/a/b/.." becomes "/a/", and so does "/a/.".
          if (double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            // Turns "C|" into "C:", so that shorten_path knows the drive.
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          enter_query_or_fragment(c);
        } else {
          encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (enter_query_or_fragment(c)) break;
        if (c == ' ') {
          // A blank just before the query or fragment would be lost on a re-parse.
          auto rest = remaining(p);
          url.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          encode_byte(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;

      case State::Query:
        if (c == kEof || c == '#') {
          encode(*url.query, buffer, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          enter_query_or_fragment(c);  // c is "#" or the end here
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_byte(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // A state that stepped back at the end has p below n, so the loop goes on and the new state
    // sees kEof as well.
    if (c == kEof && p >= n) break;
  }
  return url;
}

std::expected<Url, std::string> serialised(std::expected<UrlRecord, std::string> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return record->serialise();
}

}  // namespace

// ---- percent-encoding ------------------------------------------------------------

void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Encodes all but the unreserved characters, so a slash in the text does not start a new segment:
// "a/b" gives "a%2Fb". It must be raw text, as a "%" in it becomes "%25".
void append_path_segment(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    bool unreserved = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) out += static_cast<char>(c);
    else append_percent_encoded(out, c);
  }
}

// ---- Url --------------------------------------------------------------------------

std::expected<Url, std::string> Url::parse(std::string_view input) {
  return serialised(basic_parse(input, nullptr));
}

std::expected<Url, std::string> Url::join(std::string_view reference) const {
  UrlRecord base = UrlRecord::from(*this);
  return serialised(basic_parse(reference, &base));
}

// The views returned by this and the accessors below point into href_, so they last no longer than
// the Url and its text.
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

std::string_view Url::host() const {
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

bool Url::has_host() const { return has_host_; }

std::optional<std::uint16_t> Url::port() const { return port_; }

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme());
}

std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_begin_) return std::nullopt;
  // fragment_begin_ is the place after the "#", so one less leaves the mark out of the query.
  std::uint32_t end = fragment_begin_ ? *fragment_begin_ - 1 : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(*query_begin_, end - *query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_begin_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_begin_);
}

bool Url::is_special() const { return special_scheme(scheme()); }

std::string_view Url::host_port_path() const {
  // One view works because host, port and path stand next to each other; credentials and query lie
  // outside it. Without a host it is the path alone.
  std::uint32_t begin = has_host_ ? host_begin_ : path_begin_;
  return std::string_view(href_).substr(begin, path_end_ - begin);
}

Url Url::without_credentials() const {
  if (!has_credentials()) return *this;
  UrlRecord r = UrlRecord::from(*this);
  r.username.clear();
  r.password.clear();
  auto u = r.serialise();
  return u ? std::move(*u) : *this;  // cannot fail: the text only gets shorter
}

std::string Url::origin() const {
  auto s = scheme();
  if (!is_special() || s == "file" || !has_host_) return "null";
  // The host through the port: no user-info, no path.
  return std::string(href_, 0, scheme_end_) + "://" +
         std::string(href_, host_begin_, host_end_ - host_begin_) +
         (port_ ? ":" + std::to_string(*port_) : std::string());
}

}  // namespace support
