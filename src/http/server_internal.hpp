// Internals of the streamable-HTTP service, shared by its parts: the connection
// (connection.cpp), its event-stream answers (event_stream.cpp), the session table
// (sessions.cpp), the MCP routes (mcp_routes.cpp) and the listener (server.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/auth.hpp"
#include "http/server.hpp"
#include "mcp/jsonrpc.hpp"
#include "support/memory.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "kestrune::http";

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

inline constexpr std::string_view kSessionRequired = "Bad Request: Session ID is required";
inline constexpr std::string_view kSessionNotFound = "Not Found: Session not found";
inline constexpr std::string_view kNotAcceptablePost =
    "Not Acceptable: Client must accept both application/json and text/event-stream";
inline constexpr std::string_view kNotAcceptableGet = "Not Acceptable: Client must accept text/event-stream";
inline constexpr std::string_view kUnsupportedMedia = "Unsupported Media Type: Content-Type must be application/json";
inline constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";
inline constexpr std::string_view kAllowedMethods = "GET, POST, DELETE";
inline constexpr std::string_view kStreamConflict = "Conflict: Only one SSE stream is allowed per session";
inline constexpr std::string_view kShuttingDown = "Service Unavailable: the server is shutting down";
inline constexpr std::string_view kHeadersTooLarge = "Request Header Fields Too Large";
inline constexpr std::string_view kMalformed = "Bad Request: malformed HTTP request";
inline constexpr std::string_view kHeaderTimeout = "Request Timeout: the request header took too long";
inline constexpr std::string_view kBusy = "Service Unavailable: too many connections";

// Revisions whose clients this transport serves; a session also accepts the revision
// it negotiated.
inline constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
// Streams start with a priming event (an id, the retry delay, empty data) for clients
// of this revision and later; older clients would try to parse its empty data.
inline constexpr std::string_view kPrimingSince = "2025-11-25";

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The unguessable name of a new session; nothing when the system has no randomness.
std::optional<std::string> new_session_id();
// One chunk of an event-stream answer: `head`, `body` and `tail` written back to back.
// The body is the JSON-RPC message, moved in rather than copied: answers run to
// megabytes, whose memory goes back to the system once the event is sent or dropped.
struct Event {
  support::memory::ReleaseNote note;  // the body's size; before it, so it goes after it
  std::string head;
  std::string body;
  std::string_view tail;
};
// An event carrying a JSON-RPC message (compact JSON).
Event message_event(std::uint64_t id, std::string message);
Event priming_event(std::uint64_t id, std::chrono::milliseconds retry);

class Connection;
class EventStream;

// One MCP session: its engine and the event streams open for it.
struct SessionEntry {
  std::string id;
  std::shared_ptr<mcp::Session> engine;
  std::string protocol_version;  // negotiated at initialize

  std::mutex mutex;
  std::vector<std::weak_ptr<EventStream>> streams;
  std::weak_ptr<EventStream> standalone;  // the GET stream
  int open_streams = 0;
  Clock::time_point last_used = Clock::now();
  std::uint64_t next_event = 1;
  bool closed = false;

  std::uint64_t event_id() {
    std::lock_guard lock(mutex);
    return next_event++;
  }
};

// A handle on one event-stream response of a connection. Safe from any thread; a
// handle outliving its stream does nothing.
class EventStream {
 public:
  EventStream(std::weak_ptr<Connection> conn, std::uint64_t serial) : conn_(std::move(conn)), serial_(serial) {}
  // `last`: the stream ends after this event (in the same write).
  void send(Event event, bool last = false);
  void close();

 private:
  std::weak_ptr<Connection> conn_;
  std::uint64_t serial_;
};

// An immediate (non-stream) answer.
struct Answer {
  bhttp::status status = bhttp::status::ok;
  std::string body;
  std::string_view content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string_view, std::string>> headers;
};

inline Answer plain(bhttp::status status, std::string_view text) {
  Answer a;
  a.status = status;
  a.body = std::string(text);
  return a;
}
inline Answer empty(bhttp::status status) {
  Answer a;
  a.status = status;
  return a;
}
inline Answer rpc_error(bhttp::status status, int code, std::string_view message) {
  Answer a;
  a.status = status;
  a.body = mcp::jsonrpc::error("null", code, message);
  a.content_type = "application/json";
  return a;
}

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Core(asio::io_context& io, Options o, SessionFactory f, mcp::Spawn s)
      : io(io),
        options(std::move(o)),
        token(options.token),
        factory(std::move(f)),
        spawn(std::move(s)),
        strand(asio::make_strand(io)),
        acceptor(strand),
        sweeper(strand),
        grace(strand) {
    // Only the digest is kept.
    std::fill(options.token.begin(), options.token.end(), '\0');
    options.token.clear();
  }

  asio::io_context& io;
  Options options;
  BearerToken token;
  SessionFactory factory;
  mcp::Spawn spawn;
  asio::strand<asio::io_context::executor_type> strand;  // acceptor and sweeper
  tcp::acceptor acceptor;
  asio::steady_timer sweeper;
  asio::steady_timer grace;  // ends what shutdown left running
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::condition_variable all_closed;
  std::map<std::string, std::shared_ptr<SessionEntry>> sessions;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_connection = 0;
  bool acceptor_closed = false;
  Clock::time_point grace_ends;  // set with acceptor_closed
  tcp::endpoint bound;

  void accept();
  // Past the connection cap: a short 503 and the connection is closed.
  void refuse(tcp::socket socket);
  void sweep();
  void stop();
  // The end of the shutdown grace: every session and connection still open is ended.
  void force_stop();

  std::shared_ptr<SessionEntry> find_session(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
  void end_session(const std::shared_ptr<SessionEntry>& entry);
  void connection_closed(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
    all_closed.notify_all();
  }
};

