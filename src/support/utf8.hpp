// Small UTF-8 helpers.
#pragma once

#include <cstdint>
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

}  // namespace support::utf8
