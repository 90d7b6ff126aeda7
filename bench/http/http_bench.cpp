// Load on the HTTP transport: many concurrent MCP sessions against a running kestrune,
// each initialize + N tools/call (whoami, answered by an in-process fake forge) +
// DELETE, over loopback. Reports requests per second, latency percentiles, errors, the
// server's RSS before, at its peak, and after each round of sessions, and the new forge
// connections per call of each round, with the server's CPU time, descriptors and forge
// connections.
//
//   bench_http <kestrune> [sessions=200] [calls=50] [rounds=2] [--https=ca|system] [--write] [--rest=S]
//
// --https serves the fake forge over https with a CA made for the run; the server trusts
// that CA alone (ca) or the system bundle followed by it (system), through SSL_CERT_FILE.
// --write makes each call an `edit_issue` (a PATCH) instead of `whoami`. --rest waits S
// seconds after the last round before the final RSS and descriptor figures (default 12).
//
// Environment passed through to kestrune: KESTRUNE_BENCH_WRAPPER (e.g. "valgrind
// --leak-check=full") runs it under a tool.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/common/proc.hpp"
#include "../common/http_server.hpp"
#include "../../tests/http/client.hpp"
#include "fake_forge/fake_forge.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU time of the process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the name: state is the 3rd field of the line; utime and stime the 14th and 15th.
  for (int i = 3; i < 14; ++i) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t open_files(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

struct Stats {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<long> errors{0};
  void add(double ms) {
    std::lock_guard lock(mutex);
    latencies_ms.push_back(ms);
  }
};

const char* kToken = "bench-token";

void run_session(std::uint16_t port, int calls, bool write, Stats& stats) {
  const std::vector<std::string> base{"Authorization: Bearer bench-token", "Host: localhost",
                                      "Content-Type: application/json", "Accept: application/json, text/event-stream"};
  try {
    http_test::Conn conn(port, 60s);
    auto timed = [&](const std::string& raw) {
      auto t0 = Clock::now();
      conn.send(raw);
      auto r = conn.read_response();
      stats.add(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      return r;
    };
    auto r = timed(http_test::request("POST", "/mcp", base,
                                      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"));
    auto id = r.header("mcp-session-id");
    if (r.status != 200 || !id) {
      ++stats.errors;
      return;
    }
    auto h = base;
    h.push_back("Mcp-Session-Id: " + *id);
    if (timed(http_test::request("POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")).status != 202)
      ++stats.errors;
    for (int i = 0; i < calls; ++i) {
      std::string params = write ? R"({"name":"edit_issue","arguments":{"owner":"o","repo":"r","index":1,"title":"t"}})"
                                 : R"({"name":"whoami","arguments":{}})";
      auto c = timed(http_test::request(
          "POST", "/mcp", h,
          R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) + R"(,"method":"tools/call","params":)" + params + "}"));
      auto msgs = http_test::sse_messages(c.body);
      if (c.status != 200 || msgs.size() != 1 || !msgs[0].contains("result") || msgs[0]["result"].value("isError", false))
        ++stats.errors;
    }
    std::vector<std::string> d{"Authorization: Bearer bench-token", "Host: localhost", "Mcp-Session-Id: " + *id};
    if (timed(http_test::request("DELETE", "/mcp", d)).status != 200) ++stats.errors;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session failed: %s\n", e.what());
    ++stats.errors;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string https;
  bool write = false;
  int rest = 12;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--https=", 0) == 0) https = a.substr(8);
    else if (a == "--write") write = true;
    else if (a.rfind("--rest=", 0) == 0) rest = std::atoi(a.c_str() + 7);
    else positional.push_back(a);
  }
  if (positional.empty() || (!https.empty() && https != "ca" && https != "system")) {
    std::fprintf(stderr, "usage: bench_http <kestrune> [sessions] [calls] [rounds] [--https=ca|system] [--write] [--rest=S]\n");
    return 2;
  }
  std::string kestrune = positional[0];
  int sessions = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 200;
  int calls = positional.size() > 2 ? std::atoi(positional[2].c_str()) : 50;
  int rounds = positional.size() > 3 ? std::atoi(positional[3].c_str()) : 2;

  std::optional<fake_forge::TestCa> ca;
  std::string trust;  // the server's SSL_CERT_FILE
  if (!https.empty()) {
    ca = fake_forge::TestCa::make();
    trust = https == "ca" ? ca->ca_file() : ca->bundle_with("/etc/ssl/certs/ca-certificates.crt");
  }
  fake_forge::FakeForge forge = ca ? fake_forge::FakeForge(ca->tls()) : fake_forge::FakeForge();
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, {{"id", 7}, {"login", "alice"}, {"full_name", "Alice"}})});
  forge.script("PATCH", "/api/v1/repos/o/r/issues/1",
               {fake_forge::json(201, {{"id", 11}, {"number", 1}, {"title", "t"}, {"state", "open"}})});

  std::vector<std::pair<std::string, std::string>> env;
  if (write) env.emplace_back("MCP_ALLOW_EDIT", "1");
  if (!trust.empty()) env.emplace_back("SSL_CERT_FILE", trust);
  bench::HttpServer server = bench::start_http_server(kestrune, forge.base_url(), kToken, env);
  if (!server.port) return 1;
  const pid_t pid = server.pid;
  const std::uint16_t port = server.port;
  char buf[4096];
  // Keep draining its standard error so it never blocks on a full pipe.
  std::string tail;
  std::mutex tail_mutex;
  std::thread drainer([&] {
    ssize_t n;
    while ((n = ::read(server.err_fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(tail_mutex);
      tail.append(buf, static_cast<std::size_t>(n));
      if (tail.size() > (1 << 20)) tail.erase(0, tail.size() - (1 << 20));
    }
  });

  std::this_thread::sleep_for(300ms);
  long rss_before = rss_kib(pid);
  std::printf("sessions %d, tools/call (%s) per session %d, rounds %d, forge over %s\n", sessions,
              write ? "edit_issue" : "whoami", calls, rounds,
              https.empty() ? "http" : (https == "ca" ? "https (trusting the test CA alone)" : "https (trusting the system bundle and the test CA)"));
  std::printf("RSS before: %ld KiB\n", rss_before);

  long total_errors = 0;
  for (int round = 1; round <= rounds; ++round) {
    Stats stats;
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_kib(pid));
        std::this_thread::sleep_for(20ms);
      }
    });
    const std::size_t requests_before = forge.requests().size(), connections_before = forge.connections();
    const double cpu_before = cpu_seconds(pid);
    auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int s = 0; s < sessions; ++s) clients.emplace_back([&] { run_session(port, calls, write, stats); });
    for (auto& t : clients) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    sampler.join();
    std::this_thread::sleep_for(500ms);
    long rss_after = rss_kib(pid);

    auto& l = stats.latencies_ms;
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))]; };
    std::printf("round %d: %zu requests in %.2f s = %.0f req/s; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms; errors %ld\n",
                round, l.size(), secs, l.size() / secs, pct(0.50), pct(0.99), l.empty() ? 0.0 : l.back(),
                stats.errors.load());
    std::printf("round %d: RSS peak %ld KiB, after all sessions ended %ld KiB\n", round, peak.load(), rss_after);
    std::printf("round %d: server CPU %.2f s; open files %zu, forge connections %zu\n", round,
                cpu_seconds(pid) - cpu_before, open_files(pid), test_proc::established_to(forge.port()));
    // Each whoami is one forge request; a new forge connection is a TCP (over https, TLS)
    // handshake that a kept connection would have saved.
    std::size_t forge_calls = forge.requests().size() - requests_before;
    std::size_t opened = forge.connections() - connections_before;
    std::printf("round %d: %zu forge requests, %zu new forge connections = %.4f per call\n", round, forge_calls,
                opened, forge_calls ? static_cast<double>(opened) / static_cast<double>(forge_calls) : 0.0);
    total_errors += stats.errors;
  }
  // Idle blocking threads end after 10 s, idle forge connections after 60 s; then the
  // process should be back near its resting size.
  std::this_thread::sleep_for(std::chrono::seconds(rest));
  std::printf("after %d s at rest: RSS %ld KiB, open files %zu, forge connections %zu\n", rest, rss_kib(pid),
              open_files(pid), test_proc::established_to(forge.port()));
  std::printf("forge requests served: %zu\n", forge.requests().size());

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  drainer.join();
  std::printf("kestrune exit status after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (std::getenv("KESTRUNE_BENCH_WRAPPER")) {
    // The tool's own report (leaks, errors) ends the server's standard error.
    auto pos = tail.find("==");
    std::printf("--- wrapper report ---\n%s\n", pos == std::string::npos ? tail.c_str() : tail.substr(pos).c_str());
  }
  return total_errors == 0 ? 0 : 1;
}
