// The per-host renewal shared by the calls of this process, and the renewals' part in
// the process's end.
#include "pallo-client/src/renewal.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "pallo-client/src/cancel.hpp"
#include "pallo-client/src/keys_lock.hpp"
#include "support/log.hpp"
#include "support/process_end.hpp"

namespace pallo_client::keys {
namespace {

constexpr std::string_view kTarget = "kestrune::keys";

// Every host's renewals, for the saves that the process's end tries once more.
struct RenewalTable {
  std::mutex guard;
  std::map<std::string, HostRenewal> all;  // nodes never move
};
RenewalTable& renewal_table() {
  static RenewalTable table;
  return table;
}

// The forge answers not saved yet. Once the process is ending, no renewal starts.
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

// An error text for the log: the strings it quotes are left out (the JSON reader quotes
// a string it finds where something else belongs, and a token may be one).
std::string unquoted(const std::string& error) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < error.size(); ++i) {
    const char c = error[i];
    if (quoted && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      out += quoted ? "…\"" : "\"";
      quoted = !quoted;
      continue;
    }
    if (!quoted) out += c;
  }
  return out;
}

// The exit's save of a renewed login kept in memory did not happen: the next start
// sends a refresh token the forge has spent.
void warn_lost(const std::string& host, const std::string& error) {
  support::log::warn(kTarget, "a renewed login could not be saved to keys.json and is lost",
                     {support::log::text("host", host), support::log::text("error", unquoted(error))});
}

void save_kept_logins() {
  std::vector<std::pair<std::string, HostRenewal*>> hosts;
  {
    RenewalTable& table = renewal_table();
    std::lock_guard lock(table.guard);
    for (auto& [name, host] : table.all) hosts.emplace_back(name, &host);
  }
  // Every host's save shares the stage's one bound.
  const auto give_up = std::chrono::steady_clock::now() + kKeptLoginLockWait;
  for (auto& [name, host] : hosts) host->save_kept(name, give_up);
}

// A renewal the forge has answered (even for a call cancelled since) has spent the old
// refresh token: its login must reach keys.json before the process goes. The wait is
// bounded by the token request's whole-request limit (connecting included) and the
// save. Registered as the program starts, so that a call that first finds a login
// while the process is ending finds renewals closed all the same.
[[maybe_unused]] const bool registered_at_start = [] {
  using support::process_end::Stage;
  support::process_end::add(Stage::renewals_settled,
                            [] { settle_renewals(kRenewalRequestLimit + std::chrono::seconds(5)); });
  support::process_end::add(Stage::kept_logins_saved, save_kept_logins);
  return true;
}();

}  // namespace

bool expired(const LoginInfo& login, const Clock& now) {
  const auto* oauth = std::get_if<OAuthLogin>(&login.kind);
  return oauth && now() >= oauth->expires_at.instant();
}

// ---- UnsavedAnswer -----------------------------------------------------------------

std::optional<UnsavedAnswer> UnsavedAnswer::begin() {
  std::lock_guard lock(unsaved().mu);
  if (unsaved().closing) return std::nullopt;
  ++unsaved().count;
  return UnsavedAnswer();
}

UnsavedAnswer::UnsavedAnswer(UnsavedAnswer&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}

