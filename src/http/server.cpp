#include "http/server.hpp"

#include <malloc.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/auth.hpp"
#include "http/host.hpp"
#include "mcp/jsonrpc.hpp"
#include "support/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kestrune::http";

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

constexpr std::string_view kSessionRequired = "Bad Request: Session ID is required";
constexpr std::string_view kSessionNotFound = "Not Found: Session not found";
constexpr std::string_view kNotAcceptablePost =
    "Not Acceptable: Client must accept both application/json and text/event-stream";
constexpr std::string_view kNotAcceptableGet = "Not Acceptable: Client must accept text/event-stream";
constexpr std::string_view kUnsupportedMedia = "Unsupported Media Type: Content-Type must be application/json";
constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";
constexpr std::string_view kAllowedMethods = "GET, POST, DELETE";
constexpr std::string_view kStreamConflict = "Conflict: Only one SSE stream is allowed per session";
constexpr std::string_view kShuttingDown = "Service Unavailable: the server is shutting down";
constexpr std::string_view kHeadersTooLarge = "Request Header Fields Too Large";
constexpr std::string_view kMalformed = "Bad Request: malformed HTTP request";

// Revisions whose clients this transport serves; a session also accepts the revision
// it negotiated.
constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
// Streams start with a priming event (an id, the retry delay, empty data) for clients
// of this revision and later; older clients would try to parse its empty data.
constexpr std::string_view kPrimingSince = "2025-11-25";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media types listed by an Accept value, lower-cased, without parameters.
std::vector<std::string> media_types(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    item = trim(item.substr(0, item.find(';')));
    if (!item.empty()) out.push_back(lower(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool accepts(const std::vector<std::string>& types, std::string_view type) {
  for (const auto& t : types)
    if (t == type) return true;
  return false;
}

// The unguessable session name: 32 hex digits from the kernel's CSPRNG. getrandom
// may return fewer bytes than asked or be interrupted by a signal; any other failure
// refuses the session rather than hand out a guessable name.
std::optional<std::string> new_session_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// One SSE event carrying a JSON-RPC message. The message is compact JSON (no raw line
// feeds), but each line gets its own data field all the same.
std::string message_event(std::uint64_t id, std::string_view json) {
  std::string out = "event: message\nid: " + std::to_string(id) + "\n";
  while (true) {
    auto nl = json.find('\n');
    out += "data: ";
    out += json.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    json.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

std::string priming_event(std::uint64_t id, std::chrono::milliseconds retry) {
  return "id: " + std::to_string(id) + "\nretry: " + std::to_string(retry.count()) + "\ndata:\n\n";
}

// The path of a request target: origin form ("/mcp?x") or absolute form
// ("http://localhost/mcp"), whose authority is returned too.
struct Target {
  std::string_view path;
  std::optional<std::string_view> authority;
};

Target split_target(std::string_view target) {
  Target t;
  std::string_view rest = target;
  auto scheme_end = rest.find("://");
  if (!rest.empty() && rest.front() != '/' && scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find_first_of("/?#");
    t.authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  t.path = rest.substr(0, rest.find_first_of("?#"));
  return t;
}

// The first Authorization field of a raw header block, without the blanks after the
// colon but with everything else, trailing blanks included.
std::optional<std::string> find_raw_authorization(std::string_view header) {
  constexpr std::string_view kName = "authorization:";
  std::size_t pos = header.find("\r\n");  // skip the request line
  while (pos != std::string_view::npos && pos + 2 < header.size()) {
    pos += 2;
    auto end = header.find("\r\n", pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(pos, end - pos);
    if (line.size() >= kName.size() && lower(line.substr(0, kName.size())) == kName) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

bool routed(std::string_view path) {
  return path == kEndpoint || (path.size() > kEndpoint.size() && path.substr(0, kEndpoint.size()) == kEndpoint &&
                               path[kEndpoint.size()] == '/');
}

}  // namespace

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
  void send(std::string event);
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

Answer plain(bhttp::status status, std::string_view text) {
  Answer a;
  a.status = status;
  a.body = std::string(text);
  return a;
}
Answer empty(bhttp::status status) {
  Answer a;
  a.status = status;
  return a;
}
Answer rpc_error(bhttp::status status, int code, std::string_view message) {
  Answer a;
  a.status = status;
  a.body = mcp::jsonrpc::error(nullptr, code, message);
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
        sweeper(strand) {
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
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::condition_variable all_closed;
  std::map<std::string, std::shared_ptr<SessionEntry>> sessions;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_connection = 0;
  bool acceptor_closed = false;
  tcp::endpoint bound;

  void accept();
  void sweep();
  void stop();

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
      : stream_(std::move(socket)), core_(std::move(core)), id_(id), ping_(stream_.get_executor()) {}
  ~Connection() { core_->connection_closed(id_); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  // Shutdown: a connection waiting for its next request is closed at once.
  void close_if_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

  // On the strand: starts an event-stream answer; the first event is queued already.
  std::shared_ptr<EventStream> open_stream(std::vector<std::pair<std::string_view, std::string>> headers,
                                           std::optional<std::string> first_event,
                                           std::function<void()> on_end);
  void stream_send(std::uint64_t serial, std::string event);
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
  void after_response(bool keep_alive);
  void pump();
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
  bool idle_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;

  // The answer being written.
  std::shared_ptr<bhttp::response<bhttp::string_body>> response_;

  // The event stream being written, if any.
  struct Sse {
    std::uint64_t serial = 0;
    bool open = false;
    bool header_written = false;
    bool writing = false;
    bool finishing = false;
    std::deque<std::string> queue;
    std::string current;
    std::shared_ptr<EventStream> handle;
    std::function<void()> on_end;
    std::unique_ptr<bhttp::response<bhttp::empty_body>> header;
    std::unique_ptr<bhttp::response_serializer<bhttp::empty_body>> serializer;
  } sse_;
  std::uint64_t next_serial_ = 1;
  asio::steady_timer ping_;
};

void EventStream::send(std::string event) {
  if (auto c = conn_.lock()) c->stream_send(serial_, std::move(event));
}

void EventStream::close() {
  if (auto c = conn_.lock()) c->stream_close(serial_);
}

void Connection::read_request() {
  if (closed_) return;
  if (core_->stopping) return close();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.header_limit));
  parser_->body_limit(core_->options.body_limit);
  idle_ = true;
  read_header_bytes();
}

// The header is gathered whole before parsing, so the bearer check sees the raw
// Authorization value (the parser would drop blanks at its end).
void Connection::read_header_bytes() {
  std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
    raw_authorization_ = find_raw_authorization(have.substr(0, end + 2));
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (!ec && !parser_->is_header_done()) ec = bhttp::error::partial_message;
    return on_header(ec);
  }
  if (have.size() > core_->options.header_limit) return on_header(bhttp::error::header_limit);
  stream_.expires_after(core_->options.io_idle);
  stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->on_header(ec);
    self->buffer_.commit(n);
    self->read_header_bytes();
  });
}

void Connection::on_header(beast::error_code ec) {
  idle_ = false;
  if (ec) {
    if (ec == bhttp::error::header_limit)
      return respond(plain(bhttp::status::request_header_fields_too_large, kHeadersTooLarge), false);
    // A declared Content-Length over the limit is refused before the body is read;
    // a client without the token learns nothing but 401 about the service.
    if (ec == bhttp::error::body_limit) {
      std::optional<std::string_view> authorization;
      if (raw_authorization_) authorization = *raw_authorization_;
      bool authorised = require_bearer(core_->token, authorization, [] { return true; }, [] { return false; });
      return respond(authorised ? too_large() : empty(bhttp::status::unauthorized), false);
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return close();
    return respond(plain(bhttp::status::bad_request, kMalformed), false);
  }
  const auto& req = parser_->get();
  // Without the body read, the connection cannot carry another request.
  bool reusable = parser_->is_done() && req.keep_alive();

  std::optional<std::string_view> authorization;
  if (raw_authorization_) authorization = *raw_authorization_;
  bool authorised = require_bearer(
      core_->token, authorization, [] { return true; }, [] { return false; });
  if (!authorised) return respond(empty(bhttp::status::unauthorized), reusable);

  Target target = split_target(req.target());
  if (!routed(target.path)) return respond(empty(bhttp::status::not_found), reusable);

  std::optional<std::string_view> host;
  if (auto it = req.find(bhttp::field::host); it != req.end()) host = it->value();
  else if (target.authority) host = target.authority;
  if (auto refusal = check_host(host))
    return respond(plain(static_cast<bhttp::status>(refusal->status), refusal->text), reusable);

  auto method = req.method();
  if (method != bhttp::verb::post && method != bhttp::verb::get && method != bhttp::verb::delete_) {
    Answer a = plain(bhttp::status::method_not_allowed, kMethodNotAllowed);
    a.headers.emplace_back("Allow", std::string(kAllowedMethods));
    return respond(std::move(a), reusable);
  }

  if (parser_->is_done()) return handle();
  stream_.expires_after(core_->options.io_idle);
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Connection::on_body(beast::error_code ec) {
  if (ec) {
    if (ec == bhttp::error::body_limit) return respond(too_large(), false);
    return close();
  }
  handle();
}

void Connection::handle() {
  auto req = parser_->release();
  parser_.reset();
  keep_alive_ = req.keep_alive();
  Answer answer;
  try {
    switch (req.method()) {
      case bhttp::verb::post: answer = handle_post(req); break;
      case bhttp::verb::get: answer = handle_get(req); break;
      default: answer = handle_delete(req); break;
    }
  } catch (const std::exception& e) {
    support::log::error(kTarget, "failed to handle a request", {support::log::text("error", e.what())});
    if (sse_.open) return stream_close(sse_.serial);
    answer = plain(bhttp::status::internal_server_error, "Internal Server Error");
  }
  // An event stream answers by itself.
  if (sse_.open) return;
  respond(std::move(answer), keep_alive_);
}

void Connection::respond(Answer answer, bool keep_alive) {
  if (closed_) return;
  response_ = std::make_shared<bhttp::response<bhttp::string_body>>(answer.status, 11);
  if (!answer.body.empty()) response_->set(bhttp::field::content_type, answer.content_type);
  for (auto& [name, value] : answer.headers) response_->set(name, value);
  response_->body() = std::move(answer.body);
  if (core_->stopping) keep_alive = false;
  response_->keep_alive(keep_alive);
  response_->prepare_payload();
  stream_.expires_after(core_->options.io_idle);
  bhttp::async_write(stream_, *response_,
                     [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                       self->response_.reset();
                       if (ec) return self->close();
                       self->after_response(keep_alive);
                     });
}

void Connection::after_response(bool keep_alive) {
  if (keep_alive && !core_->stopping) return read_request();
  close();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  ping_.cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  if (sse_.open) end_stream();
}

std::shared_ptr<EventStream> Connection::open_stream(std::vector<std::pair<std::string_view, std::string>> headers,
                                                     std::optional<std::string> first_event,
                                                     std::function<void()> on_end) {
  sse_ = Sse{};
  sse_.serial = next_serial_++;
  sse_.open = true;
  sse_.on_end = std::move(on_end);
  sse_.handle = std::make_shared<EventStream>(weak_from_this(), sse_.serial);
  if (first_event) sse_.queue.push_back(std::move(*first_event));

  sse_.header = std::make_unique<bhttp::response<bhttp::empty_body>>(bhttp::status::ok, 11);
  sse_.header->set(bhttp::field::content_type, "text/event-stream");
  sse_.header->set(bhttp::field::cache_control, "no-cache");
  for (auto& [name, value] : headers) sse_.header->set(name, value);
  sse_.header->keep_alive(keep_alive_ && !core_->stopping);
  sse_.header->chunked(true);
  sse_.serializer = std::make_unique<bhttp::response_serializer<bhttp::empty_body>>(*sse_.header);
  sse_.writing = true;
  stream_.expires_after(core_->options.io_idle);
  bhttp::async_write_header(stream_, *sse_.serializer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->sse_.writing = false;
    if (ec) return self->close();
    self->sse_.header_written = true;
    self->arm_ping();
    self->pump();
  });
  return sse_.handle;
}

void Connection::stream_send(std::uint64_t serial, std::string event) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), serial, event = std::move(event)]() mutable {
    if (!self->sse_.open || self->sse_.serial != serial || self->sse_.finishing || self->closed_) return;
    if (self->sse_.queue.size() >= self->core_->options.stream_queue) {
      // The client has stopped reading: give the stream up rather than buffer without end.
      support::log::warn(kTarget, "event stream queue full, closing the stream");
      return self->close();
    }
    self->sse_.queue.push_back(std::move(event));
    self->pump();
  });
}

void Connection::stream_close(std::uint64_t serial) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), serial] {
    if (!self->sse_.open || self->sse_.serial != serial || self->closed_) return;
    self->sse_.finishing = true;
    self->pump();
  });
}

