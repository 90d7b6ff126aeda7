#include "mcp/session.hpp"

#include <algorithm>
#include <exception>

#include "mcp/jsonrpc.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"

namespace mcp {
namespace {

constexpr std::string_view kTarget = "kestrune::mcp";

// Answers of the requests this server does not implement beyond an empty default.
std::optional<std::string_view> default_result(std::string_view method) {
  if (method == "ping") return "{}";
  if (method == "prompts/list") return R"({"prompts":[]})";
  if (method == "resources/list") return R"({"resources":[]})";
  if (method == "resources/templates/list") return R"({"resourceTemplates":[]})";
  if (method == "completion/complete") return R"({"completion":{"values":[]}})";
  return std::nullopt;
}

// The message that came instead of the expected one, for handshake failure texts.
// Its params are left out: tool arguments may carry secrets (a secret's value, a
// password) and the text ends up in the error report on standard error.
std::string render(const jsonrpc::Message& m) {
  nlohmann::ordered_json j;
  j["jsonrpc"] = "2.0";
  bool params = false;
  if (auto* r = std::get_if<jsonrpc::Request>(&m)) {
    j["id"] = r->id.value;
    j["method"] = r->method;
    params = !r->params.is_null();
  } else if (auto* n = std::get_if<jsonrpc::Notification>(&m)) {
    j["method"] = n->method;
    params = !n->params.is_null();
  } else if (auto* resp = std::get_if<jsonrpc::Response>(&m)) {
    j["id"] = resp->id;
  }
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (params) text.insert(text.size() - 1, R"(,"params":{...})");
  // A huge message would drown the report; its start says enough.
  constexpr std::size_t kMax = 1000;
  if (text.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// The methods this engine answers once the session runs; before that a request for
// one of them is refused as premature, any other as unknown.
bool served(std::string_view method) {
  return method == "initialize" || method == "tools/call" || method == "tools/list" || default_result(method);
}

constexpr std::string_view kNotInitialized = "Invalid Request: the session is not initialized yet";

}  // namespace

std::shared_ptr<Session> Session::create(std::shared_ptr<const Handler> handler, Spawn spawn) {
  return std::shared_ptr<Session>(new Session(std::move(handler), std::move(spawn)));
}

Session::Session(std::shared_ptr<const Handler> handler, Spawn spawn)
    : handler_(std::move(handler)), spawn_(std::move(spawn)) {}

Session::Phase Session::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

std::optional<std::string> Session::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

nlohmann::json Session::client_info() const {
  std::lock_guard lock(mutex_);
  return client_info_;
}

void Session::send(const Reply& reply, std::optional<std::string> text) {
  std::lock_guard lock(send_mutex_);
  try {
    reply(std::move(text));
  } catch (const std::exception& e) {
    support::log::warn(kTarget, "failed to deliver a message", {support::log::text("error", e.what())});
  } catch (...) {
    support::log::warn(kTarget, "failed to deliver a message");
  }
}

void Session::receive_line(std::string_view line, Reply reply) {
  auto parsed = jsonrpc::parse(line);
  if (!parsed) {
    send(reply, jsonrpc::error("null", jsonrpc::kParseError, jsonrpc::describe(parsed.error())));
    return;
  }
  receive(std::move(parsed->value), std::move(reply), parsed->id_text(0));
}

void Session::fail_handshake(std::string message) {
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::failed;
    failure_ = message;
  }
  idle_.notify_all();
}

void Session::receive(nlohmann::json raw, Reply reply, std::string_view id_text) {
  jsonrpc::Message message;
  try {
    message = jsonrpc::classify(std::move(raw), id_text);
  } catch (const std::exception& e) {
    support::log::error(kTarget, "failed to handle a message", {support::log::text("error", e.what())});
    return send(reply, std::nullopt);
  }
  receive(std::move(message), std::move(reply));
}

void Session::receive(jsonrpc::Message message, Reply reply) {
  try {
    if (auto* bad = std::get_if<jsonrpc::Invalid>(&message)) {
      send(reply, jsonrpc::error(bad->id.text, jsonrpc::kInvalidRequest, bad->message));
      return;
    }

    Phase phase = this->phase();
    if (phase == Phase::failed) {
      send(reply, std::nullopt);
      return;
    }
    auto* request = std::get_if<jsonrpc::Request>(&message);
    auto* notification = std::get_if<jsonrpc::Notification>(&message);

    if (phase != Phase::running) {
      // Before the handshake ends: initialize and ping are answered, other requests get
      // an error and the session waits on (newer clients probe with requests of their
      // own before initialize), notifications need nothing. What cannot be a step of
      // the handshake at all (a response, an initialize sent as a notification) fails
      // it.
      bool awaiting_initialize = phase == Phase::awaiting_initialize;
      if (request) {
        if (request->method == "initialize") return send(reply, initialize(request->id.text, request->params));
        if (request->method == "ping") return send(reply, jsonrpc::result(request->id.text, "{}"));
        if (!served(request->method))
          return send(reply, jsonrpc::error(request->id.text, jsonrpc::kMethodNotFound, request->method));
        return send(reply, jsonrpc::error(request->id.text, jsonrpc::kInvalidRequest, kNotInitialized));
      }
      if (notification && notification->method == "notifications/initialized" && !awaiting_initialize) {
        {
          std::lock_guard lock(mutex_);
          phase_ = Phase::running;
        }
        support::log::info(kTarget, "client initialized");
        return send(reply, std::nullopt);
      }
      if (notification && notification->method != "initialize") return send(reply, std::nullopt);
      fail_handshake((awaiting_initialize ? "expect initialized request, but received: "
                                          : "expect initialized notification, but received: ") +
                     render(message));
      return send(reply, std::nullopt);
    }

    if (request) {
      on_request(std::move(request->id), request->method, std::move(request->params), reply);
    } else if (notification) {
      on_notification(notification->method, notification->params);
      send(reply, std::nullopt);
    } else {
      // We send no requests, so a response answers nothing; it is dropped.
      support::log::debug(kTarget, "ignoring a response that answers no request");
      send(reply, std::nullopt);
    }
  } catch (const std::exception& e) {
    // Nothing thrown may end the session; the message is dropped with a log line.
    support::log::error(kTarget, "failed to handle a message", {support::log::text("error", e.what())});
    send(reply, std::nullopt);
  }
}

std::string Session::initialize(std::string_view id, const nlohmann::json& params) {
  const nlohmann::json* requested = nullptr;
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) requested = &*it;
  }
  if (!requested)
    return jsonrpc::error(id, jsonrpc::kInvalidParams, "invalid initialize params: protocolVersion must be a string");

