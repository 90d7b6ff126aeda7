// The byte-scanning validator used by the JSON reader agrees with the decoder, at the
// edges where UTF-8 validators usually go wrong.
#include <gtest/gtest.h>

#include <string>

#include "support/utf8.hpp"

namespace {

// The end pointer lets the validator answer 0 for a sequence cut short. Bytes after the first
// sequence do not count: the euro sign followed by "tail" gives 3.
std::size_t length_of(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  return support::utf8::sequence_length(p, p + s.size());
}

// Most rows sit on either side of a limit. E0 A0 80 is U+0800, the first code point that needs
// three bytes; E0 9F BF would be U+07FF, which fits in two, so it gets 0.
TEST(Utf8SequenceLength, EdgesOfTheWellFormedRanges) {
  struct Case {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"\xC2\x80", 2},         {"\xDF\xBF", 2},           {"\xC1\xBF", 0},  // overlong
      {"\xC2", 0},                                                          // truncated
      {"\xE0\xA0\x80", 3},     {"\xE0\x9F\xBF", 0},                         // overlong
      {"\xED\x9F\xBF", 3},     {"\xED\xA0\x80", 0},                         // surrogate
      {"\xEF\xBF\xBD", 3},     {"\xE1\x80", 0},
      {"\xF0\x90\x80\x80", 4}, {"\xF0\x8F\xBF\xBF", 0},                     // overlong
      {"\xF4\x8F\xBF\xBF", 4}, {"\xF4\x90\x80\x80", 0},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", 0}, {"\x80", 0},                {"\xC3\x28", 0},
      {std::string("\xE2\x82\xAC") + "tail", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(length_of(c.bytes), c.length) << testing::PrintToString(c.bytes);
}

TEST(Utf8SequenceLength, AgreesWithTheDecoderOnEveryLeadAndSecondByte) {
  // Third and fourth bytes fixed to a continuation byte: the first two carry every rule.
  for (int lead = 0x80; lead <= 0xFF; ++lead)
    for (int second = 0; second <= 0xFF; ++second) {
      // Four bytes are the longest sequence there is, so no pair fails here for being truncated. A
      // shorter sequence just leaves the rest unread.
      std::string s{static_cast<char>(lead), static_cast<char>(second), '\x80', '\x80'};
      auto [cp, len] = support::utf8::decode_one(s, 0);
      // The decoder marks a fault as the replacement character with length 1. A real U+FFFD takes
      // three bytes, so the length has to be checked along with the code point.
      std::size_t want = cp == support::utf8::kReplacement && len == 1 ? 0 : len;
      ASSERT_EQ(length_of(s), want) << std::hex << lead << " " << second;
    }
}

// The count covers the bytes that still formed a possible start, and is 1 even for a bad lead. E2
// 82 followed by "(" gives 2, while E0 9F gives 1 because 9F may not follow E0. Input that ends
// inside a possible sequence is called incomplete instead.
TEST(Utf8FirstError, CountsTheBytesReadBeforeTheFault) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: valid
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", ""},
      {"", ""},
      {"0123456789\xFF", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},        // overlong lead
      {"\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong second byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"xy\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::utf8::first_error(c.bytes).value_or(""), c.error) << testing::PrintToString(c.bytes);
}

}  // namespace
