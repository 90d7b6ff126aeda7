// What the protocol layer needs of the application: its identity, the tool listing
// and the execution of one tool. The layer knows nothing else about the tools.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp {

// A JSON-RPC error object (code and message; this system never sends data).
struct Error {
  int code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

using CallResult = std::expected<std::string, Error>;

class Handler {
 public:
  virtual ~Handler() = default;

  virtual std::string_view server_name() const = 0;
  virtual std::string_view server_version() const = 0;
  virtual std::string_view instructions() const = 0;

  // The serialised result object of tools/list ({"tools":[...]}), built once.
  virtual const std::string& tools_list_result() const = 0;

  virtual bool has_tool(std::string_view name) const = 0;

  // Runs one tool; blocking (forge requests block), called on a worker thread.
  // Unknown names answer -32602 "tool not found". Never throws.
  virtual CallResult call_tool(std::string_view name, nlohmann::json arguments) const = 0;
};

}  // namespace mcp
