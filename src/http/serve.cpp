#include "http/serve.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "http/addr.hpp"
#include "http/server.hpp"
#include "mcp/runtime.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace http {
namespace {

constexpr std::string_view kTarget = "kestrune::http";

// A variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !support::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// What the open-file limit allows: connections (one open file each) and calls running at
// once (mcp::kFilesPerCall each), beside the reserve.
struct OpenFileBudget {
  std::size_t limit = 0;
  std::size_t connections = 0;
  std::size_t calls = 0;
};

// The soft limit is raised towards what `connections` and every call need, as far as the
// hard limit allows. Where that falls short, what is left after the reserve is shared in
// the proportion of the full figures, so that neither kind of use crowds the other out:
// a few event streams must not lock every other client out, nor a few connections take
// every file for their calls.
OpenFileBudget open_file_budget(std::size_t connections) {
  constexpr std::size_t kLeastConnections = 16;
  const std::size_t call_files = mcp::kMaxBlockingThreads * mcp::kFilesPerCall;
  OpenFileBudget b{mcp::raise_open_files(connections + call_files + mcp::kReservedFiles), connections,
                   mcp::kMaxBlockingThreads};
  if (b.limit >= connections + call_files + mcp::kReservedFiles) return b;
  const std::size_t usable = b.limit > mcp::kReservedFiles ? b.limit - mcp::kReservedFiles : 0;
  b.connections = std::max(kLeastConnections, usable * connections / (connections + call_files));
  b.calls = std::max<std::size_t>(1, (usable > b.connections ? usable - b.connections : 0) / mcp::kFilesPerCall);
  return b;
}

void swallow(std::shared_ptr<boost::asio::signal_set> signals) {
  auto& set = *signals;
  set.async_wait([signals = std::move(signals)](const boost::system::error_code& ec, int) mutable {
    if (!ec) swallow(std::move(signals));
  });
}

}  // namespace

std::shared_ptr<void> shutdown_signal(boost::asio::io_context& io, std::function<void()> cancel) {
  auto signals = std::make_shared<boost::asio::signal_set>(io);
  boost::system::error_code int_ec, term_ec;
  signals->add(SIGINT, int_ec);
  // Without SIGTERM only SIGINT stops the server; that is not reported.
  signals->add(SIGTERM, term_ec);
  auto fire = [cancel = std::move(cancel)] {
    support::log::info(kTarget, "shutdown signal received, stopping http server");
    cancel();
  };
  if (int_ec) {
    // Without a SIGINT handler nothing could stop the server cleanly: stop at once.
    boost::asio::post(io, fire);
  } else {
    signals->async_wait([fire](const boost::system::error_code& ec, int) {
      if (!ec) fire();
    });
  }
  return signals;
}

support::Result<void> serve_http(server::RivozudServer server, mcp::Runtime& runtime) {
  auto token = env_text("MCP_HTTP_TOKEN");
  if (!token || token->empty()) return support::fail(std::string(kTokenRefusal));

  auto addr_value = env_text("MCP_HTTP_ADDR");
  auto endpoint = resolve_addr(addr_value ? std::optional<std::string_view>(*addr_value) : std::nullopt);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  support::Url host = server.host();

  Options options;
  options.token = std::move(*token);
  options.endpoint = *endpoint;
  auto budget = open_file_budget(options.max_connections);
  if (budget.connections < options.max_connections || budget.calls < mcp::kMaxBlockingThreads)
    support::log::warn(kTarget, "the open-file limit lowers the connections and the tool calls running at once",
                       {support::log::number("limit", static_cast<std::int64_t>(budget.limit)),
                        support::log::number("connections", static_cast<std::int64_t>(budget.connections)),
                        support::log::number("calls", static_cast<std::int64_t>(budget.calls))});
  options.max_connections = budget.connections;
  runtime.blocking().set_max_threads(budget.calls);
  server.refuse_local_files();  // an HTTP client does not share the server's files
  auto prototype = std::make_shared<const server::RivozudServer>(std::move(server));
  SessionFactory factory = [prototype] { return std::make_shared<const server::RivozudServer>(*prototype); };
  mcp::Spawn spawn = [&runtime](std::function<void()> work) { runtime.blocking().post(std::move(work)); };

  auto started = Server::start(runtime.io(), std::move(options), std::move(factory), std::move(spawn));
  if (!started) return std::unexpected(std::move(started.error()));
  std::shared_ptr<Server> http_server = std::move(*started);

  // Handlers first: a signal sent as soon as the start-up line is seen must stop the
  // server gracefully, not kill the process.
  auto signals = shutdown_signal(runtime.io(), [http_server] { http_server->shutdown(); });

  std::ostringstream addr;
  addr << http_server->local_endpoint();
  support::log::info(kTarget, "starting kestrune on http",
                     {support::log::display("addr", addr.str()), support::log::text("endpoint", kEndpoint),
                      support::log::url("host", host)});

  http_server->wait();
  // The handlers stay until the process exits: removing them would restore the default
  // action, and a late signal would kill a process that is only finishing. A wait that
  // re-arms itself holds them on the runtime (which lives until exit) and swallows
  // further signals.
  swallow(std::static_pointer_cast<boost::asio::signal_set>(std::move(signals)));
  return {};
}

}  // namespace http