void Connection::pump() {
  if (closed_ || !sse_.open || !sse_.header_written || sse_.writing) return;
  auto self = shared_from_this();
  if (!sse_.queue.empty()) {
    sse_.current = std::move(sse_.queue.front());
    sse_.queue.pop_front();
    sse_.writing = true;
    stream_.expires_after(core_->options.io_idle);
    asio::async_write(stream_, bhttp::make_chunk(asio::buffer(sse_.current)),
                      [self](beast::error_code ec, std::size_t) {
                        self->sse_.writing = false;
                        if (ec) return self->close();
                        self->pump();
                      });
    return;
  }
  if (sse_.finishing) {
    sse_.writing = true;
    stream_.expires_after(core_->options.io_idle);
    asio::async_write(stream_, bhttp::make_chunk_last(), [self](beast::error_code ec, std::size_t) {
      self->sse_.writing = false;
      bool keep = self->sse_.header->keep_alive();
      self->end_stream();
      if (ec) return self->close();
      self->after_response(keep);
    });
  }
}

void Connection::arm_ping() {
  ping_.expires_after(core_->options.keep_alive);
  ping_.async_wait([self = shared_from_this(), serial = sse_.serial](beast::error_code ec) {
    if (ec || self->closed_ || !self->sse_.open || self->sse_.serial != serial) return;
    if (!self->sse_.writing && self->sse_.queue.empty() && !self->sse_.finishing) {
      self->sse_.queue.push_back(": keep-alive\n\n");
      self->pump();
    }
    self->arm_ping();
  });
}

