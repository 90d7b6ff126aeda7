// How the calls of this process share the renewal of one host's expired OAuth login,
// and what the process's end owes to the renewals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_save.hpp"
#include "support/report.hpp"

namespace pallo_client::keys {

// Whether `login` is an OAuth login past its expiry.
bool expired(const LoginInfo& login, const Clock& now);

// Whether the call this thread runs has been cancelled; its error text.
bool cancelled();
support::Report cancelled_error();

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
  enum class Filed { unknown, current, failed, moved_on };

  // Until the leading call reads keys.json, the login it loaded is what the file holds.
  explicit RenewalEnd(const LoginInfo& loaded) : loaded(loaded), in_file(loaded) {}

  LoginInfo loaded;  // the login the leading call loaded: calls that loaded it too share the outcome
  std::optional<support::Result<LoginInfo>> outcome;  // none: nothing to share (cancelled, logged out)
  std::optional<LoginInfo> in_file;                   // what keys.json holds for the host, as far as known
  Filed filed = Filed::unknown;                       // known once the save is done
  std::optional<UnsavedAnswer> answer;                // while the forge's answer is not saved

  // The login the renewal ended with, and what became of its save (false: keys.json had
  // moved on from the login renewed).
  void ended_with(LoginInfo login, const support::Result<bool>& saved) {
    filed = !saved ? Filed::failed : *saved ? Filed::current : Filed::moved_on;
    outcome = std::move(login);
  }
};

// The renewals of one host's login in this process. The forge may rotate the refresh
// token, or revoke the whole login when a spent one comes back; so calls that find the
// same login expired must not each send the refresh token they loaded: one leads the
// renewal, the others wait and take its outcome.
//
// Invariants, each kept under `mu_`:
// - At most one holder at a time (`busy_`): a call leading a renewal, or the exit saving
//   the kept login. Only the holder reads keys.json's entry for a decision, sends a
//   refresh token or changes `stale_` and `kept_`.
// - An outcome goes only to calls that loaded the same login as the call that led
//   (`from_`); the others look again, and may lead a renewal of their own.
// - `kept_` and `stale_` are set together: `kept_` is a renewed login that keys.json does
//   not hold, its save having failed; `stale_` the spent login the file holds instead.
//   Wherever `stale_` is read (loaded by a call, found in the file under the lock), the
//   kept login stands in for it, and a call that would use the kept login first tries
//   its save again. Both are dropped once a save has landed or keys.json holds another
//   login than `stale_`.
class HostRenewal {
 public:
  // The host key's renewals; they live as long as the process.
  static HostRenewal& of(const std::string& host);

  // For a call that loaded `loaded`: the login to use, when it is not expired and no
  // save of it is owed, or when another call's renewal of the same login has ended
  // with it; that renewal's error when it failed. None when this call leads a renewal:
  // it must then end it with finish(), whatever happens. A call waiting for another's
  // renewal gives up when it is cancelled.
  support::Result<std::optional<LoginInfo>> join_or_lead(const LoginInfo& loaded, const Clock& now);

  // The login to use in place of `in_file`: the kept login standing in for the spent one
  // keys.json still holds, else `in_file` itself.
  LoginInfo in_place_of(const LoginInfo& in_file);

  // Ends the renewal this call led: its outcome reaches the calls that wait, and the
  // kept login follows what became of the save. The answer is counted as unsaved until
  // the kept login is noted.
  void finish(RenewalEnd end);

  // For the process's end: one more save of the kept login of `host`, first waiting for
  // a call of this process that holds the renewal to let go, then for the lock, both
  // until `give_up`; a save that fails, or that the holder kept from running, is logged.
  void save_kept(const std::string& host, std::chrono::steady_clock::time_point give_up);

 private:
  LoginInfo stand_in(const LoginInfo& login) const;  // with `mu_` held

  std::mutex mu_;
  std::condition_variable changed_;
  bool busy_ = false;
  std::uint64_t rounds_ = 0;  // renewals that ended with an outcome
  std::optional<LoginInfo> from_;
  std::optional<support::Result<LoginInfo>> outcome_;
  std::optional<LoginInfo> stale_, kept_;
};

// Waits, at most `bound`, until no renewal of this process has a forge answer still to
// save; true when none has. No renewal starts afterwards. The process's end runs it
// (support::process_end's stage of renewals settled).
bool settle_renewals(std::chrono::milliseconds bound);

// settle_renewals, then one more try to save each renewed login that is only in memory
// (waiting at most kKeptLoginLockWait for a call holding that host's renewal and for the
// lock; a failure is logged), as the process's end does in its next stage.
bool wait_for_renewals(std::chrono::milliseconds bound);

// Writes one host's login into keys.json as it is now, so logins that other programs
// changed meanwhile stay; the host's entry only while it still holds `replaced` (the
// login that was renewed): one that another program changed or removed since stays as
// it is. False when it was left so. Through `prepared` where the save was prepared
// before the token request, else through a save prepared now. Until `give_up`, another
// program's save under way is waited out: a keys.json read cut short or missing is read
// again (KeyInfo::load_settled), and one replaced while it was written is read and
// written again.
support::Result<bool> save_login(const std::string& host, const LoginInfo& replaced, const LoginInfo& login,
                                 std::chrono::steady_clock::time_point give_up, KeysSave* prepared = nullptr);

}  // namespace pallo_client::keys
