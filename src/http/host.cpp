/*
 * Judges a Host value by its text alone: check_host() screens the bytes, lets authority_host()
 * split off and validate the name, then compares that name with the allowed spellings. No result
 * means allowed; malformed text gives 400 and a well-formed name off the list 403. Nothing is
 * resolved or decoded, so "[0:0:0:0:0:0:0:1]" is valid yet refused with 403.
 */
#include "http/host.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "support/ascii.hpp"

namespace http {
namespace {

using support::ascii::iequals;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// reg-name: unreserved, sub-delims and percent escapes; or a dotted IPv4 address
// (which is made of the same characters).
bool valid_reg_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches
      // the size 3, so s[3] is never read.
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!ok) return false;
  }
  return true;
}

bool valid_port(std::string_view s) {
  // At most five digits keep the value below 100000, so it cannot overflow. An empty port, as in
  // "localhost:", passes.
  if (s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::optional<std::string_view> authority_host(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return std::nullopt;
    // inet_pton needs a terminated string, which a view into the header is not.
    std::string text(inside);
    std::array<unsigned char, 16> buf{};
    if (text.size() > 45 || ::inet_pton(AF_INET6, text.c_str(), buf.data()) != 1) return std::nullopt;
    return inside;
  }
  std::string_view host = authority;
  // An IPv6 address without brackets fails here: "::1" splits at its first colon and leaves ":1"
  // as the port.
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!valid_port(authority.substr(colon + 1))) return std::nullopt;
  }
  if (!valid_reg_name(host)) return std::nullopt;
  return host;
}

std::optional<HostRefusal> check_host(std::optional<std::string_view> host) {
  if (!host) return HostRefusal{400, kMissingHost};
  for (unsigned char c : *host)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return HostRefusal{400, kHostEncoding};
  auto name = authority_host(*host);
  if (!name) return HostRefusal{400, kInvalidHost};
  if (iequals(*name, "localhost") || *name == "127.0.0.1" || iequals(*name, "::1")) return std::nullopt;
  return HostRefusal{403, kHostNotAllowed};
}

}  // namespace http