void Connection::end_stream() {
  if (!sse_.open) return;
  sse_.open = false;
  ping_.cancel();
  auto on_end = std::move(sse_.on_end);
  sse_.handle.reset();
  sse_.queue.clear();
  if (on_end) on_end();
}

std::variant<std::shared_ptr<SessionEntry>, Answer> Connection::session_of(
    const bhttp::request<bhttp::string_body>& req) {
  auto it = req.find(kSessionHeader);
  if (it == req.end()) return plain(bhttp::status::bad_request, kSessionRequired);
  auto entry = core_->find_session(std::string(it->value()));
  if (!entry) return plain(bhttp::status::not_found, kSessionNotFound);
  return entry;
}

std::optional<Answer> Connection::check_version(const bhttp::request<bhttp::string_body>& req,
                                                const SessionEntry& entry) {
  auto it = req.find(kVersionHeader);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  if (v == entry.protocol_version) return std::nullopt;
  for (auto known : kKnownVersions)
    if (v == known) return std::nullopt;
  std::string text = "Bad Request: Unsupported protocol version: " + std::string(v) + " (supported versions: ";
  for (std::size_t i = 0; i < std::size(kKnownVersions); ++i) {
    if (i) text += ", ";
    text += kKnownVersions[i];
  }
  text += ")";
  return plain(bhttp::status::bad_request, text);
}

