// The credential file "keys.json", shared with the pallo command-line client: one
// login per forge host key, plus aliases and default SSH hosts that are kept as read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "rivozud-api/client.hpp"
#include "support/report.hpp"
#include "support/url.hpp"

namespace pallo_client::keys {

class Settle;

// The user agent of every request made with a stored login, and of the renewal.
inline constexpr std::string_view kProjectLink = "https://rivozud.example.org/quenmark/pallo";
inline constexpr std::string_view kUserAgent = "pallo-client/0.8.1 (https://rivozud.example.org/quenmark/pallo)";

// How long the token endpoint may send nothing before a renewal fails.
inline constexpr std::chrono::seconds kRenewalStallLimit{60};
// How long the whole token request may take, connecting included: an endpoint that
// trickles a byte now and then never trips the stall limit.
inline constexpr std::chrono::seconds kRenewalRequestLimit{120};
// How long the exit waits for the lock to save a renewed login that earlier saves left
// in memory.
inline constexpr std::chrono::seconds kKeptLoginLockWait{5};

using Clock = std::function<std::chrono::sys_time<std::chrono::nanoseconds>()>;
// The system clock in UTC.
std::chrono::sys_time<std::chrono::nanoseconds> utc_now();

// An instant as the file stores it: ordinal date, time with nanoseconds, UTC offset.
struct OffsetDateTime {
  std::int32_t year = 1970;
  std::uint16_t ordinal = 1;
  std::uint8_t hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  std::int8_t offset_hours = 0, offset_minutes = 0, offset_seconds = 0;

  std::chrono::sys_time<std::chrono::nanoseconds> instant() const;
  // In UTC (offset 0, 0, 0).
  static OffsetDateTime from_instant(std::chrono::sys_time<std::chrono::nanoseconds> t);
  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

struct ApplicationLogin {
  std::string name;
  std::string token;
  friend bool operator==(const ApplicationLogin&, const ApplicationLogin&) = default;
};

struct OAuthLogin {
  std::string name;
  std::string token;
  std::string refresh_token;
  OffsetDateTime expires_at;
  friend bool operator==(const OAuthLogin&, const OAuthLogin&) = default;
};

struct LoginInfo {
  std::variant<ApplicationLogin, OAuthLogin> kind;

  const std::string& token() const;

  // Renews an OAuth login with its refresh token at the forge's token endpoint
  // "login/oauth/access_token"; on success the login holds the new tokens and expiry.
  // On failure the login is unchanged. The request fails when the endpoint sends
  // nothing for `stall_limit`, or has not finished its answer within `request_limit`.
  support::Result<void> refresh(const support::Url& url, const Clock& now = utc_now,
                                std::chrono::seconds stall_limit = kRenewalStallLimit,
                                std::chrono::seconds request_limit = kRenewalRequestLimit);
  friend bool operator==(const LoginInfo&, const LoginInfo&) = default;
};

struct KeyInfo {
  std::map<std::string, LoginInfo> hosts;
  std::map<std::string, std::string> aliases;
  std::set<std::string> default_ssh;

  // The store from keys.json in the data directory; a missing file is an empty store
  // (with a notice on standard error). A text that cannot be read while the file
  // changes (another program's save under way) is read again within the call's settle
  // window (`settle`, which the call's get_api then shares; else one of its own).
  static support::Result<KeyInfo> load();
  static support::Result<KeyInfo> load(Settle& settle);
  // Writes the whole store to keys.json in the data directory.
  support::Result<void> save() const;

  // Reads / renders the file's text (the file-free halves of load and save).
  static support::Result<KeyInfo> parse(std::string_view text);
  std::string render() const;

  // The login filed under the URL's host key; exact byte-wise match.
  const LoginInfo* get_login(const support::Url& url) const;
  LoginInfo* get_login(const support::Url& url);
  std::optional<std::string> host_token(const support::Url& url) const;

  // A forge client for `url`: anonymous without a stored login, else with the login's
  // token, an expired OAuth login being renewed first and its entry then saved. One
  // renewal per login at a time, across processes (a lock on keys.json itself); calls
  // that waited for it share its outcome. Under the lock the login keys.json holds
  // then is the one used or renewed (none: anonymous), and the save replaces the
  // entry only while it still holds that login. A renewed login that could not be
  // saved serves this process's later calls, which try the save again.
  support::Result<rivozud::Client> get_api(const support::Url& url, const Clock& now = utc_now,
                                           std::chrono::seconds stall_limit = kRenewalStallLimit,
                                           std::chrono::seconds request_limit = kRenewalRequestLimit);
  // The same within the settle window of a call that loaded the store with it.
  support::Result<rivozud::Client> get_api(const support::Url& url, Settle& settle, const Clock& now = utc_now,
                                           std::chrono::seconds stall_limit = kRenewalStallLimit,
                                           std::chrono::seconds request_limit = kRenewalRequestLimit);

  friend bool operator==(const KeyInfo&, const KeyInfo&) = default;
};

inline constexpr std::string_view kNoDataDir = "Could not find data directory";
inline constexpr std::string_view kNotFoundNotice = "keys file not found, creating";

// keys.json in the data directory, or nothing without a home directory.
std::optional<std::filesystem::path> keys_path();
// keys_path(), or kNoDataDir as the error.
support::Result<std::filesystem::path> required_keys_path();

}  // namespace pallo_client::keys