  std::string_view version = negotiated_version(requested->get_ref<const std::string&>());
  {
    std::lock_guard lock(mutex_);
    // A later initialize does not replace what the first one said.
    if (client_info_.is_null()) client_info_ = params;
    if (phase_ == Phase::awaiting_initialize) phase_ = Phase::awaiting_initialized;
  }

  nlohmann::ordered_json result;
  result["protocolVersion"] = version;
  result["capabilities"] = {{"tools", nlohmann::json::object()}};
  result["serverInfo"] = {{"name", handler_->server_name()}, {"version", handler_->server_version()}};
  result["instructions"] = handler_->instructions();
  return jsonrpc::result(id, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Session::on_request(jsonrpc::Id id, const std::string& method, nlohmann::json params, const Reply& reply) {
  if (method == "tools/call") {
    call_tool(std::move(id), std::move(params), reply);
    return;
  }
  if (method == "tools/list") {
    // The cursor, if any, is ignored: every tool comes in one page.
    send(reply, jsonrpc::result(id.text, handler_->tools_list_result()));
    return;
  }
  if (method == "initialize") {
    send(reply, initialize(id.text, params));
    return;
  }
  if (auto answer = default_result(method)) {
    send(reply, jsonrpc::result(id.text, *answer));
    return;
  }
  send(reply, jsonrpc::error(id.text, jsonrpc::kMethodNotFound, method));
}

void Session::call_tool(jsonrpc::Id id, nlohmann::json params, const Reply& reply) {
  auto refuse = [&](int code, std::string_view message) { send(reply, jsonrpc::error(id.text, code, message)); };
  if (!params.is_object()) return refuse(jsonrpc::kInvalidParams, "invalid tools/call params: params must be an object");
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    return refuse(jsonrpc::kInvalidParams, "invalid tools/call params: name must be a string");
  std::string name = name_it->get<std::string>();

  nlohmann::json arguments = nlohmann::json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object())
      return refuse(jsonrpc::kInvalidParams, "invalid tools/call params: arguments must be an object");
    arguments = std::move(*a);
  }

