// libcurl easy handles kept between requests, so that the forge is not paid a new TCP
// connection (and, over https, a new TLS handshake) for every request, every page of a
// collection and every tool call.
//
// A request borrows an idle handle (the one returned last, whose connection is the
// warmest) or a new one, and gives it back when done. Giving back resets every option,
// so nothing of one request (credentials, headers, callbacks, buffers) reaches the next;
// what a handle keeps is its connection cache. Each handle serves one request at a
// time, so connections are never shared between threads; DNS answers and TLS sessions
// are shared between all handles through a curl share with locks.
#pragma once

#include <expected>
#include <string>

#include "support/curl_lazy.hpp"

namespace rivozud::handle_pool {

// Handles kept idle at most: as many as tool calls can run at once (the threads of the
// server's blocking pool, each call making one request at a time), so that under a full
// load every call finds a kept connection. Beyond this, extra handles are closed (with
// their connections) when their request ends.
inline constexpr std::size_t kMaxIdle = 256;

class Handle {
 public:
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&&) = delete;
  ~Handle();
  CURL* get() const { return h_; }

 private:
  friend std::expected<Handle, std::string> borrow();
  explicit Handle(CURL* h) : h_(h) {}
  CURL* h_;
};

// A handle with default options (besides the share), or the text of why there is none.
std::expected<Handle, std::string> borrow();

}  // namespace rivozud::handle_pool
