// How a tool body answers with the outcome of a forge operation.
#pragma once

#include "rivozud-api/client.hpp"
#include "server/error.hpp"

namespace server {

// A path value the forge client refuses ("." or "..") is the caller's argument
// (-32600); every other failure is the forge's, the network's or ours (-32603).
inline McpError forge_error(const rivozud::Error& e) {
  return e.is_refusal() ? invalid_request(e.display()) : internal(e.display());
}

// The forge's record or list rendered as the tool's text, or its error.
template <class T>
ToolResult answer(const rivozud::Result<T>& r) {
  if (!r) return std::unexpected(forge_error(r.error()));
  return json(*r);
}

// A record the forge may leave out (a 204 answer): absent, it is answered as null.
template <class T>
ToolResult answer(const rivozud::Result<std::optional<T>>& r) {
  if (!r) return std::unexpected(forge_error(r.error()));
  if (!*r) return std::string("null");
  return json(**r);
}

// A hand-built answer (keys sorted) once a request that answers no record succeeded.
inline ToolResult answer(const rivozud::Result<void>& r, const nlohmann::json& done) {
  if (!r) return std::unexpected(forge_error(r.error()));
  return json(done);
}

}  // namespace server
