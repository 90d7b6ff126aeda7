// The authenticated forge client of a stored login, with the renewal of expired
// OAuth logins.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pallo-client/src/client_info.hpp"
#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_lock.hpp"
#include "pallo-client/src/url_resolve.hpp"
#include "support/call_context.hpp"
#include "support/log.hpp"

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

bool expired(const LoginInfo& login, const Clock& now) {
  const auto* oauth = std::get_if<OAuthLogin>(&login.kind);
  return oauth && now() >= oauth->expires_at.instant();
}

bool cancelled() {
  const auto* call = support::CallContext::current();
  return call && call->cancelled();
}

support::Report cancelled_error() {
  rivozud::Error e;
  e.kind = rivozud::ErrorKind::Cancelled;
  return client_error(e);
}

// The renewals of one host's login in this process. The forge may rotate the refresh
// token, or revoke the whole login when a spent one comes back; so calls that find the
// same login expired must not each send the refresh token they loaded: one renews, the
// others wait and take its outcome.
struct HostRenewals {
  std::mutex mu;
  std::condition_variable changed;
  bool busy = false;         // a call holds the renewal
  std::uint64_t rounds = 0;  // renewals that ended with an outcome
  // The latest outcome, for the calls that loaded the same login and waited for it.
  std::optional<LoginInfo> from;
  std::optional<support::Result<LoginInfo>> outcome;
  // A renewed login that keys.json does not hold, its save having failed: it stands in
  // for `stale`, the spent login the file still holds.
  std::optional<LoginInfo> stale, kept;
};

// Every host's renewals, for the saves that the exit tries once more.
struct RenewalTable {
  std::mutex guard;
  std::map<std::string, HostRenewals> all;  // nodes never move
};
RenewalTable& renewal_table() {
  static RenewalTable table;
  return table;
}

HostRenewals& renewals_of(const std::string& host) {
  RenewalTable& table = renewal_table();
  std::lock_guard lock(table.guard);
  return table.all[host];
}

// Renewals between the forge request and the save of its answer, which the process
// waits for before it exits: the answer has spent the old refresh token. Once the
// process is ending, no renewal starts.
struct Unsaved {
  std::mutex mu;
  std::condition_variable none;
  int count = 0;
  bool closing = false;
};
Unsaved& unsaved() {
  static Unsaved u;
  return u;
}

class UnsavedAnswer {
 public:
  // False once the process is ending.
  static bool begin(std::optional<UnsavedAnswer>& slot) {
    std::lock_guard lock(unsaved().mu);
    if (unsaved().closing) return false;
    ++unsaved().count;
    slot.emplace();
    return true;
  }
  ~UnsavedAnswer() {
    std::lock_guard lock(unsaved().mu);
    if (--unsaved().count == 0) unsaved().none.notify_all();
  }
  UnsavedAnswer() = default;  // through begin() only
  UnsavedAnswer(const UnsavedAnswer&) = delete;
  UnsavedAnswer& operator=(const UnsavedAnswer&) = delete;
};

constexpr std::string_view kTarget = "kestrune::keys";

// Writes one host's login into keys.json as it is now, so logins that other programs
// changed meanwhile stay; the host's entry only while it still holds `replaced` (the
// login that was renewed): one that another program changed or removed since stays as
// it is. False when it was left so.
support::Result<bool> save_login(const std::string& host, const LoginInfo& replaced, const LoginInfo& login) {
  auto current = KeyInfo::load();
  if (!current) return std::unexpected(current.error());
  auto entry = current->hosts.find(host);
  if (entry == current->hosts.end() || entry->second != replaced) return false;
  entry->second = login;
  if (auto saved = current->save(); !saved) return std::unexpected(saved.error());
  return true;
}

template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

std::chrono::sys_time<std::chrono::nanoseconds> utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

// One more save of each renewed login that only this process holds, as the process
// ends: the save may succeed now (space freed, a directory made writable), and the
// login is lost otherwise. Only while keys.json still holds the spent login it renewed.
void save_kept_logins() {
  std::vector<HostRenewals*> hosts;
  std::vector<std::string> names;
  {
    RenewalTable& table = renewal_table();
    std::lock_guard lock(table.guard);
    for (auto& [name, host] : table.all) {
      hosts.push_back(&host);
      names.push_back(name);
    }
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    HostRenewals& host = *hosts[i];
    std::optional<LoginInfo> stale, kept;
    {
      // Held as a renewal is, so that no call of this process renews meanwhile.
      std::lock_guard lock(host.mu);
      if (host.busy || !host.kept) continue;
      host.busy = true;
      stale = host.stale;
      kept = host.kept;
    }
    auto file_lock = lock_keys_file(kKeptLoginLockWait);
    support::Result<bool> saved =
        file_lock ? save_login(names[i], *stale, *kept) : support::Result<bool>(std::unexpected(file_lock.error()));
    {
      std::lock_guard lock(host.mu);
      host.busy = false;
      if (saved) {  // saved, or keys.json has moved on
        host.stale.reset();
        host.kept.reset();
      }
      host.changed.notify_all();
    }
    if (!saved)
      support::log::warn(kTarget, "a renewed login could not be saved to keys.json and is lost",
                         {support::log::text("host", names[i]), support::log::text("error", saved.error().message())});
  }
}

}  // namespace

