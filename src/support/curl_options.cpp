/*
 * Reads proxy and CA settings from the environment at each call and applies them to an easy handle
 * through the loaded function table. The proxy string goes back to the caller with the result
 * code, ready for scrub_proxy_userinfo() to take its user-info out of a message.
 */
#include "support/curl_options.hpp"

#include <climits>
#include <cstdlib>

#include "support/scrub.hpp"

namespace support::curl {
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

namespace {

// Lower case first, as curl and most tools read them.
const char* env_either(const char* lower, const char* upper) {
  const char* v = env_nonempty(lower);
  return v ? v : env_nonempty(upper);
}

}  // namespace

std::string proxy_from_env(std::string_view scheme) {
  const char* found = scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY")
                                        : env_either("http_proxy", "HTTP_PROXY");
  if (!found) found = env_either("all_proxy", "ALL_PROXY");
  return found ? found : "";
}

CommonOptions set_common_options(const Api& curl, CURL* handle, std::string_view scheme) {
  CommonOptions out;
  auto set = [&](auto option, auto value) {
    // After a refusal the later calls do nothing, so code keeps the first error.
    if (out.code == CURLE_OK) out.code = curl.easy_setopt(handle, option, value);
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // No time-outs: curl's connect phase otherwise gives up after 300 seconds.
  set(CURLOPT_TIMEOUT, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));  // the largest curl takes (~24 days)

  out.proxy = proxy_from_env(scheme);
  set(CURLOPT_PROXY, out.proxy.c_str());  // "" also stops curl's own lookup
  if (const char* no_proxy = env_either("no_proxy", "NO_PROXY")) set(CURLOPT_NOPROXY, no_proxy);

  // When unset, the handle keeps the CA location it already has.
  if (const char* file = env_nonempty("SSL_CERT_FILE")) set(CURLOPT_CAINFO, file);
  if (const char* dir = env_nonempty("SSL_CERT_DIR")) set(CURLOPT_CAPATH, dir);
  return out;
}

void scrub_proxy_userinfo(std::string& text, std::string_view proxy) {
  auto at = proxy.find('@');
  if (at == std::string_view::npos) return;
  auto start = proxy.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  if (at <= start) return;
  std::string_view secret = proxy.substr(start, at - start);
  // A single character is too common in ordinary text to search for.
  if (secret.size() < 2) return;
  scrub(text, secret);
}

}  // namespace support::curl