  bool known = handler_->has_tool(name);
  // A null task is the same as none: only a task object asks for a task-based call.
  if (auto task = params.find("task"); task != params.end() && !task->is_null()) {
    if (known) return refuse(jsonrpc::kInvalidParams, "Tool does not support task-based invocation");
    return refuse(jsonrpc::kInternalError, "Task processing not implemented");
  }
  if (!known) return refuse(jsonrpc::kInvalidParams, "tool not found");

  std::string key = jsonrpc::dump(id.value);
  auto context = std::make_shared<support::CallContext>();
  {
    std::lock_guard lock(mutex_);
    if (!in_flight_.emplace(key, context).second)
      return refuse(jsonrpc::kInvalidRequest, "Invalid Request: the id is already used by a request in flight");
    // A call that reached the session as it ended runs cancelled: it starts no request.
    if (ended_) context->cancel();
  }

  auto finish = [self = shared_from_this(), key, context, reply](std::optional<std::string> answer) {
    bool drop;
    {
      std::lock_guard lock(self->mutex_);
      drop = context->cancelled();
    }
    self->send(reply, drop ? std::nullopt : std::move(answer));
    {
      std::lock_guard lock(self->mutex_);
      self->in_flight_.erase(key);
    }
    self->idle_.notify_all();
  };

  auto work = [self = shared_from_this(), id = id.text, name = std::move(name), arguments = std::move(arguments),
               context, finish]() mutable {
    // Cancelled while it waited for a thread: the call does not start.
    if (context->cancelled()) return finish(std::nullopt);
    std::string answer;
    try {
      // The forge client finds the context here and stops the call's request on cancel.
      support::CallContext::Scope scope(*context);
      CallResult r = self->handler_->call_tool(name, std::move(arguments));
      answer = r ? jsonrpc::text_result(id, *r) : jsonrpc::error(id, r.error().code, r.error().message);
    } catch (const std::exception& e) {
      answer = jsonrpc::error(id, jsonrpc::kInternalError, std::string("internal error: ") + e.what());
    } catch (...) {
      answer = jsonrpc::error(id, jsonrpc::kInternalError, "internal error");
    }
    std::size_t size = answer.size();
    finish(std::move(answer));
    // The call's buffers (the forge's answer, the tool's text; over stdio the answer
    // too) are freed by now.
    support::memory::released(size);
  };

  try {
    spawn_(std::move(work));
  } catch (const std::exception& e) {
    finish(jsonrpc::error(id.text, jsonrpc::kInternalError, std::string("failed to start the tool call: ") + e.what()));
  }
}

void Session::on_notification(const std::string& method, const nlohmann::json& params) {
  if (method == "notifications/cancelled") {
    if (!params.is_object()) return;
    auto it = params.find("requestId");
    if (it == params.end() || !(it->is_string() || it->is_number())) return;
    {
      // Under the lock, so that drain() cannot miss the change.
      std::lock_guard lock(mutex_);
      if (auto f = in_flight_.find(jsonrpc::dump(*it)); f != in_flight_.end()) f->second->cancel();
    }
    idle_.notify_all();
    return;
  }
  // initialized (again), progress, roots/list_changed and unknown notifications need nothing.
}

std::optional<std::string> Session::input_closed() {
  std::lock_guard lock(mutex_);
  switch (phase_) {
    case Phase::awaiting_initialize:
      phase_ = Phase::failed;
      failure_ = "connection closed: initialize request";
      break;
    case Phase::awaiting_initialized:
      phase_ = Phase::failed;
      failure_ = "connection closed: initialized notification";
      break;
    case Phase::running:
      return std::nullopt;
    case Phase::failed:
      break;
  }
  return failure_;
}

bool Session::drain(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  // A cancelled request's answer is dropped, so there is nothing to wait for.
  return idle_.wait_for(lock, grace, [&] {
    return std::all_of(in_flight_.begin(), in_flight_.end(), [](const auto& entry) { return entry.second->cancelled(); });
  });
}

void Session::cancel_all() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (const auto& [key, context] : in_flight_) context->cancel();
  }
  idle_.notify_all();
}

}  // namespace mcp
