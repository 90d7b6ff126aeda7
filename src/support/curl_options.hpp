// The easy-handle settings every outgoing request of the program shares, so the forge
// client and the registry fetch cannot drift apart: http and https only, the
// conventional proxy variables in either letter case, the CA locations from
// SSL_CERT_FILE / SSL_CERT_DIR, and no time-outs.
#pragma once

#include <string>
#include <string_view>

#include "support/curl_lazy.hpp"

namespace support::curl {

struct CommonOptions {
  CURLcode code = CURLE_OK;  // the first option libcurl refused; CURLE_OK when all took
  std::string proxy;         // the proxy URL in use, "" for none (may carry user-info)
};

// An environment variable's value, or null when it is unset or empty.
const char* env_nonempty(const char* name);

// The proxy for a request with this URL scheme: https_proxy/HTTPS_PROXY for https,
// http_proxy/HTTP_PROXY otherwise, then all_proxy/ALL_PROXY; lower case first, empty
// values ignored. "" when none is set.
std::string proxy_from_env(std::string_view scheme);

// Sets the shared options on `handle` for a request with this URL scheme. The proxy is
// always set explicitly ("" for none), so that libcurl's own environment lookup, which
// knows only some of the variables, never applies. Stops at the first refused option.
CommonOptions set_common_options(const Api& curl, CURL* handle, std::string_view scheme);

// Replaces the user-info of `proxy`, where curl's message quotes it, by "***".
void scrub_proxy_userinfo(std::string& text, std::string_view proxy);

}  // namespace support::curl
