// The HTTP service in-process: real sockets on 127.0.0.1, a small fake handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "client.hpp"
#include "http/server.hpp"
#include "mcp/runtime.hpp"
#include "support/call_context.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using http_test::Conn;
using http_test::round_trip;
using http_test::request;

// echo answers its arguments; gate blocks until the test opens it; stall counts in
// `stalls_started`, blocks until its call is cancelled and counts in `stalls_ended` when
// it returns; big answers `n` bytes and counts in `bigs_made`.
std::atomic<int> stalls_started = 0;
std::atomic<int> stalls_ended = 0;
std::atomic<int> bigs_made = 0;

class FakeHandler : public mcp::Handler {
 public:
  explicit FakeHandler(std::shared_future<void> gate) : gate_(std::move(gate)) {}
  std::string_view server_name() const override { return "kestrune"; }
  std::string_view server_version() const override { return "0.2.3"; }
  std::string_view instructions() const override { return "Use the tools."; }
  const std::string& tools_list_result() const override { return list_; }
  bool has_tool(std::string_view name) const override {
    return name == "echo" || name == "gate" || name == "stall" || name == "big";
  }
  mcp::CallResult call_tool(std::string_view name, json arguments) const override {
    if (name == "gate") {
      gate_.wait();
      return std::string("opened");
    }
    if (name == "stall") {
      ++stalls_started;
      auto* call = support::CallContext::current();
      for (int i = 0; i < 10000 && call && !call->cancelled(); ++i) std::this_thread::sleep_for(1ms);
      if (call && call->cancelled()) ++stalls_ended;
      return std::string("stalled");
    }
    if (name == "big") {
      std::string made(arguments.at("n").get<std::size_t>(), 'x');
      ++bigs_made;
      return made;
    }
    return arguments.dump();
  }

 private:
  std::shared_future<void> gate_;
  std::string list_ = R"({"tools":[{"name":"echo"},{"name":"gate"}]})";
};

const std::string kAuth = "Authorization: Bearer tok";
const std::string kHost = "Host: localhost";
const std::string kJson = "Content-Type: application/json";
const std::string kAccept = "Accept: application/json, text/event-stream";
const std::string kClose = "Connection: close";

std::string initialize_body(std::string_view version = "2025-11-25") {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params", {{"protocolVersion", version}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
      .dump();
}

