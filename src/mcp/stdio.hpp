// MCP over a pair of byte streams (standard input and output): one JSON-RPC
// message per line each way, no length limit on input lines, every output line
// written whole by one writer at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "mcp/handler.hpp"
#include "mcp/session.hpp"
#include "support/report.hpp"

namespace mcp {

// Writes whole lines to a file descriptor. After a failed write (the reader went
// away) further lines are dropped: the session keeps running until its input ends.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write_line(std::string_view message);
  bool broken() const;

 private:
  int fd_;
  mutable std::mutex mutex_;
  bool broken_ = false;
};

// How long calls in flight may still answer once the input has ended (stdio) or a
// shutdown signal has come (HTTP).
inline constexpr std::chrono::milliseconds kShutdownGrace{10'000};

// Serves one session until the input ends. A handshake that fails (or input that
// ends before it completes) is the error; input ending after it is success, once
// every request in flight has answered or `grace` has passed. `stop_fd`, when given,
// stops the session as the end of the input would once it becomes readable (a
// shutdown signal), but without a handshake failure, and dropping an incomplete last
// line (a message cut off half way).
support::Result<void> serve_stdio(std::shared_ptr<const Handler> handler, Spawn spawn,
                                  std::chrono::milliseconds grace = kShutdownGrace, int in_fd = 0, int out_fd = 1,
                                  int stop_fd = -1);

}  // namespace mcp