Answer Connection::handle_post(const bhttp::request<bhttp::string_body>& req) {
  auto types = media_types(req[bhttp::field::accept]);
  if (!accepts(types, "application/json") || !accepts(types, "text/event-stream"))
    return plain(bhttp::status::not_acceptable, kNotAcceptablePost);
  std::string content_type = lower(trim(req[bhttp::field::content_type].substr(0, req[bhttp::field::content_type].find(';'))));
  if (content_type != "application/json") return plain(bhttp::status::unsupported_media_type, kUnsupportedMedia);

  nlohmann::json body;
  try {
    body = nlohmann::json::parse(req.body());
  } catch (const std::exception&) {
    return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kParseError, "Parse error: Invalid JSON");
  }
  std::vector<nlohmann::json> messages;
  if (body.is_array()) {
    for (auto& m : body) messages.push_back(std::move(m));
  } else {
    messages.push_back(std::move(body));
  }
  bool has_initialize = false;
  std::size_t requests = 0;
  for (const auto& m : messages) {
    if (!m.is_object() || m.value("jsonrpc", nlohmann::json()) != "2.0")
      return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kInvalidRequest,
                       "Invalid Request: not a JSON-RPC 2.0 message");
    auto method = m.find("method");
    bool is_request = method != m.end() && m.contains("id");
    if (is_request) ++requests;
    if (is_request && *method == "initialize") has_initialize = true;
  }
  if (messages.empty())
    return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kInvalidRequest, "Invalid Request: empty batch");

  std::shared_ptr<SessionEntry> entry;
  bool created = false;
  if (req.find(kSessionHeader) == req.end() && has_initialize) {
    if (messages.size() != 1)
      return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kInvalidRequest,
                       "Invalid Request: initialize must be sent alone");
    if (core_->stopping) return plain(bhttp::status::service_unavailable, kShuttingDown);
    auto id = new_session_id();
    if (!id) return plain(bhttp::status::internal_server_error, "Internal Server Error: no session id available");
    entry = std::make_shared<SessionEntry>();
    entry->id = std::move(*id);
    entry->engine = mcp::Session::create(core_->factory(), core_->spawn);
    const auto& params = messages.front().value("params", nlohmann::json::object());
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      std::string v = params["protocolVersion"];
      entry->protocol_version = v < mcp::kLatestProtocolVersion ? v : std::string(mcp::kLatestProtocolVersion);
    }
    created = true;
  } else {
    auto found = session_of(req);
    if (auto* a = std::get_if<Answer>(&found)) return std::move(*a);
    entry = std::get<std::shared_ptr<SessionEntry>>(found);
    if (!has_initialize)
      if (auto refusal = check_version(req, *entry)) return std::move(*refusal);
  }

  std::vector<std::pair<std::string_view, std::string>> headers{{kSessionHeader, entry->id}};
  {
    std::lock_guard lock(entry->mutex);
    entry->last_used = Clock::now();
  }

  if (requests == 0) {
    for (auto& m : messages) entry->engine->receive(std::move(m), [](std::optional<std::string>) {});
    if (entry->engine->phase() == mcp::Session::Phase::failed) core_->end_session(entry);
    Answer a = empty(bhttp::status::accepted);
    a.headers = std::move(headers);
    return a;
  }

  std::optional<std::string> priming;
  if (entry->protocol_version >= kPrimingSince) priming = priming_event(entry->event_id(), core_->options.retry);
  auto stream = open_stream(std::move(headers), std::move(priming), [core = core_, entry] {
    std::lock_guard lock(entry->mutex);
    --entry->open_streams;
    entry->last_used = Clock::now();
  });
  {
    std::lock_guard lock(entry->mutex);
    ++entry->open_streams;
    entry->streams.push_back(stream);
    std::erase_if(entry->streams, [](const auto& w) { return w.expired(); });
    if (entry->closed) stream->close();
  }

  auto remaining = std::make_shared<std::atomic<std::size_t>>(messages.size());
  for (auto& m : messages) {
    entry->engine->receive(std::move(m), [stream, entry, remaining](std::optional<std::string> answer) {
      if (answer) stream->send(message_event(entry->event_id(), *answer));
      if (--*remaining == 0) stream->close();
    });
  }

  auto phase = entry->engine->phase();
  if (created) {
    if (phase == mcp::Session::Phase::awaiting_initialized) {
      std::lock_guard lock(core_->mutex);
      if (core_->stopping) {
        entry->closed = true;
      } else {
        core_->sessions.emplace(entry->id, entry);
      }
      support::log::debug(kTarget, "session opened");
    }
    // A refused initialize (bad parameters) leaves no session behind.
  } else if (phase == mcp::Session::Phase::failed) {
    support::log::warn(kTarget, "session handshake failed; the session is closed");
    core_->end_session(entry);
  }
  return {};
}

