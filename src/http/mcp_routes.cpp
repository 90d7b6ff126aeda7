/*
 * Answers the POST, GET and DELETE requests of MCP sessions. A handler validates the request and
 * finds its session, or for a lone initialize creates one, and returns a filled Answer when it
 * refuses or needs no stream. Once it has opened an event stream it returns an empty Answer
 * instead, and the reply travels on that stream. POST hands its messages to the session's engine,
 * each with a callback that writes to the stream. Session entries are shared between connections,
 * so their stream list, stream count and last use change under the entry's mutex.
 */
#include "http/server_internal.hpp"

#include "support/log.hpp"

namespace http {
namespace {

// The media types listed by an Accept value, lower-cased, without parameters.
std::vector<std::string> media_types(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    item = trim(item.substr(0, item.find(';')));
    if (!item.empty()) out.push_back(lower(item));
    // Without this break the last item would loop forever: npos + 1 wraps to 0, so nothing would
    // be removed from the value.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Compares exactly, which relies on media_types() having lower-cased the list; `type` must be
// given in lower case.
bool accepts(const std::vector<std::string>& types, std::string_view type) {
  for (const auto& t : types)
    if (t == type) return true;
  return false;
}

}  // namespace

// A missing session header gives 400 and an unknown id 404, so a client can tell a malformed
// request from a session that is gone. The shared pointer keeps the entry alive for the caller
// even if the session is ended meanwhile.
std::variant<std::shared_ptr<SessionEntry>, Answer> Connection::session_of(
    const bhttp::request<bhttp::string_body>& req) {
  auto it = req.find(kSessionHeader);
  if (it == req.end()) return plain(bhttp::status::bad_request, kSessionRequired);
  auto entry = core_->find_session(std::string(it->value()));
  if (!entry) return plain(bhttp::status::not_found, kSessionNotFound);
  return entry;
}

// No result means the request may go on. A missing header passes, and so does a known version
// other than the one this session negotiated; the rest get a 400 that lists the known versions.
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
  // Parameters are cut off before comparing, so "Application/JSON; charset=utf-8" counts as
  // "application/json".
  std::string content_type = lower(trim(req[bhttp::field::content_type].substr(0, req[bhttp::field::content_type].find(';'))));
  if (content_type != "application/json") return plain(bhttp::status::unsupported_media_type, kUnsupportedMedia);

