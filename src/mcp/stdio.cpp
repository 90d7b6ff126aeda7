#include "mcp/stdio.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/log.hpp"
#include "support/os_error.hpp"

namespace mcp {
namespace {

constexpr std::string_view kTarget = "kestrune::mcp";

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

void LineWriter::write_line(std::string_view message) {
  // The message and its line feed leave in one call, without copying the message
  // (answers run to megabytes).
  static const char kNewline = '\n';
  iovec parts[2] = {{const_cast<char*>(message.data()), message.size()}, {const_cast<char*>(&kNewline), 1}};
  iovec* part = parts;
  int left = 2;
  std::lock_guard lock(mutex_);
  if (broken_) return;
  while (left > 0) {
    ssize_t n = ::writev(fd_, part, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      support::log::warn(kTarget, "cannot write to the client; further output is dropped",
                         {support::log::text("error", support::os_error_text(errno))});
      return;
    }
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
}

bool LineWriter::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

support::Result<void> serve_stdio(std::shared_ptr<const Handler> handler, Spawn spawn, std::chrono::milliseconds grace,
                                  int in_fd, int out_fd, int stop_fd) {
  auto writer = std::make_shared<LineWriter>(out_fd);
  auto session = Session::create(std::move(handler), std::move(spawn));
  Reply reply = [writer](std::optional<std::string> message) {
    if (message) writer->write_line(*message);
  };

  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
  char chunk[65536];
  bool eof = false;
  bool stopped = false;
  while (!eof) {
    if (stop_fd >= 0) {
      // Wait for input or the stop, so that a signal also ends a read that would block
      // (should poll itself fail, the read below still serves).
      pollfd ready[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno == EINTR) continue;
      if (ready[1].revents != 0) {
        support::log::info(kTarget, "shutdown signal received, stopping stdio server");
        stopped = true;
        break;
      }
    }
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      support::log::warn(kTarget, "cannot read from the client", {support::log::text("error", support::os_error_text(errno))});
      eof = true;
    } else if (n == 0) {
      eof = true;
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // A last line without its line feed still counts at the end of the input.
    if (eof && !buffer.empty() && buffer.back() != '\n') buffer += '\n';

    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', std::max(start, scanned))) != std::string::npos;) {
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (blank(line)) continue;
      session->receive_line(line, reply);
      if (auto failure = session->failure()) return std::unexpected(support::Report(*failure));
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }

  // A signal is the user's choice to stop, not a failed handshake.
  if (!stopped)
    if (auto failure = session->input_closed()) return std::unexpected(support::Report(*failure));
  // A call waiting on a forge that never answers must not keep the process for ever.
  if (!session->drain(grace)) {
    support::log::warn(kTarget, stopped ? "stopping; tool calls still running after the grace period are abandoned"
                                        : "input closed; tool calls still running after the grace period are abandoned");
    session->cancel_all();
  }
  return {};
}

}  // namespace mcp
