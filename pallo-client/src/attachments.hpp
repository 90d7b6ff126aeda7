// The download of an attachment from its address on the forge (outside the REST API).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/report.hpp"
#include "support/url.hpp"

namespace pallo_client::attachments {

inline constexpr std::string_view kBadToken = "token is not a valid HTTP header value";
inline constexpr std::string_view kNoClient = "failed to build HTTP client";
inline constexpr std::string_view kNoResponse = "request to Rivozud failed";
inline constexpr std::string_view kBodyFailed = "could not read attachment body from Rivozud";

// The failure of an attachment address that answered `status` (not 2xx):
// "attachment not found at {url}" for 404, else
// "Rivozud returned {status} {reason} downloading attachment from {url}".
std::string status_message(int status, const support::Url& url);

// True when both URLs have the same scheme, host and port (a default port counts as
// written): only there may the forge's token travel.
bool same_origin(const support::Url& a, const support::Url& b);

// GET `url` with the pallo user agent and, when a token is given, the header
// "Authorization: token {token}", following redirects (the token only while they stay
// on the origin of `url`). A 2xx body goes to `write` piece by piece as it arrives, as
// the forge sent it (false stops the transfer); nothing reaches it for any other
// status. The failures carry the texts above; a refused redirect is kNoResponse.
support::Result<void> download_attachment(const support::Url& url, const std::optional<std::string>& token,
                                          const std::function<bool(std::string_view)>& write);

}  // namespace pallo_client::attachments
