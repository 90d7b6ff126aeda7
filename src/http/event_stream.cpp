#include "http/server_internal.hpp"

#include <cstdio>
#include <cstring>

#include <boost/asio/post.hpp>

#include "support/log.hpp"

namespace http {
namespace {

constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kEventEnd = "\n\n\r\n";  // the event's blank line, then the chunk's end
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The chunk-size line for `size` bytes of data.
std::string chunk_line(std::size_t size) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%zx\r\n", size);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A chunk holding `text` alone.
Event text_event(std::string text) {
  std::string head = chunk_line(text.size());
  head += text;
  return {{}, std::move(head), {}, kChunkEnd};
}

}  // namespace

// The message is compact JSON (no raw line feeds), so it is one data field, sent from
// where it lies; a message with line feeds gets a data field per line.
Event message_event(std::uint64_t id, std::string message) {
  std::string fields = "event: message\nid: " + std::to_string(id) + "\ndata: ";
  if (std::memchr(message.data(), '\n', message.size()) != nullptr) {
    std::string_view rest = message;
    std::string lines;
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      lines.append(rest.substr(0, nl)).append("\ndata: ");
      rest.remove_prefix(nl + 1);
    }
    lines.append(rest);
    message = std::move(lines);
  }
  std::string head = chunk_line(fields.size() + message.size() + 2);
  head += fields;
  support::memory::ReleaseNote note(message.size());
  return {std::move(note), std::move(head), std::move(message), kEventEnd};
}

Event priming_event(std::uint64_t id, std::chrono::milliseconds retry) {
  return text_event("id: " + std::to_string(id) + "\nretry: " + std::to_string(retry.count()) + "\ndata:\n\n");
}

void EventStream::send(Event event, bool last) {
  if (auto c = conn_.lock()) c->stream_send(serial_, std::move(event), last);
}

void EventStream::close() {
  if (auto c = conn_.lock()) c->stream_close(serial_);
}

std::shared_ptr<EventStream> Connection::open_stream(std::vector<std::pair<std::string_view, std::string>> headers,
                                                     std::optional<Event> first_event, std::size_t owed,
                                                     std::function<void()> on_end) {
  sse_ = Sse{};
  sse_.serial = next_serial_++;
  sse_.open = true;
  // A batch's answers may all be queued before the first write (those given at once) or
  // while one is under way: the request bounds them, so they never count as a client
  // that has stopped reading (a write that stalls ends the connection instead).
  sse_.queue_limit = core_->options.stream_queue + owed;
  sse_.on_end = std::move(on_end);
  sse_.handle = std::make_shared<EventStream>(weak_from_this(), sse_.serial);
  if (first_event) sse_.queue.push_back(std::move(*first_event));
  sse_.keep_alive = keep_alive_ && !core_->stopping;

  std::string& h = sse_.header;
  h = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  for (auto& [name, value] : headers) h.append(name).append(": ").append(value).append("\r\n");
  if (!sse_.keep_alive) h += "Connection: close\r\n";
  h += "Transfer-Encoding: chunked\r\n\r\n";
  return sse_.handle;
}

// Runs after the request's handler: what it answered at once is queued by now (its
// sends were posted to this strand before), so header, events and end leave together.
void Connection::start_stream() {
  asio::post(stream_.get_executor(), [self = shared_from_this(), serial = sse_.serial] {
    if (!self->sse_.open || self->sse_.serial != serial || self->closed_) return;
    self->sse_.started = true;
    self->arm_ping();
    self->pump();
  });
}

void Connection::stream_send(std::uint64_t serial, Event event, bool last) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), serial, event = std::move(event), last]() mutable {
    if (!self->sse_.open || self->sse_.serial != serial || self->sse_.finishing || self->closed_) return;
    if (self->sse_.queue.size() >= self->sse_.queue_limit) {
      // The client has stopped reading: give the stream up rather than buffer without end.
      support::log::warn(kTarget, "event stream queue full, closing the stream");
      return self->close();
    }
    self->sse_.queue.push_back(std::move(event));
    if (last) self->sse_.finishing = true;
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

// Writes everything pending (the header if not yet sent, every queued event, and the
// final chunk once the stream is finishing) with one gathered write.
void Connection::pump() {
  if (closed_ || !sse_.open || !sse_.started || sse_.writing) return;
  std::vector<asio::const_buffer> buffers;
  if (!sse_.header_written) buffers.push_back(asio::buffer(sse_.header));
  while (!sse_.queue.empty()) {
    sse_.current.push_back(std::move(sse_.queue.front()));
    sse_.queue.pop_front();
  }
  for (const Event& e : sse_.current) {
    buffers.push_back(asio::buffer(e.head));
    if (!e.body.empty()) buffers.push_back(asio::buffer(e.body));
    buffers.push_back(asio::buffer(e.tail));
  }
  bool last = sse_.finishing;
  if (last) buffers.push_back(asio::buffer(kLastChunk));
  if (buffers.empty()) return;
  sse_.writing = true;
  sse_.out_left = asio::buffer_size(buffers);
  sse_.out.emplace(std::move(buffers));
  write_events(last);
}

// Writes what pump() gathered, one write at a time, each with the stall limit: a
// client that has stopped reading loses the connection, and what it was owed is freed.
void Connection::write_events(bool last) {
  stream_.expires_after(core_->options.write_stall);
  stream_.async_write_some(*sse_.out, [self = shared_from_this(), last](beast::error_code ec, std::size_t n) {
    if (!ec) {
      self->sse_.out->consume(n);
      self->sse_.out_left -= n;
      if (self->sse_.out_left != 0) return self->write_events(last);
    }
    self->sse_.out.reset();
    self->sse_.writing = false;
    self->sse_.header_written = true;
    self->sse_.current.clear();
    if (ec) return self->close();
    if (!last) return self->pump();
    bool keep = self->sse_.keep_alive;
    self->end_stream();
    self->after_response(keep);
  });
}

void Connection::arm_ping() {
  ping_.expires_after(core_->options.keep_alive);
  ping_.async_wait([self = shared_from_this(), serial = sse_.serial](beast::error_code ec) {
    if (ec || self->closed_ || !self->sse_.open || self->sse_.serial != serial) return;
    if (!self->sse_.writing && self->sse_.queue.empty() && !self->sse_.finishing) {
      self->sse_.queue.push_back(text_event(": keep-alive\n\n"));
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