class HttpServer : public ::testing::Test {
 protected:
  void start(http::Options options = {}) {
    options.token = "tok";
    options.endpoint = {boost::asio::ip::make_address("127.0.0.1"), 0};
    gate_ = promise_.get_future().share();
    auto gate = gate_;
    auto spawn = [this](std::function<void()> work) { pool_.post(std::move(work)); };
    auto started = http::Server::start(io_, std::move(options),
                                       [gate] { return std::make_shared<FakeHandler>(gate); }, spawn);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = *started;
    port_ = server_->local_endpoint().port();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (!opened_) promise_.set_value();
    if (server_) {
      server_->shutdown();
      server_->wait();
    }
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  void open_gate() {
    opened_ = true;
    promise_.set_value();
  }

  http_test::Response post(const std::string& body, const std::string& session = {},
                           std::vector<std::string> extra = {}) {
    std::vector<std::string> h{kAuth, kHost, kJson, kAccept, kClose};
    if (!session.empty()) h.push_back("Mcp-Session-Id: " + session);
    h.insert(h.end(), extra.begin(), extra.end());
    return round_trip(port_, request("POST", "/mcp", h, body));
  }

  // A session past its handshake.
  std::string open_session() {
    auto r = post(initialize_body());
    EXPECT_EQ(r.status, 200);
    std::string id = r.header("mcp-session-id").value_or("");
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id).status, 202);
    return id;
  }

  // A gate call on its own connection, its stream open (the priming event read).
  void start_gate_call(Conn& slow, const std::string& session, int id) {
    slow.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept, kClose, "Mcp-Session-Id: " + session}, call(id, "gate")));
    ASSERT_TRUE(slow.read_until("retry: 3000"));
  }

  // Waits until the server has closed every connection (within 5 s): a client that has
  // gone is noticed only as a write to it fails (an event stream's keep-alive).
  bool connections_closed() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_->connection_count() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::string call(int id, std::string_view tool, json args = json::object()) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
        .dump();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  mcp::BlockingPool pool_;
  std::promise<void> promise_;
  std::shared_future<void> gate_;
  bool opened_ = false;
  std::shared_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServer, RefusalsBeforeAnySession) {
  start();
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no Authorization", "POST", "/mcp", {kHost, kJson, kAccept}, 401, ""},
      {"lower-case scheme", "POST", "/mcp", {"Authorization: bearer tok", kHost, kJson, kAccept}, 401, ""},
      {"trailing blank", "POST", "/mcp", {"Authorization: Bearer tok ", kHost}, 401, ""},
      {"token and more after a blank", "POST", "/mcp", {"Authorization: Bearer tok x", kHost}, 401, ""},
      {"second Authorization ignored", "POST", "/mcp", {"Authorization: Bearer nope", kAuth, kHost}, 401, ""},
      {"two blanks", "POST", "/mcp", {"Authorization: Bearer  tok", kHost}, 401, ""},
      {"non-ASCII bytes", "POST", "/mcp", {"Authorization: Bearer tok\xc3\xa9", kHost}, 401, ""},
      {"unknown path unauthorised", "GET", "/other", {kHost}, 401, ""},
      {"unknown path", "GET", "/other", {kAuth, kHost}, 404, ""},
      {"path sharing the prefix", "GET", "/mcpx", {kAuth, kHost}, 404, ""},
      {"no Host", "POST", "/mcp", {kAuth}, 400, "Bad Request: missing Host header"},
      {"Host bad encoding", "POST", "/mcp", {kAuth, "Host: l\xc3\xb6calhost"}, 400, "Bad Request: Invalid Host header encoding"},
      {"Host invalid", "POST", "/mcp", {kAuth, "Host: local host"}, 400, "Bad Request: Invalid Host header"},
      {"other Host", "POST", "/mcp", {kAuth, "Host: evil.example.com"}, 403, "Forbidden: Host header is not allowed"},
      {"other Host with Origin", "POST", "/mcp", {kAuth, "Host: evil.example.com:8080", "Origin: http://evil.example.com"}, 403, "Forbidden: Host header is not allowed"},
      {"wrong method", "PUT", "/mcp", {kAuth, kHost}, 405, "Method Not Allowed"},
      {"POST without session", "POST", "/mcp", {kAuth, kHost, kJson, kAccept}, 400, "Bad Request: Session ID is required"},
      {"below /mcp reaches the service", "POST", "/mcp/x", {kAuth, kHost, kJson, kAccept}, 400, "Bad Request: Session ID is required"},
      {"absolute target names the host", "POST", "http://localhost:1/mcp", {kAuth, kJson, kAccept}, 400, "Bad Request: Session ID is required"},
      {"any localhost port", "POST", "/mcp", {kAuth, "Host: localhost:1", kJson, kAccept}, 400, "Bad Request: Session ID is required"},
      {"IPv6 loopback", "POST", "/mcp", {kAuth, "Host: [::1]:9", kJson, kAccept}, 400, "Bad Request: Session ID is required"},
      {"unknown session", "POST", "/mcp", {kAuth, kHost, kJson, kAccept, "Mcp-Session-Id: nope"}, 404, "Not Found: Session not found"},
      {"GET without session", "GET", "/mcp", {kAuth, kHost, "Accept: text/event-stream"}, 400, "Bad Request: Session ID is required"},
      {"DELETE unknown session", "DELETE", "/mcp", {kAuth, kHost, "Mcp-Session-Id: nope"}, 404, "Not Found: Session not found"},
      {"Accept without event streams", "POST", "/mcp", {kAuth, kHost, kJson, "Accept: application/json"}, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"no Accept", "POST", "/mcp", {kAuth, kHost, kJson}, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"GET Accept without event streams", "GET", "/mcp", {kAuth, kHost, "Accept: application/json"}, 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"Content-Type text", "POST", "/mcp", {kAuth, kHost, "Content-Type: text/plain", kAccept}, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"no Content-Type", "POST", "/mcp", {kAuth, kHost, kAccept}, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = c.headers;
    h.push_back(kClose);
    auto r = round_trip(port_, request(c.method, c.target, h, c.method == "POST" ? R"({"jsonrpc":"2.0","id":1,"method":"ping"})" : ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 401) EXPECT_FALSE(r.header("www-authenticate"));
    if (c.status == 405) EXPECT_EQ(r.header("allow"), "GET, POST, DELETE");
  }
  // Not JSON, or not JSON-RPC: a JSON-RPC error with id null.
  auto bad = post("{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body),
            json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"));
  auto not_rpc = post(R"({"id":1,"method":"initialize"})");
  EXPECT_EQ(not_rpc.status, 400);
  EXPECT_EQ(json::parse(not_rpc.body),
            json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"));
  EXPECT_EQ(server_->session_count(), 0u);
}

TEST_F(HttpServer, SessionLifecycle) {
  start();
  auto init = post(initialize_body());
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.header("content-type"), "text/event-stream");
  std::string id = init.header("mcp-session-id").value_or("");
  ASSERT_EQ(id.size(), 32u);
  for (char c : id) EXPECT_TRUE(c > 0x20 && c < 0x7f);
  // The priming event (id, retry, empty data) comes first.
  EXPECT_EQ(init.body.rfind("id: 1\nretry: 3000\ndata:\n\n", 0), 0u) << init.body;
  auto msgs = http_test::sse_messages(init.body);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["result"]["serverInfo"]["name"], "kestrune");
  EXPECT_EQ(server_->session_count(), 1u);

  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id).status, 202);

  auto listed = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", id, {"MCP-Protocol-Version: 2025-11-25"});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(http_test::sse_messages(listed.body).at(0)["result"]["tools"].size(), 2u);

  auto called = post(call(3, "echo", {{"x", 1}}), id);
  auto answer = http_test::sse_messages(called.body).at(0);
  EXPECT_EQ(answer["id"], 3);
  EXPECT_EQ(answer["result"]["content"][0]["text"], R"({"x":1})");

  // A batch answers each request on one stream.
  auto batch = post(R"([{"jsonrpc":"2.0","id":4,"method":"ping"},{"jsonrpc":"2.0","id":5,"method":"ping"}])", id);
  EXPECT_EQ(http_test::sse_messages(batch.body).size(), 2u);

  auto bad_version = post(R"({"jsonrpc":"2.0","id":6,"method":"ping"})", id, {"MCP-Protocol-Version: 1999-01-01"});
  EXPECT_EQ(bad_version.status, 400);
  EXPECT_EQ(bad_version.body.rfind("Bad Request: Unsupported protocol version: 1999-01-01", 0), 0u);
  // Revisions current clients negotiate are all accepted.
  for (auto v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})", id, {std::string("MCP-Protocol-Version: ") + v}).status, 200);

  auto del = round_trip(port_, request("DELETE", "/mcp", {kAuth, kHost, kClose, "Mcp-Session-Id: " + id}));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(server_->session_count(), 0u);
  auto again = post(R"({"jsonrpc":"2.0","id":8,"method":"ping"})", id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Not Found: Session not found");
}