UnsavedAnswer& UnsavedAnswer::operator=(UnsavedAnswer&& other) noexcept {
  if (this != &other) {
    release();
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

void UnsavedAnswer::release() noexcept {
  if (!std::exchange(counted_, false)) return;
  std::lock_guard lock(unsaved().mu);
  if (--unsaved().count == 0) unsaved().none.notify_all();
}

// ---- RenewalEnd ---------------------------------------------------------------------

void RenewalEnd::ended_with(LoginInfo login, const support::Result<KeysJson::Saved>& saved) {
  using Saved = KeysJson::Saved;
  filed = !saved                     ? Filed::failed
          : *saved == Saved::saved   ? Filed::current
          : *saved == Saved::missing ? Filed::missing
                                     : Filed::moved_on;
  // A keys.json gone meanwhile is a logout: the calls that waited go without the login.
  outcome = filed == Filed::missing ? std::optional<LoginInfo>() : std::optional(std::move(login));
}

// ---- HostRenewal -------------------------------------------------------------------

HostRenewal& HostRenewal::of(const std::string& host) {
  RenewalTable& table = renewal_table();
  std::lock_guard lock(table.guard);
  return table.all[host];
}

bool HostRenewal::spent_locked(const LoginInfo& login) const {
  const auto* oauth = std::get_if<OAuthLogin>(&login.kind);
  return oauth && std::find(spent_.begin(), spent_.end(), oauth->refresh_token) != spent_.end();
}

LoginInfo HostRenewal::stand_in(const LoginInfo& login) const {
  return latest_ && spent_locked(login) ? *latest_ : login;
}

LoginInfo HostRenewal::in_place_of(const LoginInfo& in_file) {
  std::lock_guard lock(mu_);
  return stand_in(in_file);
}

std::size_t HostRenewal::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool HostRenewal::spent(const LoginInfo& login) {
  std::lock_guard lock(mu_);
  return spent_locked(login);
}

void HostRenewal::spent_for(const LoginInfo& spent, const LoginInfo& got) {
  const auto* sent = std::get_if<OAuthLogin>(&spent.kind);
  if (!sent) return;
  const auto* given = std::get_if<OAuthLogin>(&got.kind);
  std::lock_guard lock(mu_);
  // A forge that answers with the refresh token it was sent has not spent it: another
  // program may renew with it as well, and the login it saves is newer than this one.
  if (!given || given->refresh_token != sent->refresh_token) {
    spent_.push_back(sent->refresh_token);
    if (spent_.size() > kSpentKept) spent_.pop_front();
  }
  latest_ = got;
}

support::Result<HostRenewal::Turn> HostRenewal::join_or_lead(const LoginInfo& loaded, const Clock& now) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A spent login stands in for nothing: the login got for it is used, once saved.
    LoginInfo login = stand_in(loaded);
    const bool save_owed = login != loaded;
    if (!expired(login, now) && !save_owed) return Turn{Turn::use, std::move(login)};
    if (!busy_) {
      busy_ = true;
      return Turn{Turn::lead, {}};
    }
    // Another call renews this login: wait for it, or until this call is cancelled.
    const std::uint64_t seen = rounds_;
    ++waiting_;
    while (busy_ && !cancelled()) changed_.wait_for(lock, std::chrono::milliseconds(50));
    --waiting_;
    if (busy_) return std::unexpected(cancelled_error());
    if (rounds_ != seen && from_ == loaded) {
      if (!*outcome_) return std::unexpected(outcome_->error());
      if (!**outcome_) return Turn{Turn::anonymous, {}};
      return Turn{Turn::use, ***outcome_};
    }
  }
}

void HostRenewal::finish(RenewalEnd end) {
  using Filed = RenewalEnd::Filed;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (end.filed == Filed::failed || end.filed == Filed::missing) {
      // keys.json still holds a spent login, or is away: the latest login is owed to it.
      owed_ = true;
    } else if (end.filed != Filed::unknown || (!end.keys_missing && !(end.in_file && spent_locked(*end.in_file)))) {
      // Saved at last, or keys.json has moved on (another login, or none): nothing is owed.
      owed_ = false;
    }
    if (end.outcome) {
      from_ = std::move(end.loaded);
      outcome_ = std::move(end.outcome);
      ++rounds_;
    }
    changed_.notify_all();
  }
  // Only now: the process's end, once no answer is unsaved, finds the latest login noted.
  end.answer.reset();
}

void HostRenewal::save_kept(const std::string& host, std::chrono::steady_clock::time_point give_up) {
  // The wait for a call holding the renewal and the wait for the lock share one bound.
  LoginInfo latest;
  {
    // Held as a renewal is, so that no call of this process renews meanwhile. A call
    // holding it (one waiting for the lock, say, cancelled as the process ends) lets go
    // soon; the save must not be skipped for it, since the latest login is the only
    // valid one.
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, give_up, [&] { return !busy_ || !owed_; });
    if (!owed_ || !latest_) return;
    if (busy_) {
      lock.unlock();
      warn_lost(host, "the renewal was still held by a call of this process");
      return;
    }
    busy_ = true;
    latest = *latest_;
  }
  // Every wait of the save, its readers' included, stays within the stage's bound.
  auto saved = [&]() -> support::Result<KeysJson::Saved> {
    Settle settle = Settle::at_exit(give_up);
    auto keys = KeysJson::find(settle);
    if (!keys) return std::unexpected(keys.error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    auto file_lock = lock_keys_file(*keys, std::max(left, std::chrono::milliseconds::zero()), settle);
    if (!file_lock) return std::unexpected(file_lock.error());
    if (file_lock->keys_missing()) return KeysJson::Saved::missing;
    return keys->save_entry(host, [this](const LoginInfo& in_file) { return spent(in_file); }, latest, settle);
  }();
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (saved && *saved != KeysJson::Saved::missing) owed_ = false;  // saved, or keys.json has moved on
    changed_.notify_all();
  }
  if (!saved) warn_lost(host, saved.error().message());
  else if (*saved == KeysJson::Saved::missing) warn_lost(host, "keys.json is missing");
}

// ---- the process's end -----------------------------------------------------------

bool settle_renewals(std::chrono::milliseconds bound) {
  std::unique_lock lock(unsaved().mu);
  unsaved().closing = true;
  return unsaved().none.wait_for(lock, bound, [] { return unsaved().count == 0; });
}

bool wait_for_renewals(std::chrono::milliseconds bound) {
  bool settled = settle_renewals(bound);
  save_kept_logins();
  return settled;
}

}  // namespace pallo_client::keys
