// The built kestrune serving over HTTP: start-up refusals and the stop on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "fake_forge/fake_forge.hpp"
#include "mcp/runtime.hpp"
#include "tests/common/proc.hpp"
#include "tests/common/stalled_download.hpp"

namespace {

using namespace std::chrono_literals;

// A kestrune process with a clean environment plus `env`, its standard error captured;
// with `open_files`, started under that limit on open files, soft and hard (as
// `prlimit --nofile=N` starts it).
class Kestrune {
 public:
  explicit Kestrune(std::map<std::string, std::string> env, std::optional<rlim_t> open_files = std::nullopt) {
    env.emplace("MCP_TRANSPORT", "http");
    env.emplace("NO_COLOR", "1");
    env.emplace("RIVOZUD_HOST", "http://127.0.0.1:9/");
    env.emplace("RIVOZUD_TOKEN", "forge-token");
    env.emplace("HOME", "/nonexistent");
    int err[2];
    if (::pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (open_files) {
        rlimit rl{*open_files, *open_files};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
      }
      ::dup2(err[1], 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::close(err[0]);
      ::close(err[1]);
      std::vector<std::string> strings;
      for (auto& [k, v] : env) strings.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : strings) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(KESTRUNE_BINARY), const_cast<char*>("serve"), nullptr};
      ::execve(KESTRUNE_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~Kestrune() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // The port the server listens on, once it says so (0 if it never does).
  std::uint16_t port() {
    auto m = wait_for(std::regex(R"(starting kestrune on http addr=127\.0\.0\.1:(\d+))"));
    return m ? static_cast<std::uint16_t>(std::stoi((*m)[1].str())) : 0;
  }

  // Reads standard error until `pattern` matches (the match) or the deadline passes.
  std::optional<std::smatch> wait_for(const std::regex& pattern, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch m;
      if (std::regex_search(stderr_, m, pattern)) return m;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) {
        if (std::regex_search(stderr_, m, pattern)) return m;
        return std::nullopt;
      }
      stderr_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The exit status once the process ends (-1 on a signal or time-out).
  int exit_status(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        drain();
        return *status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& stderr_text() { return stderr_; }

 private:
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int err_ = -1;
  std::string stderr_;
  std::optional<int> status_;
};

const std::regex kStarted(R"(INFO kestrune::http: starting kestrune on http addr=127\.0\.0\.1:(\d+) endpoint="/mcp" host=http://127\.0\.0\.1:9/\n)");

TEST(HttpProcess, StartUpRefusals) {
  const std::string refusal =
      "Error: http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to start an "
      "unauthenticated listener that would expose Rivozud credentials\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string starts;     // the report's first lines
    std::string contains;   // further text expected
  } cases[] = {
      {"no token", {}, refusal, ""},
      {"empty token", {{"MCP_HTTP_TOKEN", ""}}, refusal, ""},
      {"token not UTF-8", {{"MCP_HTTP_TOKEN", "t\xff"}}, refusal, ""},
      {"host name address", {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "localhost:8080"}},
       "Error: invalid MCP_HTTP_ADDR `localhost:8080`\n\nCaused by:\n    invalid socket address syntax\n", ""},
      {"not local", {{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "192.0.2.1:1"}},
       "Error: failed to bind 192.0.2.1:1\n\nCaused by:\n    ", "Location:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kestrune k(c.env);
    EXPECT_EQ(k.exit_status(), 1);
    const std::string& err = k.stderr_text();
    // The policy line is logged before the transport refuses.
    EXPECT_NE(err.find("INFO kestrune: write policy edit=false delete=false\n"), std::string::npos) << err;
    EXPECT_NE(err.find(c.starts), std::string::npos) << err;
    EXPECT_NE(err.find(c.contains), std::string::npos) << err;
    EXPECT_EQ(err.find("starting kestrune on http"), std::string::npos);
  }
}

TEST(HttpProcess, SecondServerOnTheSameAddressFailsToBind) {
  Kestrune first({{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}});
  auto m = first.wait_for(kStarted);
  ASSERT_TRUE(m) << first.stderr_text();
  std::string addr = "127.0.0.1:" + (*m)[1].str();
  Kestrune second({{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", addr}});
  EXPECT_EQ(second.exit_status(), 1);
  EXPECT_NE(second.stderr_text().find("Error: failed to bind " + addr + "\n\nCaused by:\n    Address already in use\n"),
            std::string::npos)
      << second.stderr_text();
}

TEST(HttpProcess, SigtermEndsOpenStreamsAndExitsZero) {
  Kestrune k({{"MCP_HTTP_TOKEN", "  "}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}});
  auto m = k.wait_for(kStarted);
  ASSERT_TRUE(m) << k.stderr_text();
  auto port = static_cast<std::uint16_t>(std::stoi((*m)[1].str()));
  const std::string auth = "Authorization: Bearer   ";  // a token of two blanks

  auto init = http_test::round_trip(
      port, http_test::request("POST", "/mcp",
                               {auth, "Host: localhost", "Content-Type: application/json",
                                "Accept: application/json, text/event-stream", "Connection: close"},
                               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  ASSERT_EQ(init.status, 200);
  std::string id = *init.header("mcp-session-id");
  http_test::Conn notify(port);
  notify.send(http_test::request("POST", "/mcp",
                                 {auth, "Host: localhost", "Content-Type: application/json",
                                  "Accept: application/json, text/event-stream", "Mcp-Session-Id: " + id},
                                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_EQ(notify.read_response().status, 202);

  http_test::Conn stream(port, 10s);
  stream.send(http_test::request("GET", "/mcp", {auth, "Host: localhost", "Accept: text/event-stream", "Mcp-Session-Id: " + id}));
  ASSERT_TRUE(stream.read_until("data:\n\n"));

  k.signal(SIGTERM);
  EXPECT_TRUE(k.wait_for(std::regex("INFO kestrune::http: shutdown signal received, stopping http server\n")));
  k.signal(SIGTERM);  // a second signal while draining changes nothing
  ASSERT_TRUE(stream.read_to_end());
  EXPECT_NE(stream.received().find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(k.exit_status(), 0) << k.stderr_text();
}

// The headers of a session's requests to a server whose token is "t", before the
// session's id.
const std::vector<std::string> kSessionHeaders{"Authorization: Bearer t", "Host: localhost",
                                               "Content-Type: application/json",
                                               "Accept: application/json, text/event-stream"};

// Opens a session (initialize, then notifications/initialized, each on a connection of
// its own); gives the headers of the session's requests: `h` and its "Mcp-Session-Id".
std::vector<std::string> start_session(std::uint16_t port, std::vector<std::string> h) {
  auto closing = [](std::vector<std::string> headers) {
    if (std::find(headers.begin(), headers.end(), "Connection: close") == headers.end())
      headers.push_back("Connection: close");
    return headers;
  };
  auto init = http_test::round_trip(
      port, http_test::request("POST", "/mcp", closing(h),
                               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  EXPECT_EQ(init.status, 200);
  h.push_back("Mcp-Session-Id: " + init.header("mcp-session-id").value_or(""));
  auto initialized = http_test::round_trip(
      port, http_test::request("POST", "/mcp", closing(h), R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(initialized.status, 202);
  return h;
}

// A client that has been served keeps its connection between its calls while strangers
// take every place: at the cap, connections that never completed an authorised request
// give way first.
TEST(HttpProcess, AnAuthorisedKeptConnectionOutlastsSlowHeaderSenders) {
  constexpr std::size_t kSenders = 1030;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 2 * kSenders) {
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 2 * kSenders : std::min<rlim_t>(2 * kSenders, rl.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < kSenders + 64) GTEST_SKIP() << "too few open files for the senders";

  fake_forge::FakeForge forge;
  auto alice = fake_forge::json(200, {{"id", 7}, {"login", "alice"}});
  forge.script("GET", "/api/v1/user", {alice, alice});
  Kestrune k({{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}, {"RIVOZUD_HOST", forge.base_url()}});
  auto port = k.port();
  ASSERT_NE(port, 0) << k.stderr_text();
  auto session = start_session(port, kSessionHeaders);
  auto whoami = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"whoami"}})";
  };
  auto served = [](const http_test::Response& r) {
    auto msgs = http_test::sse_messages(r.body);
    return r.status == 200 && msgs.size() == 1 &&
           msgs[0]["result"]["content"][0]["text"].get<std::string>().find("alice") != std::string::npos;
  };

  http_test::Conn kept(port, 20s);
  kept.send(http_test::request("POST", "/mcp", session, whoami(2)));
  ASSERT_TRUE(served(kept.read_response()));

  std::vector<std::unique_ptr<http_test::Conn>> senders;
  for (std::size_t i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<http_test::Conn>(port, 5s));
    senders.back()->send("POST /mcp HTTP/1.1\r\nHost: loc");
  }
  // The newest sender has its place, so every one before it has been dealt with.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  senders.back()->send("alhost\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\n"
                       "Accept: application/json, text/event-stream\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(init.size()) + "\r\n\r\n" + init);
  EXPECT_EQ(senders.back()->read_response().status, 200);
  // The kept connection still carries the client's next call.
  kept.send(http_test::request("POST", "/mcp", session, whoami(3)));
  http_test::Response next;
  try {
    next = kept.read_response();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_TRUE(served(next)) << next.status << " " << next.body;
  // The oldest senders made room without a word.
  EXPECT_TRUE(senders.front()->read_to_end());
  EXPECT_EQ(senders.front()->received(), "");
}

// With a hard limit of 1024 open files the connections and the calls share what there
// is: many event streams open at once still leave room for a new client.
TEST(HttpProcess, ALowOpenFileLimitLeavesRoomForManyConnections) {
  Kestrune k({{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}}, 1024);
  auto port = k.port();
  ASSERT_NE(port, 0) << k.stderr_text();
  // Both figures are lowered, and said so: at least 256 connections, fewer calls.
  auto warned = k.wait_for(std::regex("WARN kestrune::http: [^\n]* limit=1024 connections=(\\d+) calls=(\\d+)\n"), 1s);
  ASSERT_TRUE(warned) << k.stderr_text();
  EXPECT_GE(std::stoul((*warned)[1].str()), 256u);
  EXPECT_LT(std::stoul((*warned)[2].str()), 256u);
  EXPECT_GE(std::stoul((*warned)[2].str()), 1u);

  std::vector<std::unique_ptr<http_test::Conn>> streams;
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    auto session = start_session(port, kSessionHeaders);
    ASSERT_NE(session.back(), "Mcp-Session-Id: ");
    streams.push_back(std::make_unique<http_test::Conn>(port, 10s));
    streams.back()->send(http_test::request("GET", "/mcp", {session[0], session[1], "Accept: text/event-stream", session[4]}));
    ASSERT_TRUE(streams.back()->read_until("data:\n\n"));
  }
  auto init = http_test::round_trip(
      port, http_test::request("POST", "/mcp", {kSessionHeaders[0], kSessionHeaders[1], kSessionHeaders[2], kSessionHeaders[3], "Connection: close"},
                               R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"));
  EXPECT_EQ(init.status, 200);
  k.signal(SIGTERM);
  EXPECT_EQ(k.exit_status(), 0) << k.stderr_text();
}

// A server whose forge answers whoami only after `delay`, with a session open.
struct SlowWhoami {
  fake_forge::FakeForge forge;
  std::optional<Kestrune> k;
  std::uint16_t port = 0;
  std::vector<std::string> session;

  explicit SlowWhoami(std::chrono::milliseconds delay) {
    fake_forge::Answer slow = fake_forge::json(200, {{"id", 7}, {"login", "alice"}});
    slow.delay = delay;
    forge.script("GET", "/api/v1/user", {slow});
    k.emplace(std::map<std::string, std::string>{
        {"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}, {"RIVOZUD_HOST", forge.base_url()}});
    port = k->port();
    if (port != 0) session = start_session(port, kSessionHeaders);
  }
  // Sends whoami as call 2 on `c`; true once the forge has its request.
  bool call(http_test::Conn& c) {
    c.send(http_test::request("POST", "/mcp", session,
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami","arguments":{}}})"));
    for (int i = 0; i < 500 && forge.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    return forge.requests().size() == 1;
  }
};

// A call the forge is still working on when SIGTERM comes gets its answer (the forge
// may have done a write) before the process exits 0.
TEST(HttpProcess, SigtermLetsACallInFlightAnswer) {
  SlowWhoami s(1500ms);
  ASSERT_NE(s.port, 0) << s.k->stderr_text();
  ASSERT_FALSE(HasFailure());
  http_test::Conn c(s.port, 20s);
  ASSERT_TRUE(s.call(c));
  s.k->signal(SIGTERM);
  auto answer = c.read_response();
  auto msgs = http_test::sse_messages(answer.body);
  ASSERT_EQ(msgs.size(), 1u) << answer.body;
  EXPECT_EQ(msgs[0]["id"], 2);
  EXPECT_NE(msgs[0]["result"]["content"][0]["text"].get<std::string>().find("alice"), std::string::npos);
  EXPECT_EQ(s.k->exit_status(), 0) << s.k->stderr_text();
}

// A call whose client has dropped its connection still runs when SIGTERM comes: the
// process ends once the forge has answered it, not before. The server learns of the
// drop from the stream's keep-alive (every 15 s), and SIGTERM comes once it has.
TEST(HttpProcess, SigtermWaitsForACallWhoseClientLeft) {
  auto t0 = std::chrono::steady_clock::now();
  SlowWhoami s(21s);
  ASSERT_NE(s.port, 0) << s.k->stderr_text();
  ASSERT_FALSE(HasFailure());
  http_test::Conn c(s.port, 20s);
  ASSERT_TRUE(s.call(c));
  const unsigned long server_end = test_proc::tcp_socket_inode(s.port, c.local_port());
  ASSERT_NE(server_end, 0u);
  ASSERT_TRUE(test_proc::holds_socket(s.k->pid(), server_end));
  c.abort();
  for (int i = 0; i < 1900 && test_proc::holds_socket(s.k->pid(), server_end); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(test_proc::holds_socket(s.k->pid(), server_end)) << "the gone client was never noticed";
  s.k->signal(SIGTERM);
  EXPECT_EQ(s.k->exit_status(15s), 0) << s.k->stderr_text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 21s);
  EXPECT_EQ(s.k->stderr_text().find("grace"), std::string::npos) << s.k->stderr_text();
}

// A download into the temporary directory still running when the grace after SIGTERM
// is over leaves no file there.
TEST(HttpProcess, ADownloadCutOffAfterTheGraceLeavesNoFile) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kestrune-cut-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  test_process::StalledDownload body;
  fake_forge::FakeForge forge;
  nlohmann::json listed = {{{"id", 42}, {"name", "big.bin"}, {"browser_download_url", body.url()}}};
  forge.script("GET", "/api/v1/repos/o/r/issues/7/assets", {fake_forge::json(200, listed)});
  Kestrune k({{"MCP_HTTP_TOKEN", "t"},
              {"MCP_HTTP_ADDR", "127.0.0.1:0"},
              {"RIVOZUD_HOST", forge.base_url()},
              {"TMPDIR", dir.string()}});
  auto port = k.port();
  ASSERT_NE(port, 0) << k.stderr_text();
  auto session = start_session(port, kSessionHeaders);
  ASSERT_FALSE(HasFailure());
  http_test::Conn c(port, 30s);
  c.send(http_test::request(
      "POST", "/mcp", session,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"download_issue_attachment","arguments":{"owner":"o","repo":"r","index":7,"asset_id":42}}})"));
  auto writing = [&] { return test_proc::bytes_open_under(k.pid(), dir); };
  for (int i = 0; i < 1000 && writing() < test_process::StalledDownload::kSent; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(writing(), test_process::StalledDownload::kSent);

  k.signal(SIGTERM);
  EXPECT_EQ(k.exit_status(30s), 0) << k.stderr_text();
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

// SIGINT, and SIGHUP (the terminal or SSH session went away), stop the server as
// SIGTERM does.
TEST(HttpProcess, SigintAndSighupStopAnIdleServerWithStatusZero) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Kestrune k({{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}});
    ASSERT_TRUE(k.wait_for(kStarted)) << k.stderr_text();
    k.signal(sig);
    EXPECT_EQ(k.exit_status(), 0) << k.stderr_text();
    EXPECT_NE(k.stderr_text().find("INFO kestrune::http: shutdown signal received, stopping http server\n"),
              std::string::npos)
        << k.stderr_text();
  }
}

// Deleting a session stops the forge requests of its calls in flight: their connections
// to a forge that never answers close at once, and their threads serve later calls.
TEST(HttpProcess, DeletingASessionStopsItsCallsForgeRequests) {
  fake_forge::FakeForge forge;
  fake_forge::Answer never = fake_forge::json(200, {{"id", 7}, {"login", "alice"}});
  never.delay = std::chrono::minutes(10);
  forge.script("GET", "/api/v1/user", {never});
  Kestrune k({{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}, {"RIVOZUD_HOST", forge.base_url()}});
  auto port = k.port();
  ASSERT_NE(port, 0) << k.stderr_text();
  auto h = kSessionHeaders;
  h.push_back("Connection: close");
  auto call = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"whoami"}})";
  };

  constexpr std::size_t kCalls = 5;
  auto session = start_session(port, h);
  std::vector<std::unique_ptr<http_test::Conn>> streams;
  for (std::size_t i = 0; i < kCalls; ++i) {
    streams.push_back(std::make_unique<http_test::Conn>(port, 20s));
    streams.back()->send(http_test::request("POST", "/mcp", session, call(static_cast<int>(i) + 2)));
  }
  for (int i = 0; i < 500 && (forge.requests().size() < kCalls || test_proc::established_to(forge.port()) < kCalls); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(forge.requests().size(), kCalls);
  ASSERT_EQ(test_proc::established_to(forge.port()), kCalls);
  const std::size_t threads = test_proc::thread_count(k.pid());

  EXPECT_EQ(http_test::round_trip(port, http_test::request("DELETE", "/mcp", {h[0], h[1], h.back(), session[5]}, "")).status, 200);
  auto t0 = std::chrono::steady_clock::now();
  while (test_proc::established_to(forge.port()) > 0 && std::chrono::steady_clock::now() - t0 < 5s)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(test_proc::established_to(forge.port()), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  for (auto& s : streams) EXPECT_TRUE(s->read_to_end());

  // The freed threads take the next session's calls: none is added.
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, {{"id", 7}, {"login", "alice"}})});
  auto next = start_session(port, h);
  for (std::size_t i = 0; i < kCalls; ++i) {
    auto r = http_test::round_trip(port, http_test::request("POST", "/mcp", next, call(static_cast<int>(i) + 2)));
    auto msgs = http_test::sse_messages(r.body);
    ASSERT_EQ(msgs.size(), 1u) << r.body;
    EXPECT_NE(msgs[0]["result"]["content"][0]["text"].get<std::string>().find("alice"), std::string::npos);
  }
  EXPECT_LE(test_proc::thread_count(k.pid()), threads);
  k.signal(SIGTERM);
  EXPECT_EQ(k.exit_status(), 0) << k.stderr_text();
}

// Calls at once with large answers whose clients went away without reading: once they
// are over, the server hands what they took back to the system, whichever threads ran
// them.
TEST(HttpProcess, TheMemoryOfLargeAnswersGoesBackOnceTheyAreGone) {
  if (std::getenv("KESTRUNE_SANITIZED")) GTEST_SKIP() << "a sanitized build's allocator keeps freed memory in quarantine";
  constexpr int kClients = 12;
  std::string text;
  while (text.size() < (16u << 20)) text += "a line of a large text file\n";
  fake_forge::FakeForge forge;
  forge.script("GET", "/api/v1/repos/o/r/raw/big.txt", {fake_forge::raw(200, std::move(text), {{"Content-Type", "text/plain"}})});
  forge.script("GET", "/api/v1/repos/o/r/raw/small.txt", {fake_forge::raw(200, "small\n", {{"Content-Type", "text/plain"}})});
  Kestrune k({{"MCP_HTTP_TOKEN", "t"}, {"MCP_HTTP_ADDR", "127.0.0.1:0"}, {"RIVOZUD_HOST", forge.base_url()}});
  auto port = k.port();
  ASSERT_NE(port, 0) << k.stderr_text();
  auto call = [](std::string_view file) {
    return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_raw_file","arguments":{"owner":"o","repo":"r","filepath":")" +
           std::string(file) + R"("}}})";
  };
  // The level at rest includes what a first call sets up once.
  auto small = http_test::round_trip(port, http_test::request("POST", "/mcp", start_session(port, kSessionHeaders), call("small.txt")));
  ASSERT_EQ(http_test::sse_messages(small.body).size(), 1u) << small.body;
  const long rest = test_proc::resident_kib(k.pid());

  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      auto session = start_session(port, kSessionHeaders);
      http_test::Conn c(port);
      c.send(http_test::request("POST", "/mcp", session, call("big.txt")));
    });
  for (auto& t : clients) t.join();
  long peak = rest;
  for (int i = 0; i < 3000 && forge.requests().size() < 1 + kClients; ++i) {
    peak = std::max(peak, test_proc::resident_kib(k.pid()));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(forge.requests().size(), 1u + kClients);
  // The answers are built, then dropped; the memory is back when at most a quarter of
  // what the burst took stays.
  long now = test_proc::resident_kib(k.pid());
  for (int i = 0; i < 300 && (now - rest) * 4 > peak - rest; ++i) {
    std::this_thread::sleep_for(100ms);
    now = test_proc::resident_kib(k.pid());
    peak = std::max(peak, now);
  }
  EXPECT_GT(peak - rest, 64 * 1024) << "the burst took little memory: rest " << rest << " KiB, peak " << peak << " KiB";
  EXPECT_LE((now - rest) * 4, peak - rest) << "rest " << rest << " KiB, peak " << peak << " KiB, now " << now << " KiB";
  k.signal(SIGTERM);
  EXPECT_EQ(k.exit_status(), 0) << k.stderr_text();
}

// Downloads redirected to another host, each held open half way: a running call holds
// no more open files than the budget counts for it (the limit's share of calls).
TEST(HttpProcess, ADownloadThroughARedirectHoldsNoMoreFilesThanItsBudget) {
  namespace fs = std::filesystem;
  constexpr std::size_t kDownloads = 8;
  std::string pattern = (fs::temp_directory_path() / "kestrune-fds-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  std::vector<std::unique_ptr<test_process::StalledDownload>> bodies;
  nlohmann::json listed = nlohmann::json::array();
  fake_forge::FakeForge forge;
  for (std::size_t i = 0; i < kDownloads; ++i) {
    bodies.push_back(std::make_unique<test_process::StalledDownload>());
    std::string path = "/dl/" + std::to_string(i);
    listed.push_back({{"id", 40 + i}, {"name", "big.bin"}, {"browser_download_url", forge.base_url() + path.substr(1)}});
    forge.script("GET", path, {fake_forge::raw(302, "", {{"Location", bodies.back()->url()}})});
  }
  forge.script("GET", "/api/v1/repos/o/r/issues/7/assets", {fake_forge::json(200, listed)});
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, {{"id", 7}, {"login", "alice"}})});
  Kestrune k({{"MCP_HTTP_TOKEN", "t"},
              {"MCP_HTTP_ADDR", "127.0.0.1:0"},
              {"RIVOZUD_HOST", forge.base_url()},
              {"TMPDIR", dir.string()}});
  auto port = k.port();
  ASSERT_NE(port, 0) << k.stderr_text();
  auto session = start_session(port, kSessionHeaders);
  ASSERT_FALSE(HasFailure());
  // A first call sets up what every later one shares (libcurl, the trust store).
  auto whoami = http_test::round_trip(
      port, http_test::request("POST", "/mcp", session, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})"));
  ASSERT_EQ(http_test::sse_messages(whoami.body).size(), 1u) << whoami.body;
  auto open_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(k.pid()) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const std::size_t before = open_files();

  std::vector<std::unique_ptr<http_test::Conn>> clients;
  for (std::size_t i = 0; i < kDownloads; ++i) {
    clients.push_back(std::make_unique<http_test::Conn>(port, 30s));
    clients.back()->send(http_test::request(
        "POST", "/mcp", session,
        R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) +
            R"(,"method":"tools/call","params":{"name":"download_issue_attachment","arguments":{"owner":"o","repo":"r","index":7,"asset_id":)" +
            std::to_string(40 + i) + "}}}"));
  }
  auto writing = [&] { return test_proc::bytes_open_under(k.pid(), dir); };
  for (int i = 0; i < 1000 && writing() < kDownloads * test_process::StalledDownload::kSent; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(writing(), kDownloads * test_process::StalledDownload::kSent);
  std::this_thread::sleep_for(100ms);  // anything a call opens late is open by now
  // Each client's connection, and what each call holds.
  EXPECT_LE(open_files() - before, kDownloads * (1 + mcp::kFilesPerCall));

  k.signal(SIGKILL);
  clients.clear();
  bodies.clear();
  fs::remove_all(dir);
}

}  // namespace