// One TCP connection: reads requests one at a time, answers each immediately or as an
// event stream, and keeps the connection for the next request. Runs on its own strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::Core> core, std::uint64_t id)
      : stream_(std::move(socket)),
        core_(std::move(core)),
        id_(id),
        header_timer_(stream_.get_executor()),
        ping_(stream_.get_executor()) {}
  ~Connection() { core_->connection_closed(id_); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  // Past the connection cap: a connection still waiting for its request header gives
  // its place up and is closed (true), when it is of the kind asked for: `authorised`,
  // one that has completed a request that passed the bearer check, or one that never
  // has. One serving a request, or whose header has just come in, is left alone
  // (false). Safe from any thread.
  bool evict(bool authorised) {
    unsigned state = state_.load();
    do {
      if (!(state & kWaiting) || ((state & kAuthorised) != 0) != authorised) return false;
    } while (!state_.compare_exchange_weak(state, state & ~kWaiting));
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    return true;
  }

  // Shutdown: a connection waiting for its next request is closed at once; with
  // `force`, any connection but one finishing an event stream (its session's end
  // closes that stream).
  void close_soon(bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
      if (self->waiting() || (force && !self->sse_.open)) self->close();
    });
  }

  // On the strand: starts an event-stream answer; the first event is queued already.
  // Nothing is written before the request's handler has returned, so answers it gives
  // at once leave with the header in one write. `owed`: the answers the request waits
  // for, which the stream always takes on top of its queue limit.
  std::shared_ptr<EventStream> open_stream(std::vector<std::pair<std::string_view, std::string>> headers,
                                           std::optional<Event> first_event, std::size_t owed,
                                           std::function<void()> on_end);
  void stream_send(std::uint64_t serial, Event event, bool last);
  void stream_close(std::uint64_t serial);

 private:
  void read_request();
  void read_header_bytes();
  void on_header(beast::error_code ec);
  void on_body(beast::error_code ec);
  void handle();
  Answer too_large() const {
    return plain(bhttp::status::payload_too_large, "Payload Too Large: the request body exceeds " +
                                                       std::to_string(core_->options.body_limit >> 20) + " MiB");
  }
  void respond(Answer answer, bool keep_alive);
  void write_response(bool keep_alive);
  void after_response(bool keep_alive);
  void start_stream();
  void pump();
  void write_events(bool last);
  void arm_ping();
  void end_stream();
  void close();

  Answer handle_post(const bhttp::request<bhttp::string_body>& req);
  Answer handle_get(const bhttp::request<bhttp::string_body>& req);
  Answer handle_delete(const bhttp::request<bhttp::string_body>& req);
  // Resolves the request's session; an answer when it has none or an unknown one.
  std::variant<std::shared_ptr<SessionEntry>, Answer> session_of(const bhttp::request<bhttp::string_body>& req);
  std::optional<Answer> check_version(const bhttp::request<bhttp::string_body>& req, const SessionEntry& entry);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::Core> core_;
  std::uint64_t id_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<std::string> raw_authorization_;
  // The header being read must be whole within Options::header_deadline of its
  // first byte: the timer runs from there, and marks the read late when it fires.
  asio::steady_timer header_timer_;
  bool header_timer_armed_ = false;
  bool header_late_ = false;
  // kWaiting: waiting for a request header, from the start and again after each answer
  // on a kept connection. Cleared on the strand when the header is in, or by evict() from
  // the acceptor; whichever clears it first decides. kAuthorised: a request that passed
  // the bearer check has been answered; set with kWaiting, so evict() sees both at once.
  static constexpr unsigned kWaiting = 1;
  static constexpr unsigned kAuthorised = 2;
  std::atomic<unsigned> state_{kWaiting};
  bool waiting() const { return (state_.load() & kWaiting) != 0; }
  // The request being served passed the bearer check.
  bool bearer_passed_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;

  // The answer being written, and where its writing stands. Every write is bounded by
  // Options::write_stall on its own, so progress of any size keeps the answer going.
  std::shared_ptr<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;

  // The event stream being written, if any.
  struct Sse {
    std::uint64_t serial = 0;
    bool open = false;
    bool started = false;  // writing may begin
    bool header_written = false;
    bool writing = false;
    bool finishing = false;
    bool keep_alive = false;
    std::string header;  // the response header, written with the first events
    std::deque<Event> queue;
    std::size_t queue_limit = 0;
    std::vector<Event> current;  // being written
    // What of `current` (and the header, the final chunk) is still to be written.
    std::optional<beast::buffers_suffix<std::vector<asio::const_buffer>>> out;
    std::size_t out_left = 0;
    std::shared_ptr<EventStream> handle;
    std::function<void()> on_end;
  } sse_;
  std::uint64_t next_serial_ = 1;
  asio::steady_timer ping_;
};

}  // namespace http
