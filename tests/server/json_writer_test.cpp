// The pretty writer of tool answers: byte for byte what nlohmann's dump(2) writes,
// and its error text where dump refuses (invalid UTF-8).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "server/error.hpp"

namespace {

using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

// server::json against dump(2, ' ', false, strict): same text, or the same error.
template <class V>
void expect_like_dump(const V& v, const std::string& label) {
  std::string expected;
  std::string error;
  try {
    expected = v.dump(2, ' ', false, V::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
  }
  auto got = server::json(v);
  if (error.empty()) {
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    EXPECT_EQ(*got, expected) << label;
  } else {
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().code, server::kInternalError) << label;
    EXPECT_EQ(got.error().message, error) << label;
  }
}

TEST(JsonWriter, MatchesDumpOnACorpus) {
  const double inf = std::numeric_limits<double>::infinity();
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f\"\\/";
  std::vector<OJ> corpus = {
      nullptr, true, false, 0, -1, 42u,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0, -0.0, 0.1, 1.0, -2.5, 1e300, 1.5e-7, 123456789012345680000.0, 5e-324, 1e15, 1e16, 1e-5, 0.0001,
      inf, -inf, std::nan(""),
      "", "plain", controls, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
      "a long string of plain text that crosses several eight-byte words \" in the middle",
      OJ::object(), OJ::array(), OJ::array({OJ::array(), OJ::object(), OJ::array({OJ::array()})}),
      OJ{{"z", OJ::object()}, {"a", OJ::array()}, {"m", {{"k\n\"", {1, 2.5, "x", nullptr, false}}}}},
      OJ{{"", ""}, {"\xC3\xA9t\xC3\xA9", {{"deep", {{"deeper", {{"deepest", OJ::array({1})}}}}}}}},
  };
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    expect_like_dump(corpus[i], "ordered #" + std::to_string(i));
    expect_like_dump(J(corpus[i]), "sorted #" + std::to_string(i));
  }
  expect_like_dump(OJ(corpus), "the whole corpus");
  expect_like_dump(J(corpus), "the whole corpus, sorted");
}

TEST(JsonWriter, EveryEscapeAtEveryPosition) {
  // A special byte at each offset of a longer string, so that both the word-at-a-time
  // scan and the byte loop meet it.
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                             "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string s(17, 'x');
      s.insert(at, sp);
      expect_like_dump(OJ(s), "special at " + std::to_string(at));
      expect_like_dump(OJ{{s, s}}, "special in a key at " + std::to_string(at));
    }
  }
}

TEST(JsonWriter, InvalidUtf8IsRefusedWithDumpsText) {
  const std::vector<std::string> bad = {
      "\xff", "ab\xC3", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\x80", "\xE2\x82", "\xF0\x9F\x98", "0123456789\xC3(", "\xE2\x28\xA1",
  };
  for (const auto& s : bad) {
    expect_like_dump(OJ(s), "value");
    expect_like_dump(J{{s, 1}}, "key");
    expect_like_dump(OJ::array({"fine", OJ{{"k", s}}}), "nested");
  }
}

TEST(JsonWriter, RandomStringsMatchDump) {
  // Bytes drawn mostly from the ranges that matter: ASCII, controls, lead and
  // continuation bytes of every length.
  std::mt19937 rng(20240501);
  const std::string alphabet =
      std::string("aZ09 \"\\/\b\f\n\r\t\x01\x1f\x7f") +
      "\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec\xed\xee\xef\xf0\xf1\xf3\xf4\xf5\xff";
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) {
      if (rng() % 3 == 0) {
        s += alphabet[rng() % alphabet.size()];
      } else {
        s += "x\xC3\xA9\xE2\x82\xAC"[rng() % 6];  // valid pieces and broken halves
      }
    }
    expect_like_dump(OJ{{"k", s}}, "random #" + std::to_string(n));
  }
}

TEST(JsonWriter, DeepNestingWrittenOrRefusedWithoutCrashing) {
  auto nested = [](std::size_t depth) {
    return J::parse(std::string(depth, '[') + "1" + std::string(depth, ']'));
  };
  expect_like_dump(nested(2048), "deepest written");
  // Far beyond what a thread's stack can recurse through: a clean -32603.
  for (std::size_t depth : {2049u, 100000u}) {
    auto r = server::json(nested(depth));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, server::kInternalError);
    EXPECT_EQ(r.error().message, "the answer is nested too deeply to be written as JSON");
  }
}

}  // namespace
