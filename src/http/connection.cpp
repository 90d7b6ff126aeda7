#include "http/server_internal.hpp"

#include <boost/asio/post.hpp>

#include "http/host.hpp"
#include "support/log.hpp"

namespace http {
namespace {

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

void Connection::read_request() {
  if (closed_) return;
  if (core_->stopping) return close();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.header_limit));
  parser_->body_limit(core_->options.body_limit);
  header_late_ = false;
  header_timer_armed_ = false;
  bearer_passed_ = false;
  read_header_bytes();
}

// The header is gathered whole before parsing, so the bearer check sees the raw
// Authorization value (the parser would drop blanks at its end).
void Connection::read_header_bytes() {
  std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  auto end = have.find("\r\n\r\n");
  // Header lines end in CRLF. A bare LF is refused at once: waiting for a CRLF CRLF
  // that such a client never sends would leave it without an answer.
  std::string_view head = have.substr(0, end);
  for (auto lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1))
    if (lf == 0 || head[lf - 1] != '\r') return on_header(bhttp::error::bad_line_ending);
  if (end != std::string_view::npos) {
    raw_authorization_ = find_raw_authorization(have.substr(0, end + 2));
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (!ec && !parser_->is_header_done()) ec = bhttp::error::partial_message;
    return on_header(ec);
  }
  if (have.size() > core_->options.header_limit) return on_header(bhttp::error::header_limit);
  // Waiting for a request may take the idle time; once it has begun, its header has a
  // deadline that further bytes do not push back. Its own timer: the stream's would
  // close the socket before the 408 could be sent.
  if (!have.empty() && !header_timer_armed_) {
    header_timer_armed_ = true;
    header_timer_.expires_after(core_->options.header_deadline);
    header_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->waiting() || self->closed_) return;
      self->header_late_ = true;
      self->stream_.cancel();
    });
  }
  stream_.expires_after(core_->options.io_idle);
  stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->on_header(ec);
    self->buffer_.commit(n);
    self->read_header_bytes();
  });
}

void Connection::on_header(beast::error_code ec) {
  header_timer_.cancel();
  // Evicted for a newer connection while its header was coming in: it is closing.
  if (!(state_.fetch_and(~kWaiting) & kWaiting)) return close();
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
    if (header_late_ && !closed_) return respond(plain(bhttp::status::request_timeout, kHeaderTimeout), false);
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
  bearer_passed_ = true;

  Target target = split_target(req.target());
  if (!routed(target.path)) return respond(empty(bhttp::status::not_found), reusable);

  std::optional<std::string_view> host;
  // More than one Host field leaves the request's authority in doubt (RFC 9112 3.2).
  if (req.count(bhttp::field::host) > 1) return respond(plain(bhttp::status::bad_request, kInvalidHost), false);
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
  // Shutting down: calls in flight may still answer, new requests are refused.
  if (core_->stopping) return respond(plain(bhttp::status::service_unavailable, kShuttingDown), false);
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
  if (sse_.open) return start_stream();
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
  serializer_.emplace(*response_);
  write_response(keep_alive);
}

// One write at a time, each with the stall limit: a client that reads slowly still
// gets its answer, one that has stopped reading loses the connection and the answer
// is freed.
void Connection::write_response(bool keep_alive) {
  stream_.expires_after(core_->options.write_stall);
  bhttp::async_write_some(stream_, *serializer_,
                          [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                            if (!ec && !self->serializer_->is_done()) return self->write_response(keep_alive);
                            self->serializer_.reset();
                            self->response_.reset();
                            if (ec) return self->close();
                            self->after_response(keep_alive);
                          });
}

void Connection::after_response(bool keep_alive) {
  if (keep_alive && !core_->stopping) {
    state_.fetch_or(bearer_passed_ ? kWaiting | kAuthorised : kWaiting);
    return read_request();
  }
  close();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  ping_.cancel();
  header_timer_.cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  if (sse_.open) end_stream();
}

}  // namespace http