Answer Connection::handle_get(const bhttp::request<bhttp::string_body>& req) {
  auto types = media_types(req[bhttp::field::accept]);
  if (!accepts(types, "text/event-stream")) return plain(bhttp::status::not_acceptable, kNotAcceptableGet);
  auto found = session_of(req);
  if (auto* a = std::get_if<Answer>(&found)) return std::move(*a);
  auto entry = std::get<std::shared_ptr<SessionEntry>>(found);
  if (auto refusal = check_version(req, *entry)) return std::move(*refusal);
  {
    std::lock_guard lock(entry->mutex);
    if (!entry->standalone.expired()) return plain(bhttp::status::conflict, kStreamConflict);
  }
  std::optional<std::string> priming;
  if (entry->protocol_version >= kPrimingSince) priming = priming_event(entry->event_id(), core_->options.retry);
  auto stream = open_stream({{kSessionHeader, entry->id}}, std::move(priming), [entry] {
    std::lock_guard lock(entry->mutex);
    --entry->open_streams;
    entry->last_used = Clock::now();
  });
  std::lock_guard lock(entry->mutex);
  ++entry->open_streams;
  entry->standalone = stream;
  entry->streams.push_back(stream);
  std::erase_if(entry->streams, [](const auto& w) { return w.expired(); });
  if (entry->closed) stream->close();
  return {};
}

