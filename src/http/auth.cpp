#include "http/auth.hpp"

#include "support/sha256.hpp"

namespace http {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  // A failed digest (never seen with valid arguments) leaves the stored token all
  // zeros; bearer_matches refuses a value whose own digest fails, so the two never
  // meet.
  return support::sha256(bytes).value_or(support::Sha256Digest{});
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
  auto given = support::sha256(authorization->substr(kBearerPrefix.size()));
  return given && support::digests_equal(*given, token.digest());
}

}  // namespace http
