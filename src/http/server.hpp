// The streamable-HTTP service: a listener on the runtime's io_context, the bearer
// check around everything, the "/mcp" route, the Host allow-list, and one MCP
// session engine (src/mcp) per MCP session.
//
// Requests to "/mcp" (and below):
//   POST    JSON-RPC message(s). A body holding requests is answered as an event
//           stream (text/event-stream) carrying their answers, then ended; a body of
//           notifications or responses only is answered 202. An initialize request
//           without Mcp-Session-Id opens a session, named in the answer's header.
//   GET     the session's server stream: events the server sends on its own (none
//           today) and keep-alive comments; one per session at a time.
//   DELETE  ends the session.
//
// Limits (fixed, see Options): request bodies up to 64 MiB (the attachment tools
// carry files as base64), 413 above; a request's header whole within 30 s of its
// first byte, 408 otherwise; lines ending in CRLF, 400 otherwise; one Host field, 400
// for more; at most 1024 connections at once (serve_http lowers the cap under a low
// open-file limit): past that a new connection closes one still waiting for its
// request header (the oldest that has never completed an authorised request; only
// when there is none, the oldest authorised client's kept connection), or is answered
// 503 when every one is serving a request; a write that makes no progress for 30 s
// closes its connection (a client that stops reading frees what it was owed); incoming
// messages nested at most 256 levels deep, 400 beyond; sessions idle for 30 minutes
// (no request, no open stream) are dropped; each event stream buffers the answers its
// request is owed (all of a batch's) and at most 16 undelivered messages more, and is
// ended when a client stops reading; a keep-alive comment every 15 s on every open
// stream; the clients' reconnection delay ("retry") is 3 s.
// After shutdown() calls in flight get 10 s to answer before everything is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mcp/handler.hpp"
#include "mcp/session.hpp"
#include "support/report.hpp"

namespace http {

inline constexpr std::string_view kEndpoint = "/mcp";

struct Options {
  std::string token;  // the bearer token (kept only as its digest)
  boost::asio::ip::tcp::endpoint endpoint;
  std::size_t body_limit = 64u << 20;
  std::size_t header_limit = 64u << 10;
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds retry{3'000};
  std::chrono::milliseconds session_idle{30 * 60'000};
  std::chrono::milliseconds sweep_every{60'000};
  // A connection waiting for the next request, or a stalled read.
  std::chrono::milliseconds io_idle{120'000};
  // A write (an answer, an event stream's events) that makes no progress this long
  // closes its connection; every byte written starts the wait again.
  std::chrono::milliseconds write_stall{30'000};
  // A request's header must be whole this long after its first byte (408 otherwise):
  // a client dribbling bytes cannot hold a connection for ever.
  std::chrono::milliseconds header_deadline{30'000};
  // Connections open at once. Past the cap a new connection closes one still waiting
  // for its request header: the oldest that has never completed an authorised request,
  // else the oldest authorised one; when none is waiting, it is answered 503 and closed.
  std::size_t max_connections = 1024;
  // After shutdown(): how long calls in flight may still answer.
  std::chrono::milliseconds shutdown_grace{10'000};
  // Undelivered messages an event stream holds beyond the answers it is owed.
  std::size_t stream_queue = 16;
};

// Called once per new MCP session: the handler that session serves (a fresh copy of
// the server state).
using SessionFactory = std::function<std::shared_ptr<const mcp::Handler>()>;

class Server {
 public:
  // Binds and starts accepting. Fails with "failed to bind <addr>" caused by the
  // operating system's error.
  static support::Result<std::shared_ptr<Server>> start(boost::asio::io_context& io, Options options,
                                                        SessionFactory factory, mcp::Spawn spawn);
  ~Server();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Stops accepting, closes idle connections and the sessions' server streams, and
  // answers new requests 503; calls in flight may answer within the shutdown grace,
  // then every session and connection is ended. Safe from any thread, more than once.
  void shutdown();
  // Blocks until shutdown() has been called, every connection has closed and every
  // call has answered or been cancelled: a call whose client has gone still runs, and
  // is cancelled at the end of the grace at the latest.
  void wait();
  // Sessions currently open (for tests and benchmarks).
  std::size_t session_count() const;
  // Connections currently open: one whose client has gone counts until the server has
  // noticed it (for tests).
  std::size_t connection_count() const;

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace http
