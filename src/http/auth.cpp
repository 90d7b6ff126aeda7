#include "http/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace http {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; a zero digest then matches nothing
  // that a real token hashes to.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

BearerToken::BearerToken(std::string_view token) : digest_(sha256(token)) {}

std::optional<std::string_view> authorization_value(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return raw;
}

bool bearer_matches(std::optional<std::string_view> authorization, const BearerToken& token) {
  if (!authorization || authorization->size() < kBearerPrefix.size()) return false;
  if (authorization->substr(0, kBearerPrefix.size()) != kBearerPrefix) return false;
  auto given = sha256(authorization->substr(kBearerPrefix.size()));
  return CRYPTO_memcmp(given.data(), token.digest().data(), given.size()) == 0;
}

}  // namespace http
