/*
 * Sends HEAD and GET requests through libcurl and follows redirects itself. send loops over the
 * hops: refuse_hop judges each URL before one_hop makes a single request for it, with curl's own
 * redirect following switched off so that no target is contacted unjudged. During a request
 * on_header and on_body fill an Exchange, whose response then moves into the Hop that send
 * inspects. An HTTP error status is still a Response; a Failure means the exchange itself did not
 * succeed. URLs placed in messages here go through display, which removes credentials.
 */
#include "version/fetch.hpp"

#include <cstdlib>
#include <memory>

#include "support/ascii.hpp"
#include "support/curl_lazy.hpp"
#include "support/curl_options.hpp"
#include "support/curl_trust.hpp"

namespace version::fetch {
namespace {

using support::Report;
using support::ascii::iequals;

// The end is also stripped of CR and LF, because curl hands over a header line with its line
// ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the two callbacks gather during one request; curl holds a pointer to it, so it must outlive
// easy_perform.
struct Exchange {
  Response response;
  bool headers_done = false;
  bool saw_status = false;
};

// curl calls this once for each complete header line, which is not NUL-terminated. Returning
// anything but size * n would abort the transfer, so lines of no interest return it too.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx, or a proxy's CONNECT answer): forget earlier headers.
    ex->response.last_modified.reset();
    ex->response.content_type.reset();
    ex->saw_status = true;
    ex->headers_done = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line closes a header block; it counts only once a status line has been seen.
    ex->headers_done = ex->saw_status;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto name = line.substr(0, colon);
  auto value = trim_ows(line.substr(colon + 1));
  if (iequals(name, "last-modified")) {
    // Within one response the first such header wins; a repeated one is ignored.
    if (!ex->response.last_modified) ex->response.last_modified = std::string(value);
  } else if (iequals(name, "content-type")) {
    if (!ex->response.content_type) ex->response.content_type = std::string(value);
  }
  return size * n;
}

// Called once for each piece of the body as it arrives, so the pieces are joined here.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Exchange*>(user)->response.body.append(data, size * n);
  return size * n;
}

struct Hop {
  std::expected<Response, Failure> result;
  std::optional<std::string> redirect;  // absolute target of a 3xx with Location
};

Failure send_failure(std::string text) { return Failure{Failure::Kind::send, Report(std::move(text))}; }

// Makes one request and follows nothing: a redirect comes back as an ordinary result with its
// target set beside it.
Hop one_hop(Method method, const support::Url& url) {
  const auto& loaded = support::curl::api();
  if (!loaded) return {std::unexpected(send_failure(loaded.error())), {}};
  const support::curl::Api& curl = **loaded;
  std::unique_ptr<CURL, support::curl::EasyDeleter> h(curl.easy_init());
  if (!h) return {std::unexpected(send_failure("could not create an HTTP client")), {}};
  Exchange ex;
  // Zeroed so that an empty buffer later means curl left no message and the general text for the
  // code is used.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  // Every option must take: a request without, say, the protocol limit is not sent.
  CURLcode rc = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl.easy_setopt(c, option, value);
  };
  set(CURLOPT_URL, url.href().c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &ex);
  if (method == Method::head) set(CURLOPT_NOBODY, 1L);
  // Protocols, proxies, CA locations and time-outs as every request of the program has them.
  support::curl::CommonOptions common = support::curl::set_common_options(curl, c, url.scheme());
  // Keeps the first error: once rc holds one, set does nothing more and the check below returns
  // before anything is sent.
  if (rc == CURLE_OK) rc = common.code;
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (rc != CURLE_OK) return {std::unexpected(send_failure(curl.easy_strerror(rc))), {}};
  // A FIFO named as the trust store would hold the request for ever.
  if (url.scheme() == "https")
    if (auto refused = support::curl::unusable_trust_locations(support::curl::env_nonempty("SSL_CERT_FILE"),
                                                               support::curl::env_nonempty("SSL_CERT_DIR")))
      return {std::unexpected(send_failure(std::move(*refused))), {}};

  rc = curl.easy_perform(c);
  if (rc != CURLE_OK) {
    // curl's messages can quote the URL; show the redacted form instead.
    std::string text = errbuf[0] ? errbuf : curl.easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string full = url.href();
    if (auto at = text.find(full); at != std::string::npos) text.replace(at, full.size(), display(full));
    support::curl::scrub_proxy_userinfo(text, common.proxy);
    // Only a GET whose headers had all arrived can fail in its body; a HEAD has none, so its
    // failures count as send.
    Failure::Kind kind = ex.headers_done && method == Method::get ? Failure::Kind::body : Failure::Kind::send;
    return {std::unexpected(Failure{kind, Report(text)}), {}};
  }
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  // ex.response is moved from here on, so the status is read from hop.
  Hop hop{std::move(ex.response), {}};
  long status = hop.result->status;
  // Other 3xx answers, such as 300 and 304, are final and go back to the caller.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    // curl resolves a relative Location against the request URL and leaves this null when there
    // was none. The string belongs to the handle, so it is copied into hop before the handle is
    // freed.
    char* target = nullptr;
    if (curl.easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) hop.redirect = target;
  }
  return hop;
}

