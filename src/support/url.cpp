// PLACEHOLDER: replaced by the real WHATWG parser.
#include "support/url.hpp"

namespace support {

std::expected<Url, std::string> Url::parse(std::string_view input) {
  auto colon = input.find("://");
  if (colon == std::string_view::npos) return std::unexpected(std::string("relative URL without a base"));
  Url u;
  u.href_ = std::string(input);
  u.scheme_end_ = static_cast<std::uint32_t>(colon);
  u.host_begin_ = static_cast<std::uint32_t>(colon + 3);
  auto slash = input.find('/', colon + 3);
  if (slash == std::string_view::npos) { u.href_ += '/'; slash = input.size(); }
  u.host_end_ = static_cast<std::uint32_t>(slash);
  if (u.host_end_ == u.host_begin_) return std::unexpected(std::string("empty host"));
  u.has_host_ = true;
  u.path_begin_ = static_cast<std::uint32_t>(slash);
  u.path_end_ = static_cast<std::uint32_t>(u.href_.size());
  return u;
}
std::expected<Url, std::string> Url::join(std::string_view reference) const {
  if (reference.starts_with("/")) return parse(origin() + std::string(reference));
  return parse(reference);
}
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username() const { return {}; }
std::string_view Url::password() const { return {}; }
std::string_view Url::host() const { return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_); }
bool Url::has_host() const { return has_host_; }
std::optional<std::uint16_t> Url::port() const { return port_; }
std::optional<std::uint16_t> Url::port_or_known_default() const { return port_; }
std::string_view Url::path() const { return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_); }
std::optional<std::string_view> Url::query() const { return std::nullopt; }
std::optional<std::string_view> Url::fragment() const { return std::nullopt; }
bool Url::is_special() const { return true; }
Url Url::without_credentials() const { return *this; }
std::string Url::origin() const { return std::string(scheme()) + "://" + std::string(host()); }

}  // namespace support
