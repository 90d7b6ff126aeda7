// The authenticated forge client of a stored login, with the renewal of expired
// OAuth logins.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "pallo-client/src/cancel.hpp"
#include "pallo-client/src/client_info.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_json.hpp"
#include "pallo-client/src/keys_lock.hpp"
#include "pallo-client/src/renewal.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "support/call_context.hpp"
#include "support/unique_fd.hpp"

namespace pallo_client::keys {
namespace {

using namespace std::chrono_literals;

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

// A client for `url` with `token`, or an anonymous one.
support::Result<rivozud::Client> client_for(const support::Url& url, std::optional<std::string> token) {
  auto client = rivozud::Client::create(url, std::move(token), std::string(kUserAgent));
  if (!client) return std::unexpected(client_error(client.error()));
  return std::move(*client);
}

}  // namespace

std::chrono::sys_time<std::chrono::nanoseconds> utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

support::Result<void> LoginInfo::refresh(const support::Url& url, const Clock& now, std::chrono::seconds stall_limit,
                                         std::chrono::seconds request_limit) {
  auto* login = std::get_if<OAuthLogin>(&kind);
  if (!login) return {};

  auto anonymous = client_for(url, std::nullopt);
  if (!anonymous) return std::unexpected(anonymous.error());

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
  auto answer = anonymous->with_stall_limit(stall_limit)
                    .with_request_limit(request_limit)
                    .send_raw("POST", *endpoint,
                              body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                              "application/json");
  if (!answer && answer.error().kind == rivozud::ErrorKind::Overran)
    return support::fail("the token endpoint did not finish its answer within " +
                         std::to_string(request_limit.count()) + " s");
  if (!answer && answer.error().kind == rivozud::ErrorKind::Stalled)
    return support::fail("the token endpoint did not answer (nothing arrived for " +
                         std::to_string(stall_limit.count()) + " s)");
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

support::Result<rivozud::Client> KeyInfo::get_api(const support::Url& url, const Clock& now,
                                                  std::chrono::seconds stall_limit,
                                                  std::chrono::seconds request_limit) {
  Settle settle = Settle::for_call();
  return get_api(url, settle, now, stall_limit, request_limit);
}

support::Result<rivozud::Client> KeyInfo::get_api(const support::Url& url, Settle& settle, const Clock& now,
                                                  std::chrono::seconds stall_limit,
                                                  std::chrono::seconds request_limit) {
  // 1. No stored login: an anonymous client.
  LoginInfo* found = get_login(url);
  if (!found) return client_for(url, std::nullopt);

  // 2. A login that is not expired (or the latest renewed login standing in for a spent
  // one) serves as it is. 3. An expired one: join another call's renewal of the same
  // login and take its outcome, or lead one.
  const std::string host_key(url_resolve::host_name(url));
  HostRenewal& renewal = HostRenewal::of(host_key);
  const LoginInfo loaded = *found;  // as keys.json held it when this call read it
  auto turn = renewal.join_or_lead(loaded, now);
  if (!turn) return std::unexpected(turn.error());
  if (turn->kind == HostRenewal::Turn::anonymous) {
    hosts.erase(host_key);
    return client_for(url, std::nullopt);
  }
  if (turn->kind == HostRenewal::Turn::use) {
    auto client = client_for(url, turn->login.token());
    if (client) *found = std::move(turn->login);
    return client;
  }

  // 4. This call leads. Its end reaches the calls that wait, whatever happens below.
  RenewalEnd end(loaded);
  support::ScopeGuard finish([&] { renewal.finish(std::move(end)); });
  auto fail = [&](support::Report error) -> support::Result<rivozud::Client> {
    if (!cancelled()) end.outcome = std::unexpected(error);
    return std::unexpected(std::move(error));
  };
  auto keys = KeysJson::find();
  if (!keys) return fail(keys.error());
  auto file_lock = lock_keys_file(*keys, 2 * stall_limit, settle);
  if (!file_lock) return fail(file_lock.error());
  // What keys.json holds now decides, never what this call read before it waited:
  // another program may have renewed the login (the old refresh token is then spent),
  // logged in again, or logged out. A keys.json that another program's save has cut is
  // read again within the call's window; one that still cannot be read then fails the
  // call before any token request. A keys.json still missing after the lock's wait is a
  // logout.
  std::optional<KeysRead> current;
  if (!file_lock->keys_missing()) {
    auto read = keys->read(settle, KeysJson::For::reread);
    if (!read) return fail(read.error());
    current = std::move(*read);
  }
  end.keys_missing = !current || current->missing;
  const LoginInfo* there = current ? current->store.get_login(url) : nullptr;
  end.in_file = there ? std::optional(*there) : std::nullopt;
  if (!end.in_file) {
    // Logged out: no login to renew, and none is brought back. The calls waiting
    // behind this one go anonymous with it.
    end.outcome = std::optional<LoginInfo>();
    hosts.erase(host_key);
    return client_for(url, std::nullopt);
  }
  LoginInfo login = renewal.in_place_of(*end.in_file);
  bool renewed_here = false;
  // Once the forge is asked, the renewal and its save run to their end even when the
  // call is cancelled meanwhile: an answer dropped halfway would leave keys.json with a
  // refresh token the forge has spent.
  support::CallContext uncancelled;
  std::optional<support::CallContext::Scope> answered;
  // Once the forge has answered, the login is at stake: its save waits within a window
  // of its own from the answer (Settle::after_answer), whatever the call's earlier waits
  // have used.
  std::optional<Settle> saving;
  if (expired(login, now)) {
    end.answer = UnsavedAnswer::begin();
    if (!end.answer) return std::unexpected(cancelled_error());
    // keys.json's save is tried first: a save bound to fail must not spend the refresh
    // token that keys.json holds, which would leave the login with none that works. A
    // login standing in for a spent one (an earlier save failed) has only its own to
    // spend: it is renewed all the same, and kept again if the save fails again.
    if (auto prepared = keys->prepare_save(kRenewalRoom); !prepared && login == *end.in_file)
      return fail(prepared.error());
    if (cancelled()) return std::unexpected(cancelled_error());
    answered.emplace(uncancelled);
    const LoginInfo spending = login;
    if (auto r = login.refresh(url, now, stall_limit, request_limit); !r) return fail(r.error());
    // Noted before anything else: from here on the old refresh token is spent (where the
    // forge gave another), wherever it is found again, and this login is the one got
    // for it.
    renewal.spent_for(spending, login);
    renewed_here = true;
    saving = Settle::after_answer();
  }

  // 5. Saved before anything else can fail: from here on this is the only valid login.
  // It replaces the entry only while that holds the login this call read under the
  // lock, or another this process has spent.
  support::Result<KeysJson::Saved> saved = KeysJson::Saved::saved;
  if (login != *end.in_file) {
    const LoginInfo replaced = *end.in_file;
    saved = keys->save_entry(
        host_key, [&](const LoginInfo& in_file) { return in_file == replaced || renewal.spent(in_file); }, login,
        saving ? *saving : settle);
  }
  end.ended_with(login, saved);
  if (saved && *saved == KeysJson::Saved::missing) {
    // keys.json went away meanwhile: a logout, which holds while it is away. The login
    // waits in memory for keys.json to come back holding the one it replaced.
    hosts.erase(host_key);
    return client_for(url, std::nullopt);
  }
  *found = login;
  auto client = client_for(url, login.token());
  if (!client) return client;
  // Only the call that renewed fails for the save: later ones retrying it are served by
  // the login kept in memory.
  if (!saved && renewed_here) return std::unexpected(saved.error());
  return client;
}

}  // namespace pallo_client::keys