// Every message of a batch is answered on the one stream, however many there are:
// answers given at once are all queued before the stream's first write, tool calls'
// answers arrive from the workers while writes are under way.
TEST_F(HttpServer, BatchesOfAnySizeAreAnsweredWhole) {
  start();
  std::string id = open_session();
  struct Case {
    int size;
    bool tool;
  } cases[] = {{15, false}, {16, false}, {1000, false}, {1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.tool ? " tool calls" : " pings"));
    json batch = json::array();
    for (int i = 0; i < c.size; ++i)
      batch.push_back(c.tool ? json::parse(call(i, "echo", {{"n", i}})) : json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}});
    auto r = post(batch.dump(), id);
    ASSERT_EQ(r.status, 200);
    std::set<int> answered;
    for (const auto& m : http_test::sse_messages(r.body)) {
      ASSERT_TRUE(m.contains("result")) << m;
      int n = m["id"];
      if (c.tool) {
        EXPECT_EQ(m["result"]["content"][0]["text"], json({{"n", n}}).dump());
      }
      answered.insert(n);
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(c.size));
  }

  // What is not a message gets its own error beside the others' answers; a number id
  // comes back as written whatever stands before it.
  auto mixed = post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5,{"jsonrpc":"1.0","id":2,"method":"ping"},)"
                    R"({"jsonrpc":"2.0","method":"notifications/progress"},{"jsonrpc":"2.0","id":2.50,"method":"ping"}])",
                    id);
  ASSERT_EQ(mixed.status, 200);
  std::map<std::string, json> answers;
  for (auto& m : http_test::sse_messages(mixed.body)) answers[m["id"].dump()] = m;
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers["1"], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(answers["2"], json::parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"));
  EXPECT_EQ(answers["null"], json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"}})"));
  EXPECT_NE(mixed.body.find(R"({"jsonrpc":"2.0","id":2.50,"result":{}})"), std::string::npos) << mixed.body;
}

