// How the calls of this process share the renewal of one host's expired OAuth login,
// and what the process's end owes to the renewals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_json.hpp"
#include "support/report.hpp"

namespace pallo_client::keys {

// Whether `login` is an OAuth login past its expiry.
bool expired(const LoginInfo& login, const Clock& now);

// Counts a forge answer from the token endpoint that is not saved yet: the process's end
// waits until none is left, since the answer has spent the old refresh token.
class UnsavedAnswer {
 public:
  // None once the process is ending: no renewal starts then.
  static std::optional<UnsavedAnswer> begin();
  UnsavedAnswer(UnsavedAnswer&& other) noexcept;
  UnsavedAnswer& operator=(UnsavedAnswer&& other) noexcept;
  ~UnsavedAnswer() { release(); }

 private:
  UnsavedAnswer() = default;
  void release() noexcept;
  bool counted_ = true;
};

// How the renewal a call led ended, for HostRenewal::finish.
struct RenewalEnd {
  enum class Filed { unknown, current, failed, moved_on, missing };
  // What calls that loaded the same login take: a login, none (logged out), or an error.
  using Outcome = support::Result<std::optional<LoginInfo>>;

  // Until the leading call reads keys.json, the login it loaded is what the file holds.
  explicit RenewalEnd(const LoginInfo& loaded) : loaded(loaded), in_file(loaded) {}

  LoginInfo loaded;  // the login the leading call loaded: calls that loaded it too share the outcome
  std::optional<Outcome> outcome;       // none: nothing to share (cancelled)
  std::optional<LoginInfo> in_file;     // what keys.json holds for the host, as far as known
  bool keys_missing = false;            // keys.json was not there
  Filed filed = Filed::unknown;         // known once the save is done
  std::optional<UnsavedAnswer> answer;  // while the forge's answer is not saved

  // The login the renewal ended with, and what became of its save.
  void ended_with(LoginInfo login, const support::Result<KeysJson::Saved>& saved);
};

// The renewals of one host's login in this process. The forge may rotate the refresh
// token, or revoke the whole login when a spent one comes back; so calls that find the
// same login expired must not each send the refresh token they loaded: one leads the
// renewal, the others wait and take its outcome. And no login that keys.json holds
// again, or still, makes this process send a refresh token it has spent: it uses the
// login it got for it.
//
// Invariants, each kept under `mu_`:
// - At most one holder at a time (`busy_`): a call leading a renewal, or the exit saving
//   the kept login. Only the holder reads keys.json's entry for a decision, sends a
//   refresh token or changes `spent_`, `latest_` and `owed_`.
// - An outcome goes only to calls that loaded the same login as the call that led
//   (`from_`); the others look again, and may lead a renewal of their own.
// - `spent_` holds the refresh tokens this process has spent (sent, and answered with
//   another), `latest_` the login its last renewal got. Wherever a login with a spent
//   refresh token is read (loaded by a call, found in the file under the lock),
//   `latest_` stands in for it, and a call that would use it first saves it over the
//   spent one.
// - `owed_`: as last seen, keys.json holds a spent login, or was missing when the
//   renewal was saved; the exit then tries the save once more. Cleared once a save has
//   landed or keys.json holds a login not spent, or none.
class HostRenewal {
 public:
  // The host key's renewals; they live as long as the process.
  static HostRenewal& of(const std::string& host);

  // What a call that loaded a login does.
  struct Turn {
    enum Kind { use, anonymous, lead } kind = lead;
    LoginInfo login;  // for use
  };
  // For a call that loaded `loaded`: use a login, when it is not expired and no save of
  // it is owed, or when another call's renewal of the same login has ended with it; go
  // anonymous where that renewal found the login logged out; that renewal's error when
  // it failed. Lead when none of these: the call must then end it with finish(),
  // whatever happens. A call waiting for another's renewal gives up when it is
  // cancelled.
  support::Result<Turn> join_or_lead(const LoginInfo& loaded, const Clock& now);

  // For tests: the calls that wait for another call's renewal of this host now.
  std::size_t waiting();

  // The login to use in place of `in_file`: the latest renewed login where `in_file`'s
  // refresh token is spent, else `in_file` itself.
  LoginInfo in_place_of(const LoginInfo& in_file);
  // Whether this process has spent `login`'s refresh token.
  bool spent(const LoginInfo& login);
  // For the call leading a renewal, once the forge has answered: `got` is the login got
  // for `spent`, whose refresh token is spent where `got` carries another one.
  void spent_for(const LoginInfo& spent, const LoginInfo& got);

  // Ends the renewal this call led: its outcome reaches the calls that wait, and whether
  // a save is owed is noted. The answer is counted as unsaved until then.
  void finish(RenewalEnd end);

  // For the process's end: one more save of the latest login of `host` where keys.json
  // is owed it, first waiting for a call of this process that holds the renewal to let
  // go, then for the lock, both until `give_up`; a save that fails, finds keys.json
  // missing, or that the holder kept from running, is logged.
  void save_kept(const std::string& host, std::chrono::steady_clock::time_point give_up);

 private:
  // With `mu_` held.
  bool spent_locked(const LoginInfo& login) const;
  LoginInfo stand_in(const LoginInfo& login) const;

  // Spent refresh tokens kept: a long-running server renews about hourly, and a
  // keys.json brought back from further ago than this many renewals is not expected.
  static constexpr std::size_t kSpentKept = 1024;

  std::mutex mu_;
  std::condition_variable changed_;
  bool busy_ = false;
  std::uint64_t rounds_ = 0;  // renewals that ended with an outcome
  std::size_t waiting_ = 0;   // calls waiting for the renewal under way
  std::optional<LoginInfo> from_;
  std::optional<RenewalEnd::Outcome> outcome_;
  std::deque<std::string> spent_;  // oldest first
  std::optional<LoginInfo> latest_;
  bool owed_ = false;
};

// Waits, at most `bound`, until no renewal of this process has a forge answer still to
// save; true when none has. No renewal starts afterwards. The process's end runs it
// (support::process_end's stage of renewals settled).
bool settle_renewals(std::chrono::milliseconds bound);

// settle_renewals, then one more try to save each renewed login that is only in memory
// (waiting at most kKeptLoginLockWait for a call holding that host's renewal and for the
// lock; a failure is logged), as the process's end does in its next stage.
bool wait_for_renewals(std::chrono::milliseconds bound);

}  // namespace pallo_client::keys
