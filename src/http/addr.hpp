// The listen address of the HTTP transport (MCP_HTTP_ADDR).
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "support/report.hpp"

namespace http {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:8080";

// An IPv4 address and port ("127.0.0.1:8080") or a bracketed IPv6 address and port
// ("[::1]:8080"); no host names, no blanks. Absent means the default address.
support::Result<boost::asio::ip::tcp::endpoint> resolve_addr(std::optional<std::string_view> value);

// The same parse without the report (nothing when the text is not a socket address).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace http