TEST_F(HttpServer, OlderClientsGetNoPrimingEventAndEarlyRequestsKeepTheSession) {
  start();
  auto init = post(initialize_body("2025-06-18"));
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.body.rfind("event: message\n", 0), 0u) << init.body;
  EXPECT_EQ(http_test::sse_messages(init.body).at(0)["result"]["protocolVersion"], "2025-06-18");
  std::string id = *init.header("mcp-session-id");
  // A request before the initialized notification is refused; the session stays.
  auto early = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", id);
  ASSERT_EQ(early.status, 200);
  EXPECT_EQ(http_test::sse_messages(early.body).at(0)["error"]["code"], -32600);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", id).status, 200);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id).status, 202);
  EXPECT_EQ(http_test::sse_messages(post(call(4, "echo"), id).body).at(0)["id"], 4);

  // An initialize the engine refuses (no protocolVersion) opens no session.
  auto refused = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(http_test::sse_messages(refused.body).at(0)["error"]["code"], -32602);
  EXPECT_EQ(server_->session_count(), 1u);
}

TEST_F(HttpServer, KeepAliveConnectionsCarrySeveralRequests) {
  start();
  std::string id = open_session();
  Conn c(port_);
  for (int i = 0; i < 3; ++i) {
    c.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept, "Mcp-Session-Id: " + id}, call(10 + i, "echo")));
    auto r = c.read_response();
    EXPECT_EQ(http_test::sse_messages(r.body).at(0)["id"], 10 + i);
  }
}

TEST_F(HttpServer, BodiesOverTheLimitGet413AndTheServerGoesOn) {
  http::Options options;
  options.body_limit = 1 << 20;
  start(options);
  std::string big(options.body_limit + 1, ' ');
  auto r = post(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Payload Too Large: the request body exceeds 1 MiB");
  // Without the token the declared size earns nothing but 401; nothing is read.
  for (const std::string& auth : {std::string("Authorization: Bearer nope"), std::string("X-None: 1")}) {
    SCOPED_TRACE(auth);
    std::string head = "POST /mcp HTTP/1.1\r\n" + auth + "\r\n" + kHost + "\r\n" + kJson + "\r\n" + kAccept +
                       "\r\nContent-Length: " + std::to_string(options.body_limit + 1) + "\r\n\r\n";
    auto refused = round_trip(port_, head);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "");
  }
  // Right at the limit the body is read (and here refused as not JSON-RPC).
  std::string at_limit = initialize_body();
  at_limit.append(options.body_limit - at_limit.size(), ' ');
  EXPECT_EQ(post(at_limit).status, 200);
}

TEST_F(HttpServer, ToolCallsOfOneSessionRunConcurrently) {
  start();
  std::string id = open_session();
  Conn slow(port_);
  start_gate_call(slow, id, 20);
  // The blocked call does not hold up another one.
  auto quick = post(call(21, "echo"), id);
  EXPECT_EQ(http_test::sse_messages(quick.body).at(0)["id"], 21);
  open_gate();
  ASSERT_TRUE(slow.read_to_end());
  EXPECT_NE(slow.received().find(R"("text":"opened")"), std::string::npos);
}

