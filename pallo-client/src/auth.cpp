// The authenticated forge client of a stored login, with the renewal of expired
// OAuth logins.
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pallo-client/src/client_info.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "support/call_context.hpp"

namespace pallo_client::keys {
namespace {

support::Report client_error(const rivozud::Error& e) { return support::Report(e.display()); }

// The HTTP client's wording for an answer that does not have the expected shape.
support::Report decode_error(std::string_view detail) {
  return support::Report("error decoding response body: " + std::string(detail));
}

struct Grant {
  std::string access_token;
  std::string refresh_token;
  std::uint32_t expires_in = 0;
};

support::Result<Grant> decode_grant(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(decode_error("expected a JSON object"));
  if (!doc.is_object()) return std::unexpected(decode_error("invalid type, expected struct AccessTokenResponse"));
  Grant g;
  for (const char* field : {"access_token", "refresh_token", "token_type", "expires_in"})
    if (!doc.contains(field)) return std::unexpected(decode_error("missing field `" + std::string(field) + "`"));
  for (const char* field : {"access_token", "refresh_token", "token_type"})
    if (!doc[field].is_string())
      return std::unexpected(decode_error("invalid type for `" + std::string(field) + "`, expected a string"));
  const auto& e = doc["expires_in"];
  if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 0xFFFFFFFFull)
    return std::unexpected(decode_error("invalid value for `expires_in`, expected u32"));
  g.access_token = doc["access_token"].get<std::string>();
  g.refresh_token = doc["refresh_token"].get<std::string>();
  g.expires_in = static_cast<std::uint32_t>(e.get<std::uint64_t>());
  return g;
}

// One renewal per host at a time in this process. The forge may rotate the refresh
// token, or revoke the whole login when a spent one comes back; so calls that find the
// same login expired must not each send the refresh token they loaded.
std::timed_mutex& renewal_lock(const std::string& host) {
  static std::mutex guard;
  static std::map<std::string, std::timed_mutex> locks;  // nodes never move
  std::lock_guard lock(guard);
  return locks[host];
}

bool expired(const LoginInfo& login, const Clock& now) {
  const auto* oauth = std::get_if<OAuthLogin>(&login.kind);
  return oauth && now() >= oauth->expires_at.instant();
}

}  // namespace

std::chrono::sys_time<std::chrono::nanoseconds> utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

support::Result<void> LoginInfo::refresh(const support::Url& url, const Clock& now) {
  auto* login = std::get_if<OAuthLogin>(&kind);
  if (!login) return {};

  auto anonymous = rivozud::Client::create(url, std::nullopt, std::string(kUserAgent));
  if (!anonymous) return std::unexpected(client_error(anonymous.error()));

  auto client_id = client_info::get_client_info_for(url);
  if (!client_id) return std::unexpected(client_id.error());
  if (!*client_id)
    // The URL's user-info (a password, often) stays out of the message.
    return support::fail("Can't refresh token: no client info for " + url.without_credentials().href() + ".");

  auto endpoint = url.join("login/oauth/access_token");
  if (!endpoint) return support::fail(endpoint.error());

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = login->refresh_token;
  body["client_id"] = **client_id;
  body["client_secret"] = "";
  auto answer = anonymous->send_raw("POST", *endpoint,
                                    body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                    "application/json");
  if (!answer) return std::unexpected(client_error(answer.error()));

  if (answer->status == 200) {
    auto grant = decode_grant(answer->body);
    if (!grant) return std::unexpected(grant.error());
    auto granted = std::chrono::seconds(grant->expires_in > 60 ? grant->expires_in - 60 : 0);
    login->token = std::move(grant->access_token);
    login->refresh_token = std::move(grant->refresh_token);
    login->expires_at = OffsetDateTime::from_instant(now() + granted);
    return {};
  }
  if (answer->status >= 400 && answer->status <= 499) {
    auto doc = nlohmann::json::parse(answer->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(decode_error("expected a JSON object"));
    auto it = doc.find("error_description");
    if (it == doc.end()) return std::unexpected(decode_error("missing field `error_description`"));
    if (!it->is_string()) return std::unexpected(decode_error("invalid type for `error_description`, expected a string"));
    return support::fail("api error: " + it->get<std::string>());
  }
  return support::fail("unexpected status code " + std::to_string(answer->status) + " " +
                       std::string(rivozud::reason_phrase(answer->status)));
}

support::Result<rivozud::Client> KeyInfo::get_api(const support::Url& url, const Clock& now) {
  LoginInfo* found = get_login(url);
  if (!found) {
    auto client = rivozud::Client::create(url, std::nullopt, std::string(kUserAgent));
    if (!client) return std::unexpected(client_error(client.error()));
    return std::move(*client);
  }
  std::unique_lock<std::timed_mutex> renewing;
  if (expired(*found, now)) {
    // The wait for another call's renewal ends when this call is cancelled.
    renewing = std::unique_lock(renewal_lock(std::string(url_resolve::host_name(url))), std::defer_lock);
    while (!renewing.try_lock_for(std::chrono::milliseconds(100)))
      if (const auto* call = support::CallContext::current(); call && call->cancelled())
        return support::fail("the request was cancelled");
    // Another call may have renewed the login since this store was read: the file then
    // holds its tokens (the old refresh token is spent), and this call goes on with them.
    if (auto current = load()) {
      const LoginInfo* saved = current->get_login(url);
      if (saved && *saved != *found) {
        *this = std::move(*current);
        found = get_login(url);
      }
    }
  }
  // Renew a copy, so a failure anywhere below leaves the store as it was.
  LoginInfo login = *found;
  bool renewed = false;
  if (expired(login, now)) {
    // The renewal runs to its end even when the call is cancelled meanwhile: an answer
    // dropped halfway would leave keys.json with a refresh token the forge has spent.
    support::CallContext uncancelled;
    support::CallContext::Scope scope(uncancelled);
    if (auto r = login.refresh(url, now); !r) return std::unexpected(r.error());
    renewed = true;
  }
  auto client = rivozud::Client::create(url, login.token(), std::string(kUserAgent));
  if (!client) return std::unexpected(client_error(client.error()));
  if (renewed) {
    *found = std::move(login);
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
  }
  return std::move(*client);
}

}  // namespace pallo_client::keys
