// Cost of one forge request inside a tool call: N sequential `get_repo` calls over stdio
// in one MCP session against an in-process fake forge, next to N `ping`s (the
// protocol's own round trip), N `edit_issue` calls (a PATCH: a write) and N GETs of the
// same URL through libcurl directly, on a kept easy handle and on a fresh handle per
// request.
//
//   bench_calls <kestrune> [calls=500] [--https]
//
// --https serves the fake forge over https with a CA made for the run, which the server
// (and the direct libcurl requests) trust next to the system bundle, through SSL_CERT_FILE.
//
// Reports the medians, the fake forge's connection count for the session and the new
// connections per write (with the reads between them) after the first ten writes, and checks
//   median(get_repo) - median(ping) <= 4 * median(kept-handle GET)
//   median(edit_issue) <= 1.3 * median(get_repo), the reads taken between the writes
// and that the whole session used one connection. Exit status 1 when a check fails.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_forge/fake_forge.hpp"
#include "support/curl_lazy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// kestrune serve over stdio: newline-delimited JSON-RPC.
class Server {
 public:
  Server(const std::string& binary, const std::string& forge_url, const std::string& trust) {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::setenv("RIVOZUD_HOST", forge_url.c_str(), 1);
      ::setenv("RIVOZUD_TOKEN", "bench-token", 1);
      ::setenv("KESTRUNE_LOG", "error", 1);
      ::setenv("MCP_ALLOW_EDIT", "1", 1);
      if (!trust.empty()) ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), "serve", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    ::close(to_);  // end of input ends the session
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  json call(const json& request) {
    std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    if (!request.contains("id")) return {};
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        auto msg = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (msg.contains("id") && msg["id"] == request["id"]) return msg;
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "kestrune ended the session\n");
        std::exit(1);
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// GETs of `url` through libcurl: on one kept handle, or on a new handle each time.
std::vector<double> curl_gets(const std::string& url, const std::string& trust, int n, bool keep) {
  const auto& curl = **support::curl::api();
  auto discard = +[](char*, size_t size, size_t count, void*) { return size * count; };
  std::unique_ptr<CURL, support::curl::EasyDeleter> kept(curl.easy_init());
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<CURL, support::curl::EasyDeleter> fresh;
    CURL* h = kept.get();
    if (!keep) {
      fresh.reset(curl.easy_init());
      h = fresh.get();
    }
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl.easy_setopt(h, CURLOPT_PROXY, "");
    if (!trust.empty()) curl.easy_setopt(h, CURLOPT_CAINFO, trust.c_str());
    auto t0 = Clock::now();
    if (curl.easy_perform(h) != CURLE_OK) std::exit(1);
    times.push_back(ms_since(t0));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_calls <kestrune> [calls] [--https]\n");
    return 2;
  }
  int calls = argc > 2 && argv[2][0] != '-' ? std::atoi(argv[2]) : 500;
  bool https = std::string(argv[argc - 1]) == "--https";
  if (!support::curl::api()) {
    std::fprintf(stderr, "%s\n", support::curl::api().error().c_str());
    return 1;
  }

  std::optional<fake_forge::TestCa> ca;
  std::string trust;
  if (https) {
    ca = fake_forge::TestCa::make();
    trust = ca->bundle_with("/etc/ssl/certs/ca-certificates.crt");
  }
  fake_forge::FakeForge forge = ca ? fake_forge::FakeForge(ca->tls()) : fake_forge::FakeForge();
  json repo = {{"id", 7},           {"name", "r"},       {"full_name", "o/r"}, {"owner", {{"id", 1}, {"login", "o"}}},
               {"private", false},  {"fork", false},     {"stars_count", 3},   {"default_branch", "main"},
               {"description", "a repository of the usual size, with a short description"}};
  forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, repo)});
  json issue = {{"id", 11}, {"number", 1}, {"title", "edited"}, {"body", "an issue of the usual size"},
                {"state", "open"}, {"user", {{"id", 1}, {"login", "o"}}}, {"comments", 0}};
  forge.script("PATCH", "/api/v1/repos/o/r/issues/1", {fake_forge::json(201, issue)});

  std::vector<double> ping, get_repo, edit_issue, reads_beside;
  std::size_t warm_connections = 0;
  constexpr int kWarmUp = 10;
  {
    Server server(argv[1], forge.base_url(), trust);
    int id = 0;
    server.call({{"jsonrpc", "2.0"},
                 {"id", ++id},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
    server.call({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      server.call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "ping"}});
      ping.push_back(ms_since(t0));
    }
    json args = {{"name", "get_repo"}, {"arguments", {{"owner", "o"}, {"repo", "r"}}}};
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      auto r = server.call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", args}});
      get_repo.push_back(ms_since(t0));
      if (!r.contains("result")) {
        std::fprintf(stderr, "get_repo failed: %s\n", r.dump().c_str());
        return 1;
      }
    }
    json edit = {{"name", "edit_issue"}, {"arguments", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"title", "edited"}}}};
    // Writes alternate with reads, so that both meet the same load on the machine.
    for (int i = 0; i < calls + kWarmUp; ++i) {
      if (i == kWarmUp) warm_connections = forge.connections();
      auto t0 = Clock::now();
      auto r = server.call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", edit}});
      if (i >= kWarmUp) edit_issue.push_back(ms_since(t0));
      if (!r.contains("result") || r["result"].value("isError", false)) {
        std::fprintf(stderr, "edit_issue failed: %s\n", r.dump().c_str());
        return 1;
      }
      t0 = Clock::now();
      server.call({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", args}});
      if (i >= kWarmUp) reads_beside.push_back(ms_since(t0));
    }
  }
  double per_write = static_cast<double>(forge.connections() - warm_connections) / calls;
  std::size_t session_connections = forge.connections();

  std::string url = forge.base_url() + "api/v1/repos/o/r";
  auto kept = curl_gets(url, trust, calls, true);
  auto fresh = curl_gets(url, trust, calls, false);

  double call_cost = median(get_repo) - median(ping);
  double budget = 4 * median(kept);
  std::printf("calls                      %d, forge over %s\n", calls, https ? "https" : "http");
  std::printf("median ping                %.3f ms\n", median(ping));
  std::printf("median get_repo            %.3f ms\n", median(get_repo));
  std::printf("get_repo - ping            %.3f ms\n", call_cost);
  std::printf("libcurl GET, kept handle   %.3f ms  (4x = %.3f ms)\n", median(kept), budget);
  std::printf("libcurl GET, fresh handle  %.3f ms\n", median(fresh));
  double write_ratio = median(edit_issue) / median(reads_beside);
  std::printf("median edit_issue          %.3f ms, get_repo between them %.3f ms (%.2fx; target <= 1.3x)\n",
              median(edit_issue), median(reads_beside), write_ratio);
  std::printf("connections per write      %.4f (after %d writes)\n", per_write, kWarmUp);
  std::printf("forge connections          %zu (session)\n", session_connections);
  bool ok = call_cost <= budget && session_connections == 1 && write_ratio <= 1.3;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