std::string strip_userinfo(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto auth_begin = scheme_end + 3;
  auto auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  // Searching from the end of the authority copes with an "@" inside a password: u:p@ss@host
  // leaves host. An "@" in the path or query lies outside the range searched.
  auto at = url.substr(auth_begin, auth_end - auth_begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_begin)) + std::string(url.substr(auth_begin + at + 1));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]") return true;
  // The prefix alone is not enough: 127.example.org has it too, so the parts are checked below.
  if (!host.starts_with("127.")) return false;
  // A dotted IPv4 address (the URL parser serialises every IPv4 form this way).
  int parts = 0;
  std::size_t i = 0;
  // Running while i equals the size makes a trailing dot yield an empty part, so "127.0.0.1." is
  // refused.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto part = host.substr(i, j - i);
    // At most three digits also keeps v from overflowing.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool transport_allowed(const support::Url& url) {
  if (url.scheme() == "https") return true;
  return url.scheme() == "http" && is_loopback_host(url.host());
}

std::optional<std::string> refuse_hop(const support::Url* previous, const support::Url& next) {
  // Stricter than the check below: a redirect from https to http on localhost is refused, though
  // the same URL is allowed as a first request.
  if (previous && previous->scheme() == "https" && next.scheme() != "https")
    return "refusing to follow a redirect from https to " + std::string(next.scheme()) + " (" +
           display(next.href()) + ")";
  if (!transport_allowed(next))
    return "refusing " + std::string(next.scheme()) + " request to " + display(next.href()) +
           ": only https, or plain http to a loopback host, is allowed";
  return std::nullopt;
}

std::string display(std::string_view url) {
  // Text that does not parse as a URL still loses its user info by plain string search.
  if (auto parsed = support::Url::parse(url)) return strip_userinfo(parsed->without_credentials().href());
  return strip_userinfo(url);
}

// A status missing from the table shows its number alone: 418 gives "HTTP client error (418) for
// url (...)".
std::string status_error(long status, std::string_view url) {
  const char* reason = "";
  switch (status) {
    case 300: reason = " Multiple Choices"; break;
    case 301: reason = " Moved Permanently"; break;
    case 302: reason = " Found"; break;
    case 303: reason = " See Other"; break;
    case 304: reason = " Not Modified"; break;
    case 307: reason = " Temporary Redirect"; break;
    case 308: reason = " Permanent Redirect"; break;
    case 400: reason = " Bad Request"; break;
    case 401: reason = " Unauthorized"; break;
    case 403: reason = " Forbidden"; break;
    case 404: reason = " Not Found"; break;
    case 405: reason = " Method Not Allowed"; break;
    case 410: reason = " Gone"; break;
    case 429: reason = " Too Many Requests"; break;
    case 500: reason = " Internal Server Error"; break;
    case 502: reason = " Bad Gateway"; break;
    case 503: reason = " Service Unavailable"; break;
    case 504: reason = " Gateway Timeout"; break;
    default: break;
  }
  const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "status";
  return "HTTP " + std::string(kind) + " (" + std::to_string(status) + reason + ") for url (" + display(url) + ")";
}

std::expected<Response, Failure> send(Method method, const std::string& url_text) {
  auto url = support::Url::parse(url_text);
  if (!url) return std::unexpected(send_failure("invalid URL: " + url.error()));
  std::optional<support::Url> previous;
  for (int redirects = 0;; ++redirects) {
    // Runs for the first URL as well, with no previous one to compare.
    if (auto refusal = refuse_hop(previous ? &*previous : nullptr, *url))
      return std::unexpected(send_failure(std::move(*refusal)));
    Hop hop = one_hop(method, *url);
    if (!hop.result || !hop.redirect) return std::move(hop.result);
    // Reached when one more redirect is asked for after kMaxRedirects were followed, so at most
    // kMaxRedirects + 1 requests go out.
    if (redirects == kMaxRedirects)
      return std::unexpected(send_failure("too many redirects (more than " + std::to_string(kMaxRedirects) + ")"));
    auto next = support::Url::parse(*hop.redirect);
    if (!next) return std::unexpected(send_failure("invalid redirect target: " + next.error()));
    // The current URL must move to previous before the next one replaces it, or refuse_hop could
    // not notice a step down from https.
    previous = std::move(*url);
    url = std::move(next);
  }
}

}  // namespace version::fetch
