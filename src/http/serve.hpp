// The streamable-HTTP transport (MCP_TRANSPORT=http).
#pragma once

#include "server/rivozud_server.hpp"
#include "support/report.hpp"

namespace http {

// Serves MCP at "/mcp" until SIGINT/SIGTERM; fails before serving when the token or
// address is unusable. (The signature may grow a runtime parameter.)
support::Result<void> serve(const server::RivozudServer& server);

}  // namespace http
