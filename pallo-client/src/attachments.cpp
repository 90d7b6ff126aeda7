/*
 * Streams one attachment from the forge to a caller's callback and turns failures into short
 * texts. The token is checked before a client is built, and after the transfer a transport error
 * is reported ahead of a bad status. The sink and the final check both take 200 to 299 as success,
 * and must change together.
 */
#include "pallo-client/src/attachments.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pallo-client/src/keys.hpp"
#include "rivozud-api/client.hpp"

namespace pallo_client::attachments {

std::string status_message(int status, const support::Url& url) {
  std::string where = url.without_credentials().href();
  if (status == 404) return fmt::format("attachment not found at {}", where);
  std::string_view reason = rivozud::reason_phrase(status);
  return fmt::format("Rivozud returned {} {} downloading attachment from {}", status,
                     reason.empty() ? "<unknown status code>" : reason, where);
}

bool same_origin(const support::Url& a, const support::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_known_default() == b.port_or_known_default();
}

support::Result<void> download_attachment(const support::Url& url, const std::optional<std::string>& token,
                                          const std::function<bool(std::string_view)>& write) {
  if (token) {
    // Tab, visible ASCII, blank, or any byte from 0x80 up.
    bool ok = std::all_of(token->begin(), token->end(), [](char ch) {
      // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test without
      // this cast.
      auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
    if (!ok) return support::fail(std::string(kBadToken));
  }
  auto client = rivozud::Client::create(url, token, std::string(keys::kUserAgent));
  if (!client) return support::fail(std::string(kNoClient));

  // Set by the first piece, it separates a transfer that broke midway (kBodyFailed) from one that
  // failed before delivering anything (kNoResponse).
  bool body_started = false;
  rivozud::BodySink sink{[](int status) { return status >= 200 && status <= 299; },
                         [&](std::string_view piece) {
                           body_started = true;
                           return write(piece);
                         }};
  auto response = client->stream_raw(url, sink);
  if (!response) return support::fail(std::string(body_started ? kBodyFailed : kNoResponse));
  if (response->status < 200 || response->status > 299) return support::fail(status_message(response->status, url));
  return {};
}

}  // namespace pallo_client::attachments
