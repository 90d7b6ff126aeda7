#include <gtest/gtest.h>

#include "version/update.hpp"

namespace {

using version::update::decode_text;
using version::update::first_hex_64;
using version::update::parse_sha256_sidecar;
using version::update::sha256_hex;

const std::string kDigest = sha256_hex("abc");

TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kDigest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ParseSha256Sidecar, FindsTheFirstDigestInEveryPublishedShape) {
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::optional<std::string> digest;
  } cases[] = {
      {kDigest, kDigest},
      {kDigest + "  kestrune-linux-x86_64\n", kDigest},
      {"SHA256 (kestrune-linux-x86_64) = " + kDigest + "\n", kDigest},
      {upper + "\n", kDigest},
      {"# checksums\r\n" + kDigest + " *kestrune-linux-x86_64\r\n", kDigest},
      {kDigest + "  kestrune\nrelease=notes\n", kDigest},  // last "=" holds no digest
      {"\t " + kDigest + "\u00a0file", kDigest},             // no-break space ends the token
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
      {"x = y\n" + kDigest.substr(1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sha256_sidecar(c.text), c.digest) << c.text;
  EXPECT_EQ(first_hex_64("   "), std::nullopt);
}

TEST(DecodeText, ByteOrderMarkThenCharsetThenUtf8) {
  auto utf16 = [](std::string_view ascii, bool little) {
    std::string out;
    for (char c : ascii) {
      if (little) out += c, out += '\0';
      else out += '\0', out += c;
    }
    return out;
  };
  EXPECT_EQ(decode_text("\xFF\xFE" + utf16("ab\n", true), std::nullopt), "ab\n");
  EXPECT_EQ(decode_text("\xFE\xFF" + utf16("ab", false), "text/plain; charset=utf-8"), "ab");
  EXPECT_EQ(decode_text("\xEF\xBB\xBF" "ab", "text/plain; charset=utf-16"), "ab");
  EXPECT_EQ(decode_text(utf16("ab", true), "text/plain; charset=\"UTF-16LE\""), "ab");
  EXPECT_EQ(decode_text("caf\xE9", "text/plain;charset=latin1"), "caf\u00e9");
  EXPECT_EQ(decode_text("caf\xE9", "text/plain; charset=no-such-label"), "caf\uFFFD");
  EXPECT_EQ(decode_text("caf\xE9", "not a media type; charset=latin1"), "caf\uFFFD");
  // A UTF-16 checksum file still yields its digest.
  EXPECT_EQ(parse_sha256_sidecar(decode_text("\xFF\xFE" + utf16(kDigest + "  f\r\n", true), std::nullopt)),
            kDigest);
}

}  // namespace
