// The secret scrubber: every occurrence masked, the mask itself never searched again.
#include <gtest/gtest.h>

#include "support/scrub.hpp"

namespace {

TEST(Scrub, MasksEveryOccurrenceOnce) {
  struct Case {
    std::string text, secret, mask, want;
  } cases[] = {
      {"token s3cret refused: s3cret", "s3cret", "***", "token *** refused: ***"},
      // A secret found inside its own mask: each occurrence is masked once and the
      // search goes on behind the mask (this looped for ever when it restarted there).
      {"pw ** and **", "**", "***", "pw *** and ***"},
      {"****", "**", "***", "******"},
      {"a*b", "*", "**", "a**b"},
      {"x [redacted] x", "redacted", "[redacted]", "x [[redacted]] x"},
      {"no secret here", "s3cret", "***", "no secret here"},
      {"empty secret", "", "***", "empty secret"},
      {"", "s3cret", "***", ""},
  };
  for (auto c : cases) {
    support::scrub(c.text, c.secret, c.mask);
    EXPECT_EQ(c.text, c.want) << c.secret;
  }
}

}  // namespace
