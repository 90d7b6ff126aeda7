// The Host allow-list that keeps browsers on other sites (DNS rebinding) away from a
// server bound to a local address.
#pragma once

#include <optional>
#include <string_view>

namespace http {

inline constexpr std::string_view kMissingHost = "Bad Request: missing Host header";
inline constexpr std::string_view kHostEncoding = "Bad Request: Invalid Host header encoding";
inline constexpr std::string_view kInvalidHost = "Bad Request: Invalid Host header";
inline constexpr std::string_view kHostNotAllowed = "Forbidden: Host header is not allowed";

struct HostRefusal {
  int status;
  std::string_view text;
  friend bool operator==(const HostRefusal&, const HostRefusal&) = default;
};

// The host name of an authority ("localhost:8080" -> "localhost", "[::1]:80" -> "::1"),
// or nothing when the text is not a valid host with an optional port.
std::optional<std::string_view> authority_host(std::string_view authority);

// Checks the Host header (or, without one, the authority of an absolute target).
// Allowed names: localhost, 127.0.0.1 and ::1, in any letter case, any port.
std::optional<HostRefusal> check_host(std::optional<std::string_view> host);

}  // namespace http
