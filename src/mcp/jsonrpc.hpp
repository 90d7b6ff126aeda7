// JSON-RPC 2.0 messages as MCP exchanges them: reading incoming text (with a nesting
// limit), classification of one incoming message and the text of outgoing responses.
// Results that are already serialised (the tools/list answer) are spliced in without
// being parsed again.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Arrays and objects nested deeper than this are refused while reading, before any
// value is built: copying or walking a value recurses once per level, and a message
// nested tens of thousands deep would overflow the stack. No MCP message comes near.
inline constexpr std::size_t kMaxDepth = 256;

inline constexpr std::string_view kNotJson = "Parse error: the message is not valid JSON";
inline constexpr std::string_view kTooDeep = "Parse error: the message is nested more than 256 levels deep";

// Incoming text as read: one message, or (a batch) an array of messages.
struct Parsed {
  nlohmann::json value;
  // The id of each message as written, where a number id is one the value cannot hold
  // exactly (beyond 64 bits, a fraction, an exponent); empty where the value's own
  // rendering is exact. Index 0 for a single message, the element's index in a batch.
  std::vector<std::string> id_texts;
  std::string_view id_text(std::size_t i) const { return i < id_texts.size() ? id_texts[i] : std::string_view(); }
};

enum class ParseFailure { not_json, too_deep };
std::string_view describe(ParseFailure f);

std::expected<Parsed, ParseFailure> parse(std::string_view text);

// A request id: null (for errors about messages without a usable one), a string or a
// number. `text` is echoed in the answer exactly as the peer wrote the id; `value`
// matches it against cancellations.
struct Id {
  nlohmann::json value;
  std::string text = "null";
};

struct Request {
  Id id;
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
  Id id;
  std::string message;
};

using Message = std::variant<Request, Notification, Response, Invalid>;

// `id_text`: the id as written when the parsed value cannot render it exactly.
Message classify(nlohmann::json&& message, std::string_view id_text = {});

// {"jsonrpc":"2.0","id":...,"result":<raw result>}; `id` is JSON text.
std::string result(std::string_view id, std::string_view raw_result);
// {"jsonrpc":"2.0","id":...,"error":{"code":...,"message":...}}
std::string error(std::string_view id, int code, std::string_view message);
// The result of a tool call that succeeded: `text` as its one text content item. The
// text is escaped straight into one buffer of the exact size: answers run to many
// megabytes, and each copy of them costs time and peak memory.
std::string text_result(std::string_view id, std::string_view text);

// Compact JSON text that never throws: invalid UTF-8 is replaced.
std::string dump(const nlohmann::json& value);

}  // namespace mcp::jsonrpc
