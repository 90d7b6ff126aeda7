// The streamable-HTTP transport (MCP_TRANSPORT=http).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "mcp/runtime.hpp"
#include "server/rivozud_server.hpp"
#include "support/report.hpp"

namespace http {

inline constexpr std::string_view kTokenRefusal =
    "http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to start an "
    "unauthenticated listener that would expose Rivozud credentials";

// Serves MCP at "/mcp" on MCP_HTTP_ADDR behind the MCP_HTTP_TOKEN bearer check until
// SIGINT, SIGTERM or SIGHUP, then stops gracefully. Fails before serving when the token or
// the address is unusable, or the address cannot be bound. Every MCP session gets
// its own copy of `server`.
support::Result<void> serve_http(server::RivozudServer server, mcp::Runtime& runtime);

// Watches the stop signals (support::stop_signal) on `io`; at the first of them logs
// "shutdown signal received, stopping http server" and calls `cancel`, while the
// returned object lives. Later signals do nothing.
std::shared_ptr<void> shutdown_signal(boost::asio::io_context& io, std::function<void()> cancel);

}  // namespace http
