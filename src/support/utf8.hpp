// Small UTF-8 helpers.
#pragma once

#include <cstdint>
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

void append(std::string& out, char32_t cp);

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

}  // namespace support::utf8
