// One MCP session: the handshake, the dispatch of requests to the Handler, the
// default answers, notifications and cancellation. Transport-neutral: the stdio
// transport feeds it lines, the HTTP transport parsed messages; answers leave
// through the reply callback given with each message.
//
// Requests run concurrently: tools/call goes to the blocking-work spawner (a tool
// blocks on forge I/O) and its answer may come after later requests' answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/handler.hpp"
#include "mcp/jsonrpc.hpp"
#include "support/call_context.hpp"

namespace mcp {

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// The revision a session speaks with a client that asks for `requested`: the client's
// when its text sorts before the latest, else the latest.
inline std::string_view negotiated_version(std::string_view requested) {
  return requested < kLatestProtocolVersion ? requested : kLatestProtocolVersion;
}

// Receives the answer to one incoming message: the serialised JSON-RPC message, or
// nothing when that message gets no answer (a notification, a peer's response, a
// cancelled request, a handshake failure). Called exactly once per message, from
// any thread; the session never calls two replies at the same time.
using Reply = std::function<void(std::optional<std::string>)>;

// Runs a piece of blocking work on another thread.
using Spawn = std::function<void(std::function<void()>)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { awaiting_initialize, awaiting_initialized, running, failed };

  static std::shared_ptr<Session> create(std::shared_ptr<const Handler> handler, Spawn spawn);

  // One line of text: not JSON answers -32700 with id null.
  void receive_line(std::string_view line, Reply reply);
  // One parsed message; `id_text` is its id as written when the value cannot render
  // it exactly (see jsonrpc::Parsed).
  void receive(nlohmann::json message, Reply reply, std::string_view id_text = {});
  // One message classified already (jsonrpc::classify).
  void receive(jsonrpc::Message message, Reply reply);

  Phase phase() const;
  // Why the handshake failed ("expect initialized request, but received: ...").
  std::optional<std::string> failure() const;
  // The input has ended: the handshake failure that this means, if the handshake
  // was not complete ("connection closed: initialize request").
  std::optional<std::string> input_closed();
  // Blocks until every request in flight has answered or been cancelled, or `grace`
  // has passed; false when calls were still running then.
  bool drain(std::chrono::milliseconds grace);
  // Cancels every request in flight, as a cancellation notification for each would:
  // their forge requests stop and their answers are dropped. The session has ended:
  // a call that still reaches it is cancelled from its start.
  void cancel_all();
  // The client's initialize parameters, once received (null before).
  nlohmann::json client_info() const;

 private:
  Session(std::shared_ptr<const Handler> handler, Spawn spawn);

  void on_request(jsonrpc::Id id, const std::string& method, nlohmann::json params, const Reply& reply);
  void on_notification(const std::string& method, const nlohmann::json& params);
  std::string initialize(std::string_view id, const nlohmann::json& params);
  void call_tool(jsonrpc::Id id, nlohmann::json params, const Reply& reply);
  void fail_handshake(std::string message);
  // Serialises replies: one writer at a time.
  void send(const Reply& reply, std::optional<std::string> text);

  std::shared_ptr<const Handler> handler_;
  Spawn spawn_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  Phase phase_ = Phase::awaiting_initialize;
  std::optional<std::string> failure_;
  nlohmann::json client_info_;
  // Requests in flight by serialised id, with the context their call runs in.
  std::map<std::string, std::shared_ptr<support::CallContext>> in_flight_;
  bool ended_ = false;  // cancel_all() has run

  std::mutex send_mutex_;
};

}  // namespace mcp