TEST_F(HttpServer, DeletingASessionEndsItsOpenStreams) {
  start();
  std::string id = open_session();
  Conn slow(port_);
  start_gate_call(slow, id, 30);
  EXPECT_EQ(round_trip(port_, request("DELETE", "/mcp", {kAuth, kHost, kClose, "Mcp-Session-Id: " + id})).status, 200);
  ASSERT_TRUE(slow.read_to_end());
  EXPECT_NE(slow.received().find("0\r\n\r\n"), std::string::npos);
  // The tool finishing afterwards finds nobody to answer, and nothing breaks.
  open_gate();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_session().size(), 32u);
}

// A session that ends (deleted by its client, or by the end of the shutdown grace)
// cancels its calls in flight: they return at once.
TEST_F(HttpServer, EndingASessionCancelsItsCalls) {
  http::Options options;
  options.shutdown_grace = 200ms;
  start(options);
  stalls_started = 0;
  stalls_ended = 0;
  auto reached = [](const std::atomic<int>& count, int n) {
    auto t0 = std::chrono::steady_clock::now();
    while (count < n && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(1ms);
    return std::chrono::steady_clock::now() - t0;
  };
  auto ended = [&](int n) { return reached(stalls_ended, n); };
  // A call cancelled while it still waits for a thread never starts (nor counts as
  // ended): the session is ended only once the stall runs.
  auto stall = [&](Conn& conn, const std::string& session, int id, int nth) {
    conn.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept, kClose, "Mcp-Session-Id: " + session}, call(id, "stall")));
    ASSERT_TRUE(conn.read_until("retry: 3000"));
    reached(stalls_started, nth);
    ASSERT_EQ(stalls_started, nth);
  };

  std::string deleted = open_session();
  Conn first(port_);
  stall(first, deleted, 50, 1);
  EXPECT_EQ(round_trip(port_, request("DELETE", "/mcp", {kAuth, kHost, kClose, "Mcp-Session-Id: " + deleted})).status, 200);
  EXPECT_LT(ended(1), 1s);
  EXPECT_EQ(stalls_ended, 1);

  std::string left_open = open_session();
  Conn second(port_);
  stall(second, left_open, 51, 2);
  server_->shutdown();
  EXPECT_LT(ended(2), 1s);
  EXPECT_EQ(stalls_ended, 2);
  server_->wait();
  EXPECT_EQ(second.received().find(R"("text":"stalled")"), std::string::npos);
}

TEST_F(HttpServer, ServerStreamKeepAliveConflictAndShutdown) {
  http::Options options;
  options.keep_alive = 100ms;
  start(options);
  std::string id = open_session();
  Conn stream(port_);
  stream.send(request("GET", "/mcp", {kAuth, kHost, "Accept: text/event-stream", "Mcp-Session-Id: " + id}));
  ASSERT_TRUE(stream.read_until("retry: 3000\ndata:\n\n"));
  ASSERT_TRUE(stream.read_until(": keep-alive\n\n"));

  auto second = round_trip(port_, request("GET", "/mcp", {kAuth, kHost, kClose, "Accept: text/event-stream", "Mcp-Session-Id: " + id}));
  EXPECT_EQ(second.status, 409);

  // An idle keep-alive connection does not hold up the stop either.
  Conn idle(port_);
  idle.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept, "Mcp-Session-Id: " + id}, R"({"jsonrpc":"2.0","id":9,"method":"ping"})"));
  EXPECT_EQ(idle.read_response().status, 200);

  auto stopped = std::async(std::launch::async, [&] {
    server_->shutdown();
    server_->wait();
  });
  ASSERT_TRUE(stream.read_to_end());
  EXPECT_NE(stream.received().find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(idle.read_to_end());
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(Conn{port_}, std::runtime_error);
}

TEST_F(HttpServer, IdleSessionsAreDropped) {
  http::Options options;
  options.session_idle = 150ms;
  options.sweep_every = 50ms;
  start(options);
  std::string id = open_session();
  EXPECT_EQ(server_->session_count(), 1u);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server_->session_count(), 0u);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", id).status, 404);
}

