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
// A burst of calls leaves many handles behind, each with a connection, a wake-up pair
// and TLS state. A handle left idle for kIdlePeriod is closed, the most recently used
// kIdleFloor excepted: enough for one busy client to find its connections warm.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "support/curl_lazy.hpp"

namespace rivozud::handle_pool {

// Handles kept idle at most: as many as tool calls can run at once (the threads of the
// server's blocking pool, each call making one request at a time), so that under a full
// load every call finds a kept connection. Beyond this, extra handles are closed (with
// their connections) when their request ends.
inline constexpr std::size_t kMaxIdle = 256;
inline constexpr std::size_t kIdleFloor = 4;
inline constexpr std::chrono::milliseconds kIdlePeriod{60'000};

class Handle {
 public:
  Handle(Handle&& other) noexcept : h_(other.h_), m_(other.m_) { other.h_ = nullptr, other.m_ = nullptr; }
  Handle& operator=(Handle&&) = delete;
  ~Handle();
  CURL* get() const { return h_; }
  // The multi handle that runs this handle's transfers (the handle is not in it
  // between transfers).
  CURLM* multi() const { return m_; }

 private:
  friend std::expected<Handle, std::string> borrow();
  Handle(CURL* h, CURLM* m) : h_(h), m_(m) {}
  CURL* h_;
  CURLM* m_;
};

// A handle with default options (besides the share), or the text of why there is none.
std::expected<Handle, std::string> borrow();

// Idle handles are closed after `period` instead of kIdlePeriod (tests shorten it).
void set_idle_period(std::chrono::milliseconds period);

}  // namespace rivozud::handle_pool
