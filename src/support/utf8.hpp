// Small UTF-8 helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace support::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at byte offset i: {code point, byte length}. An invalid or
// truncated sequence gives {U+FFFD, 1}.
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i);

bool valid(std::string_view s);

// Replaces every invalid sequence by U+FFFD.
std::string lossy(std::string_view s);

// A path as a message shows it: its bytes, every invalid sequence replaced.
inline std::string shown(const std::filesystem::path& path) { return lossy(path.native()); }

void append(std::string& out, char32_t cp);

// A C0 control character, DEL or a C1 control character (U+0080 to U+009F).
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }
// Whether `text` holds a control character (a NUL included).
bool has_control(std::string_view text);

// Strict decoding: none when s is valid UTF-8, else the text of the first fault,
// "invalid utf-8 sequence of {n} bytes from index {i}" (n: the bytes read before the
// sequence proved invalid) or "incomplete utf-8 byte sequence from index {i}" (s ends
// inside a sequence that was valid so far).
std::optional<std::string> first_error(std::string_view s);

// Length of the well-formed sequence at p (lead byte >= 0x80, p < end), 0 if there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF. Inline for the
// byte-scanning loops of the JSON reader and writer.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Skips, eight at a time, the bytes a JSON string holds as they are and that need no
// UTF-8 check (ASCII from space up, other than '"' and '\\'); stops at the first other
// byte, or where fewer than eight are left. For the JSON writers' scanning loops.
inline const unsigned char* skip_plain_json(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (end - p >= 8) {
    std::uint64_t x;
    __builtin_memcpy(&x, p, 8);
    if ((x & highs) | ((x - ones * 0x20) & ~x & highs) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\')))
      break;
    p += 8;
  }
  return p;
}

// The first byte from p on that a JSON string must escape ('"', '\\' or a control
// character), end when there is none, or nullptr at an invalid UTF-8 sequence before it.
inline const unsigned char* next_json_escape(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    p = skip_plain_json(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = sequence_length(p, end);
      if (n == 0) return nullptr;
      p += n;
      continue;
    }
    if (c < 0x20 || c == '"' || c == '\\') return p;
    ++p;
  }
  return end;
}

// Writes the escape of such a byte at out (at most six bytes: \" \\ \b \f \n \r \t,
// the other controls as \u00xx, as nlohmann's writer does) and gives its length.
inline std::size_t json_escape(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default:
      out[1] = 'u';
      out[2] = out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      return 6;
  }
}

}  // namespace support::utf8
