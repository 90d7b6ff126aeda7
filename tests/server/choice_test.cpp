// Enumerated arguments: ASCII-only case folding, exact names, the refusal text.
#include <gtest/gtest.h>

#include "server/choice.hpp"

TEST(ParseChoice, MatchesAsciiCaseInsensitivelyAndRefusesAnythingElse) {
  constexpr std::string_view kVisibility = "public|limited|private";
  struct Case {
    std::string value;
    // Holds the spelling from the list that a match must return, whatever case was typed; nullopt
    // marks a value that must be refused.
    std::optional<std::string> matched;
  };
  // "pub" and "public|limited" both occur inside the list text, so a plain substring search would
  // wrongly accept them.
  const Case cases[] = {
      {"PUBLIC", "public"}, {"Public", "public"}, {"private", "private"}, {"limited", "limited"},
      {" public", std::nullopt}, {"public ", std::nullopt}, {"", std::nullopt},
      {"PUBL\xC4\xB0" "C", std::nullopt},  // a dotted capital I is not an ASCII letter
      {"pub", std::nullopt}, {"public|limited", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = server::parse_choice("visibility", std::string_view(c.value), kVisibility);
    if (c.matched) {
      // ASSERT leaves the test here on failure, so an errored result is never dereferenced below.
      ASSERT_TRUE(r.has_value()) << c.value;
      EXPECT_EQ(*r, *c.matched);
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().code, -32600);
      EXPECT_EQ(r.error().message, "unknown visibility `" + c.value + "`; expected one of public|limited|private");
    }
  }
  // An absent argument succeeds with an empty optional, whereas the present but empty string above
  // is an error.
  auto absent = server::parse_choice("sort", std::optional<std::string>{}, "oldest|newest");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}
