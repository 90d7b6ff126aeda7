// libcurl easy handles kept between requests, so that the forge is not paid a new TCP
// connection (and, over https, a new TLS handshake) for every request, every page of a
// collection and every tool call.
//
// A request borrows an idle handle (the one returned last, whose connection is the
// warmest) or a new one, and gives it back when done. Giving back resets every option,
// so nothing of one request (credentials, headers, callbacks, buffers) reaches the next;
// what a handle keeps is its connection cache. Each easy handle comes with a multi
// handle of its own that runs its transfers and holds that cache: a transfer run this
// way can be woken from another thread (curl_multi_wakeup), so a cancelled call stops
// at once instead of at libcurl's next idle check. Each handle serves one request at a
// time, so connections are never shared between threads; DNS answers and TLS sessions
// are shared between all handles through a curl share with locks.
//
// A write is sent once (see Client::perform), so it must not go out on a connection the
// forge may be closing: servers commonly drop connections idle for a few seconds, and a
// request that crosses their close is lost. A handle remembers when its last transfer
// ended, where it went and the keep-alive timeout that answer announced; a write takes
// the kept connection only while it is fresh by those (warm_for_write), and otherwise
// drops the handle's connections first, so the handle never holds a stale one beside
// the new.
//
// A burst of calls leaves many handles behind, each with a connection, a wake-up pair
// and TLS state. A handle left idle for kIdlePeriod is closed, the most recently used
// kIdleFloor excepted: enough for one busy client to find its connections warm.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/curl_lazy.hpp"

namespace rivozud::handle_pool {

// Handles kept idle at most: as many as tool calls can run at once (the threads of the
// server's blocking pool, each call making one request at a time), so that under a full
// load every call finds a kept connection. Beyond this, extra handles are closed (with
// their connections) when their request ends.
inline constexpr std::size_t kMaxIdle = 256;
inline constexpr std::size_t kIdleFloor = 4;
inline constexpr std::chrono::milliseconds kIdlePeriod{60'000};
// A write reuses a connection idle for less than this, and for less than half of the
// keep-alive timeout the forge announced on it: well inside the 5 s after which servers
// commonly close idle connections.
inline constexpr std::chrono::milliseconds kWriteIdleLimit{2'000};

using Clock = std::chrono::steady_clock;

// What a handle's last transfer left behind.
struct LastUse {
  Clock::time_point ended;
  std::string origin;  // scheme://host:port of its URL
  std::optional<std::chrono::seconds> keep_alive;  // the timeout its answer announced
};

class Handle {
 public:
  Handle(Handle&& other) noexcept : h_(other.h_), m_(other.m_), last_(std::move(other.last_)) {
    other.h_ = nullptr, other.m_ = nullptr;
  }
  Handle& operator=(Handle&&) = delete;
  ~Handle();
  CURL* get() const { return h_; }
  // The multi handle that runs this handle's transfers (the handle is not in it
  // between transfers).
  CURLM* multi() const { return m_; }

  // Whether a write to `origin` may go out on a connection this handle keeps: its last
  // transfer went there and ended less than the write idle limit ago, and less than half
  // of the keep-alive timeout announced then. True when the handle has no connection
  // (nothing would be reused).
  bool warm_for_write(std::string_view origin) const;
  // Closes every connection the handle keeps, so its next transfer opens a new one.
  // False (nothing changed) when no new multi handle could be made.
  bool drop_connections();
  // Records the transfer that just ended.
  void note_transfer(std::string origin, std::optional<std::chrono::seconds> keep_alive);

 private:
  friend std::expected<Handle, std::string> borrow();
  Handle(CURL* h, CURLM* m, std::optional<LastUse> last) : h_(h), m_(m), last_(std::move(last)) {}
  CURL* h_;
  CURLM* m_;
  std::optional<LastUse> last_;  // none: no transfer yet, or its connections were dropped
};

// A handle with default options (besides the share), or the text of why there is none.
std::expected<Handle, std::string> borrow();

// Idle handles are closed after `period` instead of kIdlePeriod (tests shorten it).
void set_idle_period(std::chrono::milliseconds period);

// Writes reuse connections idle for less than `limit` instead of kWriteIdleLimit (tests
// shorten it).
void set_write_idle_limit(std::chrono::milliseconds limit);

}  // namespace rivozud::handle_pool
