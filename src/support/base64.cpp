/*
 * Converts between raw bytes and base64, leaving the bulk work to OpenSSL's block functions. Those
 * tolerate input that strict base64 forbids, so decoding first checks symbols, padding, length and
 * spare bits itself. Trimming is a separate step that callers run first, because the decoder
 * refuses white space.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/utf8.hpp"

namespace support::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of kAlphabet, built at compile time: 'A' gives 0, '/' gives 63. Any other byte gives -1,
// '=' included, which is why padding is handled before the lookup.
constexpr std::array<int, 256> kValue = [] {
  std::array<int, 256> v{};
  v.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return v;
}();

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = utf8::decode_one(s, 0);
    if (!is_white_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Back up to the first byte of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = utf8::decode_one(s, start);
    // The decoded length must reach exactly to the end; otherwise the tail is not one whole code
    // point and is left in place.
    if (start + len != s.size() || !is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  // EVP_EncodeBlock takes an int length: large inputs go in pieces of whole groups.
  constexpr std::size_t kChunk = 3 << 20;
  std::size_t written = 0;
  // The piece size is a multiple of 3, so only the last piece can produce padding; a '=' in the
  // middle would corrupt the output.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    auto piece = bytes.substr(at, kChunk);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(piece.data()),
                                                        static_cast<int>(piece.size())));
  }
  return out;
}

std::expected<std::string, std::string> decode_strict(std::string_view text) {
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding only fills the last group: at most two, at its end.
      std::size_t rest = text.size() - i;
      bool only_padding = text.substr(i).find_first_not_of('=') == std::string_view::npos;
      if (!only_padding || rest > 2 || text.size() % 4 != 0) return std::unexpected(std::string("invalid padding"));
      padding = rest;
      break;
    }
    if (kValue[c] < 0) return std::unexpected(fmt::format("invalid symbol {} at offset {}", c, i));
  }
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid length"));
  if (padding > 0) {
    // The unused low bits of the last symbol must be zero: 4 bits before "==", 2 before "=".
    std::size_t last = text.size() - padding - 1;
    // In "aGk=" the last symbol is 36, whose low two bits are zero, so it passes; "aGl=" ends in
    // 37 and is refused. Each byte string thus has one accepted spelling.
    int v = kValue[static_cast<unsigned char>(text[last])];
    if ((padding == 2 && (v & 0x0F) != 0) || (padding == 1 && (v & 0x03) != 0))
      return std::unexpected(fmt::format("invalid last symbol {} at offset {}", static_cast<int>(text[last]), last));
  }
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("input too long"));
  std::string out(text.size() / 4 * 3, '\0');
  if (!text.empty()) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::unexpected(std::string("invalid input"));
  }
  // EVP_DecodeBlock counts padding as zero bytes: "aGk=" yields three, and cutting one leaves
  // "hi".
  out.resize(out.size() - padding);
  return out;
}

}  // namespace support::base64
