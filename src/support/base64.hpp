// Strict base64 (RFC 4648, standard alphabet, "=" padding).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace support::base64 {

// Decodes `text` exactly: its length a multiple of four, only the standard alphabet,
// padding present, canonical and only at the end, the unused bits of the last symbol
// zero, no white space anywhere. The error names the first fault ("invalid symbol ...").
std::expected<std::string, std::string> decode_strict(std::string_view text);

// Standard alphabet with padding.
std::string encode(std::string_view bytes);

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace support::base64