  auto parsed = mcp::jsonrpc::parse(req.body());
  if (!parsed) return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kParseError, mcp::jsonrpc::describe(parsed.error()));
  // A single message becomes a list of one, so everything below treats it like a batch.
  std::vector<mcp::jsonrpc::Message> messages;
  if (parsed->value.is_array()) {
    for (std::size_t i = 0; i < parsed->value.size(); ++i)
      messages.push_back(mcp::jsonrpc::classify(std::move(parsed->value[i]), parsed->id_text(i)));
  } else {
    messages.push_back(mcp::jsonrpc::classify(std::move(parsed->value), parsed->id_text(0)));
  }
  if (messages.empty())
    return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kInvalidRequest, "Invalid Request: empty batch");
  // Both point into `messages`, so the vector must not grow or be moved from while they are in
  // use; the loop that hands the messages to the engine comes after their last use.
  const mcp::jsonrpc::Request* initialize = nullptr;
  const mcp::jsonrpc::Invalid* invalid = nullptr;
  std::size_t answered = 0;  // requests, and messages that are none (each gets an error)
  for (const auto& m : messages) {
    if (const auto* r = std::get_if<mcp::jsonrpc::Request>(&m)) {
      ++answered;
      if (r->method == "initialize") initialize = r;
    } else if (const auto* bad = std::get_if<mcp::jsonrpc::Invalid>(&m)) {
      ++answered;
      if (!invalid) invalid = bad;
    }
  }

  std::shared_ptr<SessionEntry> entry;
  bool created = false;
  bool has_session = req.find(kSessionHeader) != req.end();
  // Outside a session nothing answers message by message: the first fault refuses all.
  if (invalid && !has_session)
    return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kInvalidRequest, invalid->message);
  if (!has_session && initialize) {
    if (messages.size() != 1)
      return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kInvalidRequest,
                       "Invalid Request: initialize must be sent alone");
    if (core_->stopping) return plain(bhttp::status::service_unavailable, kShuttingDown);
    auto id = new_session_id();
    if (!id) return plain(bhttp::status::internal_server_error, "Internal Server Error: no session id available");
    // The entry stays out of core_->sessions until the engine has taken the initialize, so until
    // then neither the idle sweep nor another request can find it.
    entry = std::make_shared<SessionEntry>();
    entry->id = std::move(*id);
    entry->engine = mcp::Session::create(core_->factory(), core_->spawn);
    // The stream's events depend on the revision, so it is settled before the engine
    // answers; a protocolVersion that is not a string is refused there.
    const auto& params = initialize->params;
    // Params that are not an object take the end() branch and count as having no version, which
    // leaves the entry's protocol_version as it was.
    if (auto v = params.is_object() ? params.find("protocolVersion") : params.end(); v != params.end() && v->is_string())
      entry->protocol_version = mcp::negotiated_version(v->get_ref<const std::string&>());
    created = true;
  } else {
    auto found = session_of(req);
    if (auto* a = std::get_if<Answer>(&found)) return std::move(*a);
    entry = std::get<std::shared_ptr<SessionEntry>>(found);
    // An initialize sent within a session skips the version header check and goes on to the
    // engine.
    if (!initialize)
      if (auto refusal = check_version(req, *entry)) return std::move(*refusal);
  }

  std::vector<std::pair<std::string_view, std::string>> headers{{kSessionHeader, entry->id}};
  {
    std::lock_guard lock(entry->mutex);
    entry->last_used = Clock::now();
  }

  // Nothing here calls for an answer, so no stream is opened and the callbacks drop what they are
  // given. The session is never a new one, because an initialize counts as answered.
  if (answered == 0) {
    for (auto& m : messages) entry->engine->receive(std::move(m), [](std::optional<std::string>) {});
    if (entry->engine->phase() == mcp::Session::Phase::failed) core_->end_session(entry);
    Answer a = empty(bhttp::status::accepted);
    a.headers = std::move(headers);
    return a;
  }

  std::optional<Event> priming;
  if (entry->protocol_version >= kPrimingSince) priming = priming_event(entry->event_id(), core_->options.retry);
  // Passing the message count as `owed` widens the queue limit by one place per message: a batch
  // of 40 gets 40 places beyond options.stream_queue. The callback runs when the stream ends; it
  // restarts the idle time, and lowers the count that keeps sweep() from closing the session.
  auto stream = open_stream(std::move(headers), std::move(priming), messages.size(), [core = core_, entry] {
    std::lock_guard lock(entry->mutex);
    --entry->open_streams;
    entry->last_used = Clock::now();
  });
  {
    std::lock_guard lock(entry->mutex);
    ++entry->open_streams;
    entry->streams.push_back(stream);
    // Drops the handles of finished streams, or the list would grow with each request of a long
    // session.
    std::erase_if(entry->streams, [](const auto& w) { return w.expired(); });
    // The session may have been closed since it was looked up. Closing under the lock cannot
    // deadlock, as close() only posts to the connection's strand.
    if (entry->closed) stream->close();
  }

  // Counts all messages, not just those with an answer, so the engine has to call each reply once.
  // For a request and a notification it starts at 2: if the notification's empty reply comes first
  // it leaves 1, and the request's answer then reaches 0 and is sent as the last event. In the
  // other order the empty reply reaches 0 and closes the stream.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto reply = [stream, entry, remaining](std::optional<std::string> answer) {
      bool last = --*remaining == 0;
      if (answer) stream->send(message_event(entry->event_id(), std::move(*answer)), last);
      else if (last) stream->close();
    };
    entry->engine->receive(std::move(messages[i]), std::move(reply));
  }

  auto phase = entry->engine->phase();
  if (created) {
    if (phase == mcp::Session::Phase::awaiting_initialized) {
      std::lock_guard lock(core_->mutex);
      // Checked again under the lock because shutdown may have begun since the first check. If it
      // is still false here, stop() and force_stop() have yet to walk the sessions and will find
      // this one.
      if (core_->stopping) {
        entry->closed = true;
      } else {
        // The stream starts only after this handler returns, so the client cannot learn the id
        // before the session can be found.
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
    // The handle is weak and expires once end_stream() has dropped the connection's reference and
    // no other holder is left; a later GET can then open a new stream.
    if (!entry->standalone.expired()) return plain(bhttp::status::conflict, kStreamConflict);
  }
  std::optional<Event> priming;
  if (entry->protocol_version >= kPrimingSince) priming = priming_event(entry->event_id(), core_->options.retry);
  // No answers are owed on this stream, so its queue limit is options.stream_queue alone.
  auto stream = open_stream({{kSessionHeader, entry->id}}, std::move(priming), 0, [entry] {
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

// Needs a live session and an acceptable version header, like GET, before it ends the session;
// success is a 200 without a body.
Answer Connection::handle_delete(const bhttp::request<bhttp::string_body>& req) {
  auto found = session_of(req);
  if (auto* a = std::get_if<Answer>(&found)) return std::move(*a);
  auto entry = std::get<std::shared_ptr<SessionEntry>>(found);
  if (auto refusal = check_version(req, *entry)) return std::move(*refusal);
  core_->end_session(entry);
  support::log::debug(kTarget, "session closed by the client");
  return empty(bhttp::status::ok);
}

}  // namespace http
