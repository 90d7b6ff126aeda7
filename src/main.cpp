// Process entry: the runtime, the command line, and `serve` (logging, write policy,
// server state, transport) or `version`.
#include <cerrno>
#include <csignal>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <unistd.h>

#include "cli/cli.hpp"
#include "cli/policy.hpp"
#include "http/serve.hpp"
#include "mcp/runtime.hpp"
#include "mcp/stdio.hpp"
#include "rivozud-api/handle_pool.hpp"
#include "server/rivozud_server.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/process_end.hpp"
#include "support/report_print.hpp"
#include "support/standard_streams.hpp"
#include "support/stop_signal.hpp"
#include "version/mod.hpp"

namespace {

namespace klog = support::log;

constexpr std::string_view kTarget = "kestrune";

// Each running call holds at most one forge handle; with fewer kept than calls run at
// once, a busy server opens a new forge connection for some calls.
static_assert(rivozud::handle_pool::kMaxIdle >= mcp::kMaxBlockingThreads);

std::expected<void, support::TopError> serve(const cli::ServeArgs& args, mcp::Runtime& runtime) {
  klog::install(klog::options_from_env());
  cli::Policy policy = cli::write_policy(args);
  auto server = server::RivozudServer::from_env_with_policy(policy.allow_edit, policy.allow_delete);
  if (!server) return std::unexpected(support::at_top(std::move(server.error())));
  klog::info(kTarget, "write policy", {klog::flag("edit", policy.allow_edit), klog::flag("delete", policy.allow_delete)});

  if (cli::http_transport_selected()) {
    if (auto r = http::serve_http(std::move(*server), runtime); !r) return std::unexpected(support::at_top(std::move(r.error())));
    return {};
  }

  mcp::raise_open_files(mcp::kCallFiles);
  // The first stop signal ends the session as closing its input does, so that the
  // process's end (support::process_end::finish in main) saves a renewal under way; a
  // further one ends the process at once, the files of downloads still being written
  // going first.
  int stop_fd = support::stop_signal::install(support::stop_signal::Further::end_at_once);
  if (stop_fd < 0)
    klog::warn(kTarget, "cannot make the signal pipe; SIGINT, SIGTERM and SIGHUP end the process at once",
               {klog::text("error", support::os_error_text(errno))});
  // Handlers first: a signal sent as soon as the start-up line is seen must find them.
  klog::info(kTarget, "starting kestrune on stdio", {klog::url("host", server->host())});
  auto handler = std::make_shared<const server::RivozudServer>(std::move(*server));
  auto spawn = [&runtime](std::function<void()> work) { runtime.blocking().post(std::move(work)); };
  if (auto r = mcp::serve_stdio(std::move(handler), spawn, mcp::kShutdownGrace, 0, 1, stop_fd); !r)
    return std::unexpected(support::at_top(std::move(r.error())));
  return {};
}

int run_version(const cli::Version& v) {
  version::Options options;
  if (v.action) {
    if (std::holds_alternative<cli::CheckAction>(*v.action)) {
      options.action = version::Action::check;
    } else if (auto* u = std::get_if<cli::UpdateArgs>(&*v.action)) {
      options.action = version::Action::update;
      options.url = u->url;
      options.dry_run = u->dry_run;
      options.force = u->force;
    }
  }
  return version::run(options);
}

void write_stderr(const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) return;  // a report that cannot be written is lost; the status still tells
    off += static_cast<std::size_t>(n);
  }
}

int run(int argc, char** argv) {
  auto runtime = mcp::Runtime::build();
  if (!runtime) {
    write_stderr("Failed building the Runtime: " + runtime.error() + "\n");
    return 101;
  }
  // Lives until the process ends: main leaves through _Exit without joining the
  // blocking threads, which may still be ending calls cancelled at the end of the grace.
  mcp::Runtime& rt = *runtime->release();
  std::expected<void, support::TopError> result;
  try {
    cli::Cli cli = cli::Cli::parse(argc, argv, version::banner());
    if (auto* v = std::get_if<cli::Version>(&cli.command)) return run_version(*v);
    result = serve(std::get<cli::ServeArgs>(cli.command), rt);
  } catch (const std::exception& e) {
    // A failure nothing below could handle (out of memory reading an endless input
    // line, say) ends the process with a report instead of an abort.
    result = std::unexpected(support::at_top(support::Report(e.what()).context("the main task failed")));
  } catch (...) {
    result = std::unexpected(support::at_top(support::Report("the main task failed")));
  }
  if (!result) {
    write_stderr(support::render_report(result.error().report, result.error().where));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any descriptor is opened: one of them would otherwise become standard error.
  support::open_closed_standard_streams();
  // A write to a closed pipe or socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A write beyond the file-size limit (ulimit -f, LimitFSIZE) must fail with EFBIG, so
  // that the download or save fails alone instead of the whole process.
  std::signal(SIGXFSZ, SIG_IGN);
  int status = run(argc, argv);
  // What the layers registered runs before the process goes (a renewal the forge has
  // answered is saved); calls still ending (cancelled ones) must not hold up the exit
  // otherwise, and a download among them leaves no file behind.
  support::process_end::finish();
  std::fflush(nullptr);
  // A further stop signal that came meanwhile ends the process by that signal, even if
  // its handler has not finished on its own thread yet.
  support::stop_signal::exit_with(status);
}
