#include "http/server_internal.hpp"

#include <algorithm>
#include <sstream>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "support/log.hpp"

namespace http {

void Server::Core::accept() {
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || self->stopping || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      support::log::warn(kTarget, "failed to accept a connection", {support::log::text("error", ec.message())});
      auto timer = std::make_shared<asio::steady_timer>(self->strand, std::chrono::milliseconds(100));
      timer->async_wait([self, timer](beast::error_code) {
        if (!self->stopping) self->accept();
      });
      return;
    }
    // Answers are small writes that the client waits for: Nagle's algorithm would hold
    // each back until the client's delayed acknowledgement (~40 ms).
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Connection> conn;
    // Locked here, released after the lock: the last reference may end a connection,
    // whose destructor takes the lock.
    std::vector<std::shared_ptr<Connection>> looked_at;
    {
      std::lock_guard lock(self->mutex);
      // At the cap, a connection still waiting for its request header makes room:
      // clients that send part of a header and stall cannot keep out those that send
      // whole requests. The oldest that has never completed an authorised request goes
      // first; an authorised client's kept connection only when none of those is left,
      // so strangers cannot push out the clients being served. Connections serving a
      // request are never closed for this.
      if (self->connections.size() >= self->options.max_connections) {
        looked_at.reserve(2 * self->connections.size());
        bool evicted = false;
        for (bool authorised : {false, true}) {
          for (auto it = self->connections.begin(); !evicted && it != self->connections.end(); ++it) {
            auto& c = looked_at.emplace_back(it->second.lock());
            if (c && c->evict(authorised)) {
              self->connections.erase(it);
              evicted = true;
              break;
            }
          }
          if (evicted) break;
        }
      }
      if (self->connections.size() < self->options.max_connections) {
        std::uint64_t id = self->next_connection++;
        conn = std::make_shared<Connection>(std::move(socket), self, id);
        self->connections.emplace(id, conn);
      }
    }
    if (conn) {
      conn->start();
    } else {
      self->refuse(std::move(socket));
    }
    self->accept();
  });
}

void Server::Core::refuse(tcp::socket socket) {
  static const std::string kAnswer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Length: " + std::to_string(kBusy.size()) +
                                     "\r\nConnection: close\r\n\r\n" + std::string(kBusy);
  // A best-effort answer without waiting: a client that cannot take these few bytes at
  // once just sees the connection closed.
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.send(asio::buffer(kAnswer), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void Server::Core::sweep() {
  sweeper.expires_after(options.sweep_every);
  sweeper.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->stopping) return;
    auto now = Clock::now();
    std::vector<std::shared_ptr<SessionEntry>> idle;
    {
      std::lock_guard lock(self->mutex);
      for (auto& [id, entry] : self->sessions) {
        std::lock_guard l(entry->mutex);
        if (entry->open_streams == 0 && now - entry->last_used > self->options.session_idle) idle.push_back(entry);
      }
    }
    for (auto& e : idle) self->end_session(e);
    if (!idle.empty()) support::log::debug(kTarget, "idle sessions closed", {support::log::number("count", static_cast<std::int64_t>(idle.size()))});
    self->sweep();
  });
}

void Server::Core::stop() {
  if (stopping.exchange(true)) return;
  asio::post(strand, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor.close(ec);
    self->sweeper.cancel();
    self->grace.expires_after(self->options.shutdown_grace);
    self->grace.async_wait([self](beast::error_code ec) {
      if (!ec) self->force_stop();
    });
    std::lock_guard lock(self->mutex);
    self->grace_ends = Clock::now() + self->options.shutdown_grace;
    self->acceptor_closed = true;
    self->all_closed.notify_all();
  });
  // Calls in flight keep their streams so their answers (a write the forge has done)
  // still reach the client; the server streams carry none and end now.
  std::vector<std::shared_ptr<EventStream>> standalone;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : sessions) {
      std::lock_guard l(entry->mutex);
      if (auto s = entry->standalone.lock()) standalone.push_back(std::move(s));
    }
    for (auto& [id, w] : connections)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  for (auto& s : standalone) s->close();
  for (auto& c : conns) c->close_soon(false);
}

void Server::Core::force_stop() {
  std::vector<std::shared_ptr<SessionEntry>> all;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : sessions) all.push_back(entry);
    for (auto& [id, w] : connections)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  if (!all.empty() || !conns.empty()) support::log::warn(kTarget, "shutdown grace over; ending what is still open");
  for (auto& e : all) end_session(e);
  for (auto& c : conns) c->close_soon(true);
}

support::Result<std::shared_ptr<Server>> Server::start(asio::io_context& io, Options options, SessionFactory factory,
                                                       mcp::Spawn spawn) {
  auto endpoint = options.endpoint;
  auto core = std::make_shared<Core>(io, std::move(options), std::move(factory), std::move(spawn));
  auto bind_failure = [&](const beast::error_code& ec) {
    std::ostringstream addr;
    addr << endpoint;
    return std::unexpected(support::Report(ec.message()).context("failed to bind " + addr.str()));
  };
  beast::error_code ec;
  core->acceptor.open(endpoint.protocol(), ec);
  if (ec) return bind_failure(ec);
  core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) core->acceptor.set_option(asio::ip::v6_only(true), ec);
  core->acceptor.bind(endpoint, ec);
  if (ec) return bind_failure(ec);
  core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return bind_failure(ec);
  core->bound = core->acceptor.local_endpoint(ec);
  asio::post(core->strand, [core] {
    core->accept();
    core->sweep();
  });
  return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() { core_->stop(); }

tcp::endpoint Server::local_endpoint() const { return core_->bound; }

void Server::shutdown() { core_->stop(); }

void Server::wait() {
  std::vector<std::shared_ptr<mcp::Session>> engines;
  Clock::time_point grace_ends;
  {
    std::unique_lock lock(core_->mutex);
    core_->all_closed.wait(lock, [&] { return core_->stopping && core_->acceptor_closed && core_->connections.empty(); });
    grace_ends = core_->grace_ends;
    for (auto& [id, entry] : core_->sessions)
      if (entry->engine) engines.push_back(entry->engine);
  }
  // No connection is left, but a call whose client went away still runs (holding a
  // renewal, say): the process's later stages wait for it, within the same grace.
  // Sessions ended before were cancelled then.
  for (auto& engine : engines) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_ends - Clock::now());
    if (!engine->drain(std::max(left, std::chrono::milliseconds::zero()))) engine->cancel_all();
  }
}

std::size_t Server::session_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->sessions.size();
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->connections.size();
}

}  // namespace http
