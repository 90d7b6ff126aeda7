// The bearer check in front of every request of the HTTP transport. The token is
// kept only as its SHA-256 digest and compared in constant time.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace http {

inline constexpr std::string_view kBearerPrefix = "Bearer ";

class BearerToken {
 public:
  explicit BearerToken(std::string_view token);
  const std::array<unsigned char, 32>& digest() const { return digest_; }

 private:
  std::array<unsigned char, 32> digest_;
};

std::array<unsigned char, 32> sha256(std::string_view bytes);

// True when the value is "Bearer " followed by exactly the token (no trimming).
bool bearer_matches(std::optional<std::string_view> authorization, const BearerToken& token);

// The Authorization value as the check sees it: a value holding bytes other than tab
// and visible ASCII counts as absent.
std::optional<std::string_view> authorization_value(std::optional<std::string_view> raw);

// The middleware: runs `next` for an authorised request, else answers `refuse()` (401).
template <class Next, class Refuse>
auto require_bearer(const BearerToken& token, std::optional<std::string_view> authorization, Next&& next,
                    Refuse&& refuse) -> decltype(next()) {
  if (!bearer_matches(authorization_value(authorization), token)) return refuse();
  return next();
}

}  // namespace http