// Hostile bodies are refused and the server goes on: a message nested past the limit
// (the one that used to crash the process), ids beyond 64 bits echoed as written.
TEST_F(HttpServer, DeepNestingRefusedAndBigIdsEchoed) {
  start();
  std::string id = open_session();
  std::string deep = R"({"jsonrpc":)";
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}') + R"(,"id":1,"method":"ping"})";
  for (const std::string& session : {std::string(), id}) {
    auto r = post(deep, session);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body),
              json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is nested more than 256 levels deep"}})"));
  }
  auto big = post(R"([{"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"},)"
                  R"({"jsonrpc":"2.0","id":2.50,"method":"tools/call","params":{"name":"echo"}}])",
                  id);
  ASSERT_EQ(big.status, 200);
  EXPECT_NE(big.body.find(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"), std::string::npos) << big.body;
  EXPECT_NE(big.body.find(R"({"jsonrpc":"2.0","id":2.50,"result":{"content")"), std::string::npos) << big.body;
  EXPECT_EQ(http_test::sse_messages(post(call(5, "echo"), id).body).at(0)["id"], 5);
}

// A header dribbled in gets 408 once its deadline (from its first byte) has passed,
// however often bytes arrive; a connection that sent nothing yet is not hurried.
TEST_F(HttpServer, HeaderDeadlineRunsFromTheFirstByte) {
  http::Options options;
  options.header_deadline = 300ms;
  start(options);
  Conn quiet(port_);
  Conn slow(port_);
  auto t0 = std::chrono::steady_clock::now();
  // A byte every 20 ms for most of the deadline: none of them moves it.
  for (char c : std::string("POST /mcp HTTP/1.1\r\nHost: localhost\r\n")) {
    if (std::chrono::steady_clock::now() - t0 > 250ms) break;
    slow.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(20ms);
  }
  auto r = slow.read_response();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "Request Timeout: the request header took too long");
  EXPECT_TRUE(slow.read_to_end());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The quiet one still serves a request, and so does the server.
  quiet.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept}, initialize_body()));
  EXPECT_EQ(quiet.read_response().status, 200);
}

// At the cap a new connection takes the place of the oldest one still waiting for its
// request header: clients that send part of a header and stall cannot lock out one that
// sends whole requests.
TEST_F(HttpServer, SlowHeaderSendersGiveWayAtTheCap) {
  http::Options options;
  options.max_connections = 3;
  start(options);
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<Conn>(port_, 500ms));
    stalled.back()->send("POST /mcp HTTP/1.1\r\nHost: loc");
  }
  EXPECT_EQ(post(initialize_body()).status, 200);
  // Seven connections for three places: the four oldest were closed without a word,
  // the two newest wait on.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stalled[i]->read_to_end(), i < 4);
    EXPECT_EQ(stalled[i]->received(), "");
  }
  // A stalled one that completes its header is served.
  stalled[5]->send("alhost\r\n" + kAuth + "\r\n" + kJson + "\r\n" + kAccept + "\r\nContent-Length: " +
                   std::to_string(initialize_body().size()) + "\r\n\r\n" + initialize_body());
  EXPECT_EQ(stalled[5]->read_response().status, 200);
}

// At the cap the connections that have never completed an authorised request give way
// first; an authorised client's kept connection, waiting for its next request, only
// when none of those is left, the oldest first.
TEST_F(HttpServer, StrangersGiveWayBeforeAuthorisedKeptConnections) {
  http::Options options;
  options.max_connections = 3;
  start(options);
  auto served = [&](Conn& c) {
    c.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept}, initialize_body()));
    bool ok = c.read_response().status == 200;
    std::this_thread::sleep_for(100ms);  // the server is back to waiting for the next request
    return ok;
  };
  Conn first(port_), refused(port_), second(port_);
  ASSERT_TRUE(served(first));
  // Answered 401: a request that failed the bearer check does not count.
  refused.send(request("GET", "/mcp", {kHost}));
  ASSERT_EQ(refused.read_response().status, 401);
  ASSERT_TRUE(served(second));

  Conn third(port_);
  EXPECT_TRUE(refused.read_to_end());
  ASSERT_TRUE(served(third));
  // Every place is an authorised one now: the oldest gives way.
  Conn fourth(port_);
  EXPECT_TRUE(first.read_to_end());
  for (Conn* c : {&second, &third, &fourth}) EXPECT_TRUE(served(*c));
}