Answer Connection::handle_delete(const bhttp::request<bhttp::string_body>& req) {
  auto found = session_of(req);
  if (auto* a = std::get_if<Answer>(&found)) return std::move(*a);
  auto entry = std::get<std::shared_ptr<SessionEntry>>(found);
  if (auto refusal = check_version(req, *entry)) return std::move(*refusal);
  core_->end_session(entry);
  support::log::debug(kTarget, "session closed by the client");
  return empty(bhttp::status::ok);
}

void Server::Core::end_session(const std::shared_ptr<SessionEntry>& entry) {
  bool none_left;
  {
    std::lock_guard lock(mutex);
    auto it = sessions.find(entry->id);
    if (it != sessions.end() && it->second == entry) sessions.erase(it);
    none_left = sessions.empty();
  }
  std::vector<std::shared_ptr<EventStream>> open;
  {
    std::lock_guard lock(entry->mutex);
    entry->closed = true;
    for (auto& w : entry->streams)
      if (auto s = w.lock()) open.push_back(std::move(s));
    entry->streams.clear();
  }
  for (auto& s : open) s->close();
  // With the last session gone, hand the allocator's free pages back to the system, so
  // the process shrinks back after a burst of sessions instead of keeping its peak.
  if (none_left) ::malloc_trim(0);
}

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
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(self->mutex);
      std::uint64_t id = self->next_connection++;
      conn = std::make_shared<Connection>(std::move(socket), self, id);
      self->connections.emplace(id, conn);
    }
    conn->start();
    self->accept();
  });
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
    std::lock_guard lock(self->mutex);
    self->acceptor_closed = true;
    self->all_closed.notify_all();
  });
  std::vector<std::shared_ptr<SessionEntry>> all;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, entry] : sessions) all.push_back(entry);
    for (auto& [id, w] : connections)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  }
  for (auto& e : all) end_session(e);
  for (auto& c : conns) c->close_if_idle();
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
  std::unique_lock lock(core_->mutex);
  core_->all_closed.wait(lock, [&] { return core_->stopping && core_->acceptor_closed && core_->connections.empty(); });
}

std::size_t Server::session_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->sessions.size();
}

}  // namespace http
