// The ".sha256" file published next to each build: decoding and finding the digest.
#include <array>
#include <cstdint>

#include "support/sha256.hpp"
#include "support/utf8.hpp"
#include "version/update.hpp"

namespace version::update {
namespace {

// Works on decoded code points, not bytes, so callers run support::utf8::decode_one first. The set
// is Unicode's White_Space; zero-width characters such as U+200B and U+FEFF are not in it and
// count as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Strips only the five characters in ws; vertical tab and non-ASCII spaces stay. The result is a
// view into the caller's bytes and must not outlive them.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

enum class Encoding { utf8, utf16le, utf16be, windows1252 };

// The match is on the whole label once trimmed and lower-cased, so " UTF-8 " is found but "utf 8"
// is not. Plain "utf-16" means little-endian here, and the ASCII and Latin-1 labels all share the
// windows-1252 decoder.
std::optional<Encoding> encoding_for_label(std::string_view raw) {
  std::string label = ascii_lower(trim_ascii(raw));
  static constexpr std::string_view utf8[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                              "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::string_view le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                            "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view w1252[] = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"};
  for (auto l : utf8) if (label == l) return Encoding::utf8;
  for (auto l : le) if (label == l) return Encoding::utf16le;
  for (auto l : be) if (label == l) return Encoding::utf16be;
  for (auto l : w1252) if (label == l) return Encoding::windows1252;
  return std::nullopt;  // other labels: decoded as UTF-8 (a digest is ASCII in all of them)
}

bool is_token_char(char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         extra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// The charset parameter of a valid media type, when there is one.
std::optional<std::string> charset_of(std::string_view content_type) {
  auto s = trim_ascii(content_type);
  auto semi = s.find(';');
  auto essence = trim_ascii(s.substr(0, semi));
  auto slash = essence.find('/');
  // Without a slash between two valid tokens the whole header is rejected, so "text;
  // charset=latin1" yields no charset even though the parameter is there.
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(trim_ascii(essence.substr(slash + 1))))
    return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  std::size_t i = semi + 1;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t name_end = s.find_first_of(";=", i);
    auto name = ascii_lower(s.substr(i, name_end == std::string_view::npos ? s.npos : name_end - i));
    if (name_end == std::string_view::npos) break;
    // A parameter without "=" is skipped, and the scan goes on after its semicolon.
    if (s[name_end] == ';') { i = name_end + 1; continue; }
    i = name_end + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
      // The search starts at the closing quote, so a semicolon inside the quotes does not split
      // the value, and anything between the quote and the next semicolon is dropped.
      auto next = s.find(';', i);
      i = next == std::string_view::npos ? s.size() : next + 1;
    } else {
      auto next = s.find(';', i);
      value = std::string(trim_ascii(s.substr(i, next == std::string_view::npos ? s.npos : next - i)));
      i = next == std::string_view::npos ? s.size() : next + 1;
    }
    // The first non-empty charset wins; an empty one is passed over so that a later one can still
    // count.
    if (name == "charset" && !value.empty()) return value;
  }
  return std::nullopt;
}

std::string decode_utf16(std::string_view bytes, bool little) {
  std::string out;
  auto unit = [&](std::size_t i) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would
    // spoil the other half of the unit.
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little ? (b << 8 | a) : (a << 8 | b));
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each surrogate carries ten bits of the code point above 0x10000. For D83D DE00: 0x3D
          // << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600.
          support::utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // A high surrogate without its partner becomes one replacement character. The unit after it
      // has not been consumed, so the next round decodes it by itself and no text is lost.
      support::utf8::append(out, support::utf8::kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      support::utf8::append(out, support::utf8::kReplacement);
    } else {
      support::utf8::append(out, u);
    }
  }
  // An odd byte count leaves one byte that cannot form a unit; it shows up as a replacement
  // character instead of vanishing.
  if (i < bytes.size()) support::utf8::append(out, support::utf8::kReplacement);
  return out;
}

std::string decode_windows1252(std::string_view bytes) {
  static constexpr std::array<char16_t, 32> high = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Only 0x80 to 0x9F go through the table, at index b - 0x80 (0 to 31); other bytes equal their
  // code point. The unsigned loop variable is what makes these comparisons work for high bytes.
  for (unsigned char b : bytes)
    support::utf8::append(out, b >= 0x80 && b < 0xA0 ? high[b - 0x80] : static_cast<char32_t>(b));
  return out;
}

}  // namespace

// A byte order mark outranks the declared charset and is removed, since left in place it would
// become part of the first token and spoil the digest.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return support::utf8::lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
  std::optional<Encoding> enc;
  if (content_type)
    if (auto charset = charset_of(*content_type)) enc = encoding_for_label(*charset);
  // A missing header, a header without a charset and an unknown label all end up here as UTF-8.
  switch (enc.value_or(Encoding::utf8)) {
    case Encoding::utf16le: return decode_utf16(body, true);
    case Encoding::utf16be: return decode_utf16(body, false);
    case Encoding::windows1252: return decode_windows1252(body);
    case Encoding::utf8: break;
  }
  return support::utf8::lossy(body);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = support::utf8::decode_one(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  // Scans forward, as UTF-8 is decoded from the front, and moves end past each character that is
  // not white space. For "a b  " it stops at 3, keeping the inner space. Text that is all white
  // space gives an empty view.
  std::size_t end = begin, i = begin;
  while (i < text.size()) {
    auto [cp, len] = support::utf8::decode_one(text, i);
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Looks only at the first word: "<digest>  kestrune" matches, "kestrune <digest>" does not. The
// word must be exactly 64 hex digits in either case, and is returned in lower case.
std::optional<std::string> first_hex_64(std::string_view text) {
  std::size_t i = 0, begin = std::string_view::npos, end = text.size();
  while (i < text.size()) {
    auto [cp, len] = support::utf8::decode_one(text, i);
    bool white = is_white_space(cp);
    if (begin == std::string_view::npos) {
      if (!white) begin = i;
    } else if (white) {
      end = i;
      break;
    }
    i += len;
  }
  if (begin == std::string_view::npos) return std::nullopt;
  std::string token = ascii_lower(text.substr(begin, end - begin));
  if (token.size() != 64) return std::nullopt;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return token;
}

std::optional<std::string> parse_sha256_sidecar(std::string_view text) {
  // Handles the form "SHA256 (kestrune) = <digest>". Taking the last "=" copes with one in the
  // file name; when no digest follows it, the line scan below still gets the whole text.
  if (auto eq = text.rfind('='); eq != std::string_view::npos)
    if (auto digest = first_hex_64(trim_white_space(text.substr(eq + 1)))) return digest;
  std::size_t start = 0;
  // The bound includes text.size() because start lands there after a final newline; that last line
  // is empty and ends the loop. The first line that begins with a digest wins.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    if (auto digest = first_hex_64(trim_white_space(line))) return digest;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

// verify_checksum compares this as plain text with the lower-case digest from
// parse_sha256_sidecar, so it has to be lower-case hex as well.
std::string sha256_hex(std::string_view bytes) { return support::sha256_hex(bytes); }

}  // namespace version::update
