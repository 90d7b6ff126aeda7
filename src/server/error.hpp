// Tool outcomes: a success text or an MCP error object (code and message, no data).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/handler.hpp"

namespace server {

inline constexpr int kInvalidRequest = -32600;  // the tool's own refusals, closed tiers
inline constexpr int kInvalidParams = -32602;   // unknown tool, undecodable arguments
inline constexpr int kInternalError = -32603;   // forge, network, files, JSON writer

using McpError = mcp::Error;

using ToolResult = std::expected<std::string, McpError>;
using Refusal = std::unexpected<McpError>;

// -32603 with the display text of the underlying error.
McpError internal(std::string message);
// -32600 with the tool's own refusal text.
McpError invalid_request(std::string message);
// -32602, the dispatcher's refusals.
McpError invalid_params(std::string message);

// Pretty JSON (two-space indent) as a tool's success text. Forge records are
// ordered_json (their own field order); hand-built objects are json (sorted keys).
// A value the writer cannot write (invalid UTF-8) becomes -32603.
ToolResult json(const nlohmann::json& value);
ToolResult json(const nlohmann::ordered_json& value);

}  // namespace server