bool wait_for_renewals(std::chrono::milliseconds bound) {
  bool settled = false;
  {
    std::unique_lock lock(unsaved().mu);
    unsaved().closing = true;
    settled = unsaved().none.wait_for(lock, bound, [] { return unsaved().count == 0; });
  }
  save_kept_logins();
  return settled;
}

support::Result<void> LoginInfo::refresh(const support::Url& url, const Clock& now, std::chrono::seconds stall_limit,
                                         std::chrono::seconds request_limit) {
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
  auto anonymous = [&]() -> support::Result<rivozud::Client> {
    auto client = rivozud::Client::create(url, std::nullopt, std::string(kUserAgent));
    if (!client) return std::unexpected(client_error(client.error()));
    return std::move(*client);
  };
  LoginInfo* found = get_login(url);
  if (!found) return anonymous();
  const std::string host_key(url_resolve::host_name(url));
  HostRenewals& host = renewals_of(host_key);
  const LoginInfo loaded = *found;  // as keys.json held it when this call read it
  LoginInfo login = loaded;
  bool renewing = false;
  {
    std::unique_lock lock(host.mu);
    for (;;) {
      if (host.kept && login == *host.stale) login = *host.kept;
      bool unsaved_login = host.kept && login == *host.kept;
      if (!expired(login, now) && !unsaved_login) break;
      if (!host.busy) {
        host.busy = renewing = true;
        break;
      }
      // Another call renews this login: wait for it, or until this call is cancelled.
      std::uint64_t seen = host.rounds;
      while (host.busy && !cancelled()) host.changed.wait_for(lock, std::chrono::milliseconds(50));
      if (host.busy) return std::unexpected(cancelled_error());
      if (host.rounds != seen && host.from == loaded) {
        if (!*host.outcome) return std::unexpected(host.outcome->error());
        login = **host.outcome;
        break;
      }
    }
  }
  if (!renewing) {
    auto client = rivozud::Client::create(url, login.token(), std::string(kUserAgent));
    if (!client) return std::unexpected(client_error(client.error()));
    *found = std::move(login);
    return std::move(*client);
  }

  // This call renews. Its outcome goes to the calls that waited, whatever happens below.
  enum class Filed { unknown, current, failed, moved_on };
  std::optional<support::Result<LoginInfo>> outcome;
  std::optional<LoginInfo> in_file = loaded;  // what keys.json holds for the host
  Filed filed = Filed::unknown;               // known once the save is done
  OnExit release{[&] {
    std::lock_guard lock(host.mu);
    host.busy = false;
    if (outcome) {
      host.from = loaded;
      host.outcome = std::move(outcome);
      ++host.rounds;
    }
    if (filed == Filed::failed) {
      // keys.json still holds the login that was renewed: `login` stands in for it.
      host.stale = in_file;
      host.kept = login;
    } else if (filed != Filed::unknown || in_file != host.stale) {
      // Saved at last, or keys.json has moved on: the file's login is the one to use.
      host.stale.reset();
      host.kept.reset();
    }
    host.changed.notify_all();
  }};

  auto file_lock = lock_keys_file(2 * stall_limit);
  if (!file_lock) {
    if (!cancelled()) outcome = std::unexpected(file_lock.error());
    return std::unexpected(file_lock.error());
  }
  // What keys.json holds now decides, not what this call read before it waited: another
  // program may have renewed the login (the old refresh token is then spent), logged in
  // again, or logged out.
  if (auto current = load()) {
    const LoginInfo* there = current->get_login(url);
    in_file = there ? std::optional(*there) : std::nullopt;
  }
  if (!in_file) {
    // Logged out: no login to renew, and none is brought back.
    hosts.erase(host_key);
    return anonymous();
  }
  login = *in_file;
  {
    std::lock_guard lock(host.mu);
    if (host.kept && login == *host.stale) login = *host.kept;
  }
  std::optional<UnsavedAnswer> answer_pending;
  bool renewed_here = false;
  if (expired(login, now)) {
    // The renewal runs to its end even when the call is cancelled meanwhile: an answer
    // dropped halfway would leave keys.json with a refresh token the forge has spent.
    if (!UnsavedAnswer::begin(answer_pending)) return std::unexpected(cancelled_error());
    support::CallContext uncancelled;
    support::CallContext::Scope scope(uncancelled);
    if (auto r = login.refresh(url, now, stall_limit, request_limit); !r) {
      outcome = std::unexpected(r.error());
      return std::unexpected(r.error());
    }
    renewed_here = true;
  }
  // Saved before anything else can fail: from here on this is the only valid login.
  support::Result<bool> saved = true;
  if (login != *in_file) saved = save_login(host_key, *in_file, login);
  filed = !saved ? Filed::failed : *saved ? Filed::current : Filed::moved_on;
  outcome = login;
  *found = login;
  auto client = rivozud::Client::create(url, login.token(), std::string(kUserAgent));
  if (!client) return std::unexpected(client_error(client.error()));
  // Only the call that renewed fails for the save: later ones retrying it are served by
  // the login kept in memory.
  if (!saved && renewed_here) return std::unexpected(saved.error());
  return std::move(*client);
}

}  // namespace pallo_client::keys
