// Starting the server over HTTP for a bench: a child process on a free loopback port,
// with its standard error on a pipe the bench reads (and must keep draining).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct HttpServer {
  pid_t pid = -1;
  int err_fd = -1;         // the server's standard error
  std::uint16_t port = 0;  // 0: it did not start (what it printed has been shown)
};

// Runs `kestrune serve` over HTTP against `forge_url` with the bearer `token` and the
// variables `env`; KESTRUNE_BENCH_WRAPPER, when set, is put in front of the command.
// Returns once the server announced its port.
inline HttpServer start_http_server(const std::string& kestrune, const std::string& forge_url,
                                    const std::string& token,
                                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  HttpServer s;
  int err[2];
  if (::pipe(err) != 0) return s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::setenv("MCP_TRANSPORT", "http", 1);
    ::setenv("MCP_HTTP_TOKEN", token.c_str(), 1);
    ::setenv("MCP_HTTP_ADDR", "127.0.0.1:0", 1);
    ::setenv("RIVOZUD_HOST", forge_url.c_str(), 1);
    ::setenv("RIVOZUD_TOKEN", "forge-token", 1);
    ::setenv("NO_COLOR", "1", 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::string cmd = kestrune + " serve";
    if (const char* w = std::getenv("KESTRUNE_BENCH_WRAPPER")) cmd = std::string(w) + " " + cmd;
    // A wrapper execs into the tool, which runs the program in-process: the pid stays.
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(err[1]);
  s.err_fd = err[0];
  std::string log;
  std::regex started(R"(starting kestrune on http addr=127\.0\.0\.1:(\d+))");
  char buf[4096];
  while (!s.port) {
    ssize_t n = ::read(s.err_fd, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "kestrune did not start:\n%s\n", log.c_str());
      return s;
    }
    log.append(buf, static_cast<std::size_t>(n));
    std::smatch m;
    if (std::regex_search(log, m, started)) s.port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  return s;
}

}  // namespace bench
