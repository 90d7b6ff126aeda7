// ASCII case folding: only A-Z fold, so UTF-8 bytes and near-miss punctuation never
// compare equal by accident.
#include <gtest/gtest.h>

#include "support/ascii.hpp"

namespace {

TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"HTTP", "http", true},
      {"", "", true},
      {"true", "TRUE ", false},       // lengths differ
      {"@", "`", false},              // 0x40 / 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É / é stay distinct
      {"%2E", "%2e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(support::ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
