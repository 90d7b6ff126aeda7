// Date-time texts of the freshness check: the registry's Last-Modified (RFC 2822,
// obsolete zone names included, so the HTTP "GMT" form parses) and the build time
// (RFC 3339).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace version::dates {

// An instant: whole seconds since the epoch plus nanoseconds (kept apart so years up
// to 9999 fit).
struct Instant {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

std::optional<Instant> parse_rfc2822(std::string_view text);
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace version::dates
