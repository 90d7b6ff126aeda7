#include "http/server_internal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "support/log.hpp"

namespace http {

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

void EventStream::send(std::string event) {
  if (auto c = conn_.lock()) c->stream_send(serial_, std::move(event));
}

void EventStream::close() {
  if (auto c = conn_.lock()) c->stream_close(serial_);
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

}  // namespace http
