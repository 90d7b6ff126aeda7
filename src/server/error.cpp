#include "server/error.hpp"

namespace server {

McpError internal(std::string message) { return {kInternalError, std::move(message)}; }
McpError invalid_request(std::string message) { return {kInvalidRequest, std::move(message)}; }
McpError invalid_params(std::string message) { return {kInvalidParams, std::move(message)}; }

namespace {
template <class J>
ToolResult render(const J& value) {
  try {
    std::string out;
    out.reserve(128);
    out = value.dump(2, ' ', false, J::error_handler_t::strict);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(internal(e.what()));
  }
}
}  // namespace

ToolResult json(const nlohmann::json& value) { return render(value); }
ToolResult json(const nlohmann::ordered_json& value) { return render(value); }

}  // namespace server
