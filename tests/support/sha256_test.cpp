// SHA-256 through OpenSSL's low-level calls: the published test vectors and the compare.
#include <gtest/gtest.h>

#include <string>

#include "support/sha256.hpp"

namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::sha256_hex(c.input), c.hex) << c.input.size();
}

TEST(Sha256, DigestsCompareByEveryByte) {
  auto a = support::sha256("token").value();
  EXPECT_TRUE(support::digests_equal(a, support::sha256("token").value()));
  EXPECT_FALSE(support::digests_equal(a, support::sha256("tokem").value()));
  auto last = a;
  last[31] ^= 1;
  EXPECT_FALSE(support::digests_equal(a, last));
}

}  // namespace
