/*
 * Parses a numeric listen address into an endpoint without any name lookup. The text is split into
 * address and port, each half has its own strict parser, and both must succeed. resolve_addr
 * supplies the default and turns a failed parse into a report that quotes the text.
 */
#include "http/addr.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace http {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// inet_pton is strict: four decimal parts, no leading zeros, no blanks.
std::optional<boost::asio::ip::address_v4> parse_v4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  boost::asio::ip::address_v4::bytes_type bytes;
  // Both sides hold the bytes in network order, so they are copied without swapping.
  std::memcpy(bytes.data(), &a, 4);
  return boost::asio::ip::address_v4(bytes);
}

// An IPv6 address, optionally with a numeric scope ("fe80::1%2").
std::optional<boost::asio::ip::address_v6> parse_v6(std::string_view text) {
  unsigned long scope = 0;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    std::string_view digits = text.substr(pct + 1);
    // Ten digits are enough for 4294967295, the largest scope accepted below.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      scope = scope * 10 + static_cast<unsigned long>(c - '0');
    }
    if (scope > 0xFFFFFFFFul) return std::nullopt;
    text = text.substr(0, pct);
  }
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &a, 16);
  return boost::asio::ip::address_v6(bytes, static_cast<boost::asio::ip::scope_id_type>(scope));
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:8080" the bracket closes at index 4, the address is the 3 characters from index 1
    // and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto ip = parse_v6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(*ip, *port);
  }
  // An IPv6 address without brackets fails here: "::1:80" splits into "::1" and "80", and parse_v4
  // refuses the first.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(*ip, *port);
}

support::Result<boost::asio::ip::tcp::endpoint> resolve_addr(std::optional<std::string_view> value) {
  std::string_view text = value.value_or(kDefaultAddr);
  if (auto ep = parse_socket_addr(text)) return *ep;
  return std::unexpected(
      support::Report("invalid socket address syntax").context("invalid MCP_HTTP_ADDR `" + std::string(text) + "`"));
}

}  // namespace http
