/*
 * Reads, checks, repairs and writes UTF-8 held in byte strings. decode_one is the shared step:
 * valid, lossy and has_control walk a string by adding the length it returns, which is at least 1
 * even for a fault, so their loops always end. first_error has its own byte checks, since its
 * message needs the number of bytes accepted before the fault.
 */
#include "support/utf8.hpp"

namespace support::utf8 {

// The caller must keep i below s.size(): the lead byte is read before any bounds check.
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return {kReplacement, 1};
  if (i + len > s.size()) return {kReplacement, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes start at.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_one(s, i);
    // A genuine U+FFFD decodes to the same value as a fault; its length of 3 tells them apart.
    if (cp == kReplacement && !(len == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += len;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_one(s, i);
    // Each faulty byte gets its own U+FFFD, so a text ending in the cut sequence E2 82 ends in
    // two.
    if (cp == kReplacement)
      append(out, kReplacement);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<std::string> first_error(std::string_view s) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The second byte's range depends on the lead (no overlong forms, no surrogates,
    // nothing above U+10FFFF); the others are plain continuation bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    std::size_t k = 1;
    for (; k < width; ++k) {
      if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      unsigned char b = byte(i + k);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    }
    // k is the number of bytes accepted: E2 82 28 stops at k = 2 and reports 2 bytes.
    if (width == 0 || k < width)
      return "invalid utf-8 sequence of " + std::to_string(width == 0 ? 1 : k) + " bytes from index " +
             std::to_string(i);
    i += width;
  }
  return std::nullopt;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = decode_one(text, i);
    if (is_control(cp)) return true;
    i += length;
  }
  return false;
}

}  // namespace support::utf8
