#include "support/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace support {

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  Sha256Digest out{};
  // The low-level calls are deprecated in OpenSSL 3 in favour of EVP, whose tables
  // are what this file keeps out of the executable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(out.data(), &ctx) != 1) {
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return std::nullopt;
  }
#pragma GCC diagnostic pop
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = sha256(bytes);
  if (!digest) return {};
  std::string out;
  out.reserve(digest->size() * 2);
  for (unsigned char b : *digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

bool digests_equal(const Sha256Digest& a, const Sha256Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace support
