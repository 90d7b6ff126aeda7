// The per-host renewal shared by the calls of this process, and the renewals' part in
// the process's end.
#include "pallo-client/src/renewal.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "pallo-client/src/keys_lock.hpp"
#include "support/call_context.hpp"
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

// The exit's save of a renewed login kept in memory did not happen: the next start
// sends a refresh token the forge has spent.
void warn_lost(const std::string& host, const std::string& error) {
  support::log::warn(kTarget, "a renewed login could not be saved to keys.json and is lost",
                     {support::log::text("host", host), support::log::text("error", error)});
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

bool cancelled() {
  const auto* call = support::CallContext::current();
  return call && call->cancelled();
}

support::Report cancelled_error() {
  rivozud::Error e;
  e.kind = rivozud::ErrorKind::Cancelled;
  return support::Report(e.display());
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

// ---- HostRenewal -------------------------------------------------------------------

HostRenewal& HostRenewal::of(const std::string& host) {
  RenewalTable& table = renewal_table();
  std::lock_guard lock(table.guard);
  return table.all[host];
}

LoginInfo HostRenewal::stand_in(const LoginInfo& login) const {
  return kept_ && login == *stale_ ? *kept_ : login;
}

LoginInfo HostRenewal::in_place_of(const LoginInfo& in_file) {
  std::lock_guard lock(mu_);
  return stand_in(in_file);
}

support::Result<std::optional<LoginInfo>> HostRenewal::join_or_lead(const LoginInfo& loaded, const Clock& now) {
  std::unique_lock lock(mu_);
  LoginInfo login = loaded;
  for (;;) {
    login = stand_in(login);
    const bool save_owed = kept_ && login == *kept_;
    if (!expired(login, now) && !save_owed) return login;
    if (!busy_) {
      busy_ = true;
      return std::nullopt;
    }
    // Another call renews this login: wait for it, or until this call is cancelled.
    const std::uint64_t seen = rounds_;
    while (busy_ && !cancelled()) changed_.wait_for(lock, std::chrono::milliseconds(50));
    if (busy_) return std::unexpected(cancelled_error());
    if (rounds_ != seen && from_ == loaded) {
      if (!*outcome_) return std::unexpected(outcome_->error());
      return **outcome_;
    }
  }
}

void HostRenewal::finish(RenewalEnd end) {
  using Filed = RenewalEnd::Filed;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (end.filed == Filed::failed) {
      // keys.json still holds the login that was renewed: the renewed one stands in for it.
      stale_ = end.in_file;
      kept_ = **end.outcome;
    } else if (end.filed != Filed::unknown || end.in_file != stale_) {
      // Saved at last, or keys.json has moved on: the file's login is the one to use.
      stale_.reset();
      kept_.reset();
    }
    if (end.outcome) {
      from_ = std::move(end.loaded);
      outcome_ = std::move(end.outcome);
      ++rounds_;
    }
    changed_.notify_all();
  }
  // Only now: the process's end, once no answer is unsaved, finds the kept login noted.
  end.answer.reset();
}

void HostRenewal::save_kept(const std::string& host, std::chrono::steady_clock::time_point give_up) {
  // The wait for a call holding the renewal and the wait for the lock share one bound.
  std::optional<LoginInfo> stale, kept;
  {
    // Held as a renewal is, so that no call of this process renews meanwhile. A call
    // holding it (one waiting for the lock, say, cancelled as the process ends) lets go
    // soon; the save must not be skipped for it, since the kept login is the only valid
    // one.
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, give_up, [&] { return !busy_ || !kept_; });
    if (!kept_) return;
    if (busy_) {
      lock.unlock();
      warn_lost(host, "the renewal was still held by a call of this process");
      return;
    }
    busy_ = true;
    stale = stale_;
    kept = kept_;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
  auto file_lock = lock_keys_file(std::max(left, std::chrono::milliseconds::zero()));
  const auto settle_by = std::min(give_up, std::chrono::steady_clock::now() + kSettleWait);
  support::Result<bool> saved = file_lock ? save_login(host, *stale, *kept, settle_by)
                                          : support::Result<bool>(std::unexpected(file_lock.error()));
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    if (saved) {  // saved, or keys.json has moved on
      stale_.reset();
      kept_.reset();
    }
    changed_.notify_all();
  }
  if (!saved) warn_lost(host, saved.error().message());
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

support::Result<bool> save_login(const std::string& host, const LoginInfo& replaced, const LoginInfo& login,
                                 std::chrono::steady_clock::time_point give_up, KeysSave* prepared) {
  std::optional<KeysSave> own;
  for (;;) {
    auto current = KeyInfo::load_settled(give_up);
    if (!current) return std::unexpected(current.error());
    auto entry = current->hosts.find(host);
    if (entry == current->hosts.end() || entry->second != replaced) return false;
    entry->second = login;
    if (!prepared) {
      auto path = required_keys_path();
      if (!path) return std::unexpected(path.error());
      auto opened = KeysSave::prepare(*path, 0);
      if (!opened) return std::unexpected(opened.error());
      prepared = &own.emplace(std::move(*opened));
    }
    auto written = prepared->write(current->render());
    if (!written) return std::unexpected(written.error());
    if (*written) return true;
    // Replaced while it was written (a sync tool's rename): the text did not land in
    // keys.json; the file there now is read and written.
    if (std::chrono::steady_clock::now() >= give_up) return std::unexpected(prepared->replaced_error());
  }
}

}  // namespace pallo_client::keys
