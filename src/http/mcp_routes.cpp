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

}  // namespace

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

  auto parsed = mcp::jsonrpc::parse(req.body());
  if (!parsed) {
    std::string_view text = parsed.error() == mcp::jsonrpc::ParseFailure::too_deep ? mcp::jsonrpc::kTooDeep
                                                                                    : "Parse error: Invalid JSON";
    return rpc_error(bhttp::status::bad_request, mcp::jsonrpc::kParseError, text);
  }
  std::vector<nlohmann::json> messages;
  if (parsed->value.is_array()) {
    for (auto& m : parsed->value) messages.push_back(std::move(m));
  } else {
    messages.push_back(std::move(parsed->value));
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
    for (std::size_t i = 0; i < messages.size(); ++i)
      entry->engine->receive(std::move(messages[i]), [](std::optional<std::string>) {}, parsed->id_text(i));
    if (entry->engine->phase() == mcp::Session::Phase::failed) core_->end_session(entry);
    Answer a = empty(bhttp::status::accepted);
    a.headers = std::move(headers);
    return a;
  }

  std::optional<Event> priming;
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
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto reply = [stream, entry, remaining](std::optional<std::string> answer) {
      bool last = --*remaining == 0;
      if (answer) stream->send(message_event(entry->event_id(), std::move(*answer)), last);
      else if (last) stream->close();
    };
    entry->engine->receive(std::move(messages[i]), std::move(reply), parsed->id_text(i));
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
  std::optional<Event> priming;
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

}  // namespace http
