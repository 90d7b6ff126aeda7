#include "http/serve.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "http/addr.hpp"
#include "http/server.hpp"
#include "mcp/runtime.hpp"
#include "support/log.hpp"
#include "support/stop_signal.hpp"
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

}  // namespace

std::shared_ptr<void> shutdown_signal(boost::asio::io_context& io, std::function<void()> cancel) {
  auto fire = [cancel = std::move(cancel)] {
    support::log::info(kTarget, "shutdown signal received, stopping http server");
    cancel();
  };
  // Further signals change nothing while the server drains.
  int stop_fd = support::stop_signal::install(support::stop_signal::Further::ignored);
  int watched = stop_fd < 0 ? -1 : ::fcntl(stop_fd, F_DUPFD_CLOEXEC, 3);
  if (watched < 0) {
    // Nothing could tell the server of a signal: stop it at once rather than leave it
    // to be killed.
    boost::asio::post(io, fire);
    return nullptr;
  }
  auto stop = std::make_shared<boost::asio::posix::stream_descriptor>(io, watched);
  stop->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                   [fire](const boost::system::error_code& ec) {
                     if (!ec) fire();
                   });
  return stop;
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
  return {};
}

}  // namespace http
