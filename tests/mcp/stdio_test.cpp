// serve_stdio over pipes, stopped through its stop descriptor (what a shutdown signal
// writes to) while its input stays open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mcp/stdio.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One tool, gate, that answers "opened" once the test opens the gate.
class GateHandler : public mcp::Handler {
 public:
  std::string_view server_name() const override { return "kestrune"; }
  std::string_view server_version() const override { return "0.2.3"; }
  std::string_view instructions() const override { return ""; }
  const std::string& tools_list_result() const override { return list_; }
  bool has_tool(std::string_view name) const override { return name == "gate"; }
  mcp::CallResult call_tool(std::string_view, json) const override {
    ++started;
    gate.wait();
    return std::string("opened");
  }

  std::shared_future<void> gate;
  mutable std::atomic<int> started = 0;

 private:
  std::string list_ = R"({"tools":[]})";
};

const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

struct Pipes {
  int in[2], out[2], stop[2];
  Pipes() {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe2(out, O_NONBLOCK), 0);
    EXPECT_EQ(pipe2(stop, O_NONBLOCK), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1], stop[0], stop[1]}) close(fd);
  }
  void write_input(const std::string& text) { ASSERT_EQ(write(in[1], text.data(), text.size()), ssize_t(text.size())); }
  void stop_now() { ASSERT_EQ(write(stop[1], "x", 1), 1); }
  // The ids of the answers written so far.
  std::vector<json> answered() {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    std::vector<json> ids;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      ids.push_back(json::parse(text.substr(start, nl - start))["id"]);
    return ids;
  }
};

std::future<support::Result<void>> serve(std::shared_ptr<GateHandler> handler, Pipes& p) {
  return std::async(std::launch::async, [handler, &p] {
    auto spawn = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    return mcp::serve_stdio(handler, spawn, 5s, p.in[0], p.out[1], p.stop[0]);
  });
}

// Before the handshake, a stop ends the session without the failure that the end of
// the input would be.
TEST(StdioStop, BeforeTheHandshakeIsNoFailure) {
  Pipes p;
  auto served = serve(std::make_shared<GateHandler>(), p);
  p.stop_now();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  auto r = served.get();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
}

// A stop wakes the blocked read; the call under way still answers within the grace;
// a line cut off half way, and anything sent after the stop, are not read.
TEST(StdioStop, CallsUnderWayAnswerAndAnIncompleteLineIsDropped) {
  Pipes p;
  auto handler = std::make_shared<GateHandler>();
  std::promise<void> open;
  handler->gate = open.get_future().share();
  auto served = serve(handler, p);
  p.write_input(kHandshake + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"gate"}})" "\n" +
                R"({"jsonrpc":"2.0","id":3,"method":"tools/)");
  for (int i = 0; i < 500 && handler->started == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handler->started, 1);
  p.stop_now();
  EXPECT_EQ(served.wait_for(200ms), std::future_status::timeout);  // draining
  p.write_input(R"(call","params":{"name":"gate"}})" "\n");
  open.set_value();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  auto r = served.get();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  EXPECT_EQ(p.answered(), (std::vector<json>{1, 2}));
  EXPECT_EQ(handler->started, 1);
}

}  // namespace
