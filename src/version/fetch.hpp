// The HTTP requests of `kestrune version`: one libcurl easy handle per hop, redirects
// followed here (at most 10) so every hop can be checked: https, or plain http to a
// loopback host, and never from https down to http. No time-outs; proxies and CA
// locations from the conventional environment variables.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/report.hpp"
#include "support/url.hpp"

namespace version::fetch {

inline constexpr int kMaxRedirects = 10;

enum class Method { head, get };

struct Response {
  long status = 0;
  std::optional<std::string> last_modified;  // the first Last-Modified, as sent
  std::optional<std::string> content_type;
  std::string body;  // empty for HEAD
};

struct Failure {
  // send: the request could not be sent or got no (usable) answer;
  // body: the answer's header arrived but reading its body failed.
  enum class Kind { send, body } kind;
  support::Report cause;
};

std::expected<Response, Failure> send(Method method, const std::string& url);

// True for localhost, 127.0.0.0/8 and [::1] (the host as support::Url serialises it).
bool is_loopback_host(std::string_view host);
// https anywhere, plain http only to a loopback host.
bool transport_allowed(const support::Url& url);
// Why a request to `next` is refused, when it is: a scheme other than https (plain
// http only to a loopback host), or a redirect from https (`previous`) to anything else.
std::optional<std::string> refuse_hop(const support::Url* previous, const support::Url& next);
// The URL as messages show it: without user name and password.
std::string display(std::string_view url);
// "HTTP status 404 Not Found for url (<url>)": the cause of a non-2xx answer.
std::string status_error(long status, std::string_view url);

}  // namespace version::fetch