// Connections serving a request (here, calls in flight on their event streams) keep
// their places; when every place is taken by one, a new connection gets 503.
TEST_F(HttpServer, ConnectionsServingRequestsAreNeverEvicted) {
  http::Options options;
  options.max_connections = 2;
  start(options);
  std::string id = open_session();
  std::this_thread::sleep_for(100ms);  // the session's connections close
  Conn first(port_);
  start_gate_call(first, id, 50);
  Conn stalled(port_);
  stalled.send("POST /mcp HTTP/1.1\r\n");
  // The newcomer passes over the call in flight and takes the stalled one's place.
  Conn second(port_);
  ASSERT_TRUE(stalled.read_to_end());
  start_gate_call(second, id, 51);
  Conn extra(port_);
  auto refused = extra.read_response();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable: too many connections");
  EXPECT_TRUE(extra.read_to_end());
  // Both calls answer; then the places are free again.
  open_gate();
  for (Conn* c : {&first, &second}) {
    ASSERT_TRUE(c->read_to_end());
    EXPECT_NE(c->received().find(R"("text":"opened")"), std::string::npos) << c->received();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(post(initialize_body()).status, 200);
}

// An answer whose client has stopped reading is given up once a write has made no
// progress for the stall limit: the connection is closed and the answer freed. A client
// that reads slowly, pausing for less than the limit, gets all of it.
TEST_F(HttpServer, WritesThatMakeNoProgressCloseTheConnection) {
  http::Options options;
  options.write_stall = 1s;
  start(options);
  std::string id = open_session();
  constexpr std::size_t kBig = 24u << 20;
  auto ask = [&](Conn& c, int n) {
    c.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept, kClose, "Mcp-Session-Id: " + id},
                   call(n, "big", {{"n", kBig}})));
  };

  Conn stopped(port_, 10s, 4096);
  int made = bigs_made;
  ask(stopped, 60);
  ASSERT_TRUE(stopped.read_until("\r\n\r\n"));  // the stream has begun
  for (int i = 0; i < 3000 && bigs_made == made; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bigs_made, made + 1);
  std::this_thread::sleep_for(2500ms);  // the answer is written until it stalls, then given up
  // What the kernels held comes out, then the end: far short of the answer.
  ASSERT_TRUE(stopped.read_to_end());
  EXPECT_LT(stopped.received().size(), kBig);
  EXPECT_EQ(stopped.received().find("0\r\n\r\n"), std::string::npos);

  Conn slow(port_, 10s, 4096);
  ask(slow, 61);
  for (int pause = 0; pause < 6; ++pause) {
    std::this_thread::sleep_for(400ms);
    for (std::size_t got = 0; got < (2u << 20);) {
      ssize_t n = slow.read_some();
      ASSERT_GT(n, 0) << "ended after " << slow.received().size() << " bytes";
      got += static_cast<std::size_t>(n);
    }
  }
  ASSERT_TRUE(slow.read_to_end());
  EXPECT_NE(slow.received().find("0\r\n\r\n"), std::string::npos);
  EXPECT_GT(slow.received().size(), kBig);

  // The session goes on.
  EXPECT_EQ(http_test::sse_messages(post(call(62, "echo"), id).body).at(0)["id"], 62);
}

