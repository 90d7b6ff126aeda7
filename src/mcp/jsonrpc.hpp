// JSON-RPC 2.0 messages as MCP exchanges them: classification of one incoming
// message and the text of outgoing responses. Results that are already serialised
// (the tools/list answer) are spliced in without being parsed again.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Request {
  nlohmann::json id;  // a string or a number
  std::string method;
  nlohmann::json params;  // an object, or null when absent
};
struct Notification {
  std::string method;
  nlohmann::json params;
};
// A response or error object sent by the peer.
struct Response {
  nlohmann::json id;
};
// Not a JSON-RPC message: answered with -32600 (id null when none could be read).
struct Invalid {
  nlohmann::json id;
  std::string message;
};

using Message = std::variant<Request, Notification, Response, Invalid>;

Message classify(nlohmann::json&& message);

// {"jsonrpc":"2.0","id":...,"result":<raw result>}
std::string result(const nlohmann::json& id, std::string_view raw_result);
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...}}
std::string error(const nlohmann::json& id, int code, std::string_view message);

// Compact JSON text that never throws: invalid UTF-8 is replaced.
std::string dump(const nlohmann::json& value);

}  // namespace mcp::jsonrpc
