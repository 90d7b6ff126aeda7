// Memory after large answers over the HTTP transport: many clients ask at once for a
// large raw file (get_raw_file, answered by an in-process fake forge on 127.0.0.1) and
// close their connection without reading the answer (--read: they read it whole). Reports
// the server's RSS at rest before, its peak, and its RSS each few seconds after the
// clients left, up to --rest seconds; the target is the level before plus a little.
//
//   bench_memory <kestrune> [clients=30] [megabytes=20] [rounds=2] [--rest=20] [--read]
//
// A round ends once the fake forge has served every request of it and --rest seconds
// have passed since the last client left (bounded: a client gives up after 60 s).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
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

long rss_kib(pid_t pid) { return test_proc::resident_kib(pid); }

long mib(long kib) { return (kib + 512) / 1024; }

const std::vector<std::string> kBase{"Authorization: Bearer bench-token", "Host: localhost",
                                     "Content-Type: application/json", "Accept: application/json, text/event-stream"};

// One client: a session, then the call; the connection is closed at once (or after the
// whole answer with `read`). Returns false on a failure before the call was sent, or
// when an answer that was read is not the file.
bool ask(std::uint16_t port, const std::string& path, bool read, std::size_t size, double& seconds) {
  try {
    http_test::Conn conn(port, 60s);
    conn.send(http_test::request("POST", "/mcp", kBase,
                                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"));
    auto r = conn.read_response();
    auto id = r.header("mcp-session-id");
    if (r.status != 200 || !id) return false;
    auto h = kBase;
    h.push_back("Mcp-Session-Id: " + *id);
    conn.send(http_test::request("POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    if (conn.read_response().status != 202) return false;
    auto t0 = Clock::now();
    conn.send(http_test::request(
        "POST", "/mcp", h,
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_raw_file","arguments":{"owner":"o","repo":"r","filepath":")" +
            path + R"("}}})"));
    if (!read) return true;  // the connection closes here, the answer unread
    // Read as it comes: the event stream ends with the last chunk.
    const std::string& got = conn.received();
    while (!got.ends_with("0\r\n\r\n"))
      if (conn.read_some() <= 0) return false;
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return got.starts_with("HTTP/1.1 200") && got.size() > size;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client failed: %s\n", e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  bool read = false;
  int rest = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--read") read = true;
    else if (a.rfind("--rest=", 0) == 0) rest = std::atoi(a.c_str() + 7);
    else positional.push_back(a);
  }
  if (positional.empty()) {
    std::fprintf(stderr, "usage: bench_memory <kestrune> [clients] [megabytes] [rounds] [--rest=S] [--read]\n");
    return 2;
  }
  std::string kestrune = positional[0];
  int clients = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 30;
  std::size_t size = (positional.size() > 2 ? std::stoul(positional[2]) : 20) * 1000 * 1000;
  int rounds = positional.size() > 3 ? std::atoi(positional[3].c_str()) : 2;

  // UTF-8 text, so the answer carries the whole file (a binary file is answered with a note).
  std::string file;
  file.reserve(size);
  while (file.size() < size) file += "line of a large text file, caf\xC3\xA9 \"quoted\"\n";
  file.resize(size);
  fake_forge::FakeForge forge;
  forge.script("GET", "/api/v1/repos/o/r/raw/big.txt", {fake_forge::raw(200, std::move(file), {{"Content-Type", "text/plain"}})});

  bench::HttpServer server = bench::start_http_server(kestrune, forge.base_url(), "bench-token");
  if (!server.port) return 1;
  const pid_t pid = server.pid;
  const std::uint16_t port = server.port;
  char buf[4096];
  std::thread drainer([&] {
    while (::read(server.err_fd, buf, sizeof buf) > 0) {
    }
  });

  // One small call first, so the resting figure includes what any call sets up once
  // (libcurl, the trust store, a thread).
  forge.script("GET", "/api/v1/repos/o/r/raw/small.txt", {fake_forge::raw(200, "small\n", {{"Content-Type", "text/plain"}})});
  double ignored = 0;
  if (!ask(port, "small.txt", true, 0, ignored)) std::fprintf(stderr, "the warm-up call failed\n");
  std::this_thread::sleep_for(12s);  // the warm-up's thread has ended
  long before = rss_kib(pid);
  std::printf("%d clients asking for a %zu MB raw file, %s; %d rounds\n", clients, size / 1000000,
              read ? "reading the answer" : "closing without reading", rounds);
  std::printf("RSS at rest before: %ld MiB\n", mib(before));

  int failures = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), rss_kib(pid));
        std::this_thread::sleep_for(10ms);
      }
    });
    const std::size_t served_before = forge.requests().size();
    std::mutex mutex;
    std::vector<double> times;
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&] {
        double s = 0;
        bool ok = ask(port, "big.txt", read, size, s);
        std::lock_guard lock(mutex);
        if (!ok) ++failures;
        else if (read) times.push_back(s);
      });
    for (auto& t : threads) t.join();
    auto left = Clock::now();
    double secs = std::chrono::duration<double>(left - t0).count();
    // Every call has reached the forge (bounded wait).
    while (forge.requests().size() < served_before + static_cast<std::size_t>(clients) && Clock::now() - left < 60s)
      std::this_thread::sleep_for(10ms);
    std::printf("round %d: clients done in %.2f s", round, secs);
    if (read && !times.empty()) {
      std::sort(times.begin(), times.end());
      std::printf("; answer p50 %.2f s, max %.2f s, %.0f MB/s overall", times[times.size() / 2], times.back(),
                  static_cast<double>(size) * times.size() / 1e6 / secs);
    }
    std::printf("\n");
    std::string series;
    for (int sec = 5; sec <= rest; sec += 5) {
      std::this_thread::sleep_until(left + std::chrono::seconds(sec));
      series += " " + std::to_string(sec) + "s:" + std::to_string(mib(rss_kib(pid)));
    }
    std::this_thread::sleep_until(left + std::chrono::seconds(rest));
    sampling = false;
    sampler.join();
    long last = rss_kib(pid);
    std::printf("round %d: RSS peak %ld MiB; after the clients left (MiB):%s\n", round, mib(peak), series.c_str());
    std::printf("round %d: RSS %d s after: %ld MiB = %+ld MiB over the level before\n", round, rest, mib(last),
                mib(last - before));
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  drainer.join();
  std::printf("client failures %d; kestrune exit status after SIGTERM: %d\n", failures,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return failures == 0 ? 0 : 1;
}