// Framing faults get an answer at once: lines ending in a bare LF (the header would
// never be seen whole), and a second Host field.
TEST_F(HttpServer, BareLineFeedsAndTwoHostsGet400) {
  start();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string length = "Content-Length: " + std::to_string(body.size());
  struct Case {
    std::string name;
    std::string raw;
    std::string text;
  } cases[] = {
      {"every line", "GET /mcp HTTP/1.1\nHost: localhost\n" + kAuth + "\n\n", "Bad Request: malformed HTTP request"},
      {"one field line", "POST /mcp HTTP/1.1\r\nHost: localhost\n" + kAuth + "\r\n" + length + "\r\n\r\n" + body,
       "Bad Request: malformed HTTP request"},
      {"the request line", "POST /mcp HTTP/1.1\n" + kHost + "\r\n" + kAuth + "\r\n" + length + "\r\n\r\n" + body,
       "Bad Request: malformed HTTP request"},
      {"the blank line", "POST /mcp HTTP/1.1\r\n" + kHost + "\r\n" + kAuth + "\r\n" + length + "\r\n\n" + body,
       "Bad Request: malformed HTTP request"},
      {"a large body behind", "POST /mcp HTTP/1.1\nHost: localhost\nContent-Length: 4000000\n\n" + std::string(4000000, ' '),
       "Bad Request: malformed HTTP request"},
      {"two Host fields", request("POST", "/mcp", {kAuth, kHost, kHost, kJson, kAccept}, body), "Bad Request: Invalid Host header"},
      {"two different Host fields", request("POST", "/mcp", {kAuth, kHost, "Host: evil.example.com", kJson, kAccept}, body),
       "Bad Request: Invalid Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    Conn conn(port_);
    conn.send(c.raw);
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
    EXPECT_TRUE(conn.read_to_end());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

// On shutdown a call in flight still answers within the grace; new requests are refused.
TEST_F(HttpServer, ShutdownLetsCallsInFlightAnswer) {
  start();
  std::string id = open_session();
  Conn slow(port_);
  start_gate_call(slow, id, 40);
  // An idle connection: accepted and answered once before the shutdown begins.
  Conn later(port_);
  later.send(request("GET", "/elsewhere", {kAuth, kHost}));
  EXPECT_EQ(later.read_response().status, 404);
  auto stopped = std::async(std::launch::async, [&] {
    server_->shutdown();
    server_->wait();
  });
  EXPECT_TRUE(later.read_to_end());  // an idle connection is closed
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  open_gate();
  ASSERT_TRUE(slow.read_to_end());
  EXPECT_NE(slow.received().find(R"("text":"opened")"), std::string::npos) << slow.received();
  EXPECT_NE(slow.received().find("0\r\n\r\n"), std::string::npos);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// A call whose client has closed its connection still runs: the end waits for it (it
// may hold a renewal the later stages need)...
TEST_F(HttpServer, TheEndWaitsForACallWhoseClientLeft) {
  http::Options options;
  options.keep_alive = 50ms;  // the stream's keep-alive finds the client gone
  start(options);
  std::string id = open_session();
  Conn left(port_);
  start_gate_call(left, id, 42);
  left.abort();
  ASSERT_TRUE(connections_closed());
  auto stopped = std::async(std::launch::async, [&] {
    server_->shutdown();
    server_->wait();
  });
  EXPECT_EQ(stopped.wait_for(500ms), std::future_status::timeout);
  open_gate();
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

// ...within the grace, no longer: then it is cancelled.
TEST_F(HttpServer, TheEndCancelsACallWhoseClientLeftAtTheGrace) {
  http::Options options;
  options.shutdown_grace = 300ms;
  options.keep_alive = 50ms;
  start(options);
  stalls_started = 0;
  stalls_ended = 0;
  std::string id = open_session();
  Conn left(port_);
  left.send(request("POST", "/mcp", {kAuth, kHost, kJson, kAccept, kClose, "Mcp-Session-Id: " + id}, call(43, "stall")));
  ASSERT_TRUE(left.read_until("retry: 3000"));
  for (int i = 0; i < 5000 && stalls_started == 0; ++i) std::this_thread::sleep_for(1ms);
  left.abort();
  ASSERT_TRUE(connections_closed());
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown();
  server_->wait();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  for (int i = 0; i < 5000 && stalls_ended == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stalls_ended, 1);
}

TEST_F(HttpServer, ShutdownGraceEndsCallsThatNeverAnswer) {
  http::Options options;
  options.shutdown_grace = 200ms;
  start(options);
  std::string id = open_session();
  Conn slow(port_);
  start_gate_call(slow, id, 41);
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown();
  server_->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(slow.read_to_end());
  EXPECT_NE(slow.received().find("0\r\n\r\n"), std::string::npos);
}

}  // namespace
