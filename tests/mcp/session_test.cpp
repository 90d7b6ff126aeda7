// The session engine driven as scripted conversations: lines in, messages out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/runtime.hpp"
#include "mcp/session.hpp"
#include "support/call_context.hpp"
#include "support/log.hpp"

namespace {

using nlohmann::json;

// A handler with a few tools: echo (answers its arguments), refuse (a tool error),
// boom (throws), gate (blocks until the test opens it), stall (blocks until its call
// is cancelled, as a forge request that never gets its answer).
class FakeHandler : public mcp::Handler {
 public:
  // These strings come back word for word in the handshake answer, so init_result below has to
  // repeat the same name, version and instructions.
  std::string_view server_name() const override { return "kestrune"; }
  std::string_view server_version() const override { return "0.2.3"; }
  std::string_view instructions() const override { return "Use the tools."; }
  const std::string& tools_list_result() const override { return list_; }
  // Names are compared exactly, which makes "Echo" in the tool_calls case an unknown tool. A tool
  // added here also needs a branch in call_tool, or it falls through to "tool not found".
  bool has_tool(std::string_view name) const override {
    return name == "echo" || name == "refuse" || name == "boom" || name == "gate" || name == "stall";
  }
  // Each branch shows the session a different outcome: a text, an error value, an exception, or a
  // call that stays busy. It runs on whatever thread the session's executor picks, so it may be
  // entered by several threads at once.
  mcp::CallResult call_tool(std::string_view name, json arguments) const override {
    // A call with missing or null arguments is expected to answer "{}", so the session has to pass
    // an empty object then; a JSON null would dump as "null".
    if (name == "echo") return arguments.dump();
    // Code and message are expected unchanged in a JSON-RPC error, not in a result with isError
    // set.
    if (name == "refuse") return std::unexpected(mcp::Error{-32600, "refused"});
    if (name == "boom") throw std::runtime_error("kaput");
    if (name == "gate") {
      // A test that calls this tool has to assign gate_ first, because waiting on a shared_future
      // without a state is undefined. The wait ignores cancellation: only the promise behind the
      // gate ends it.
      gate_.wait();
      return std::string("opened");
    }
    if (name == "stall") {
      // Counted before the loop, so a test that sees the number rise knows the call now occupies
      // its thread.
      ++stalled_;
      auto* call = support::CallContext::current();
      // The loop ends on cancellation, at once when there is no call context, or after 10000
      // sleeps of at least 1 ms. That cap of some ten seconds keeps a lost cancellation from
      // blocking the pool's thread for good.
      for (int i = 0; i < 10000 && call && !call->cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Raised before the result goes back to the session, so returned_ alone does not prove that
      // the reply was made. The cancellation test therefore waits for the silent count as well.
      ++returned_;
      return std::string(call && call->cancelled() ? "cancelled" : "not cancelled");
    }
    return std::unexpected(mcp::Error{-32602, "tool not found"});
  }

  // Set by the test before the first gate call; a shared_future lets several calls wait for one
  // opening.
  std::shared_future<void> gate_;
  // Mutable because call_tool is const, atomic because pool threads count while the test thread
  // reads.
  mutable std::atomic<int> stalled_ = 0, returned_ = 0;  // stall calls started, ended

 private:
  // Ready-made JSON text of the whole tools/list result. It names echo alone, although has_tool
  // accepts five names; the tools_list_ignores_cursor case expects exactly this content.
  std::string list_ = R"({"tools":[{"name":"echo"}]})";
};

// Collects what a session answers, possibly from several threads. The callbacks from reply() keep
// a pointer to this object, so it must outlive every call that can still answer.
struct Transcript {
  std::mutex mutex;
  std::vector<json> out;
  // Lets a test tell a line that was finished without an answer from one that is still being
  // worked on.
  int silent = 0;  // replies that carried no message

  mcp::Reply reply() {
    return [this](std::optional<std::string> m) {
      std::lock_guard lock(mutex);
      // Parsing makes later comparisons independent of key order, and throws if an answer is not
      // valid JSON. It also turns numbers into values, so the test of exact id spelling keeps raw
      // strings instead.
      if (m) out.push_back(json::parse(*m));
      else ++silent;
    };
  }
};

// Builds a full initialize line with extras the session has to put up with: an unknown capability,
// icons and a progress token. The id is a json value so that a case can send a string or a number.
std::string initialize(std::string_view version, json id = 1) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", version},
                {"capabilities", {{"roots", {{"listChanged", true}}}, {"x-unknown", {{"a", 1}}}}},
                {"clientInfo",
                 {{"name", "test"}, {"title", "Test"}, {"version", "1"}, {"icons", json::array({{{"src", "x"}}})}}},
                {"_meta", {{"progressToken", 7}}}}}}
      .dump();
}
// It has no id and is thus a notification: it ends the handshake, yet adds to Transcript::silent
// and not to the messages. It must stay defined above kHandshake, which copies it during start-up.
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

json result(json id, json r) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", r}}; }
// Pass nullptr as the id where the session could not read one, for instance for a line that is not
// JSON; the answer then carries "id":null.
json error(json id, int code, std::string m) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", m}}}};
}
// The answer to a tool call that succeeded. json::array spells out the one-element list, since
// nested braces alone can be taken for an object.
json text(json id, std::string t) {
  return result(id, {{"content", json::array({{{"type", "text"}, {"text", t}}})}, {"isError", false}});
}
// The version is the one the session settles on, not always the one asked for: a client asking for
// 2026-01-01 is answered 2025-11-25.
json init_result(json id, std::string version) {
  return result(id, {{"protocolVersion", version},
                     {"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "kestrune"}, {"version", "0.2.3"}}},
                     {"instructions", "Use the tools."}});
}

// The executor runs the work on the spot, so a tool call has finished when receive_line returns
// and answers come in the order of the lines. The gate and stall tools would block the test thread
// here.
std::shared_ptr<mcp::Session> inline_session(std::shared_ptr<FakeHandler> h) {
  return mcp::Session::create(std::move(h), [](std::function<void()> work) { work(); });
}

// One scripted conversation. The list out holds each expected message in order; lines that get no
// answer leave no entry. Phase and failure default to a healthy session, so a case names them only
// when the handshake stays open or fails.
struct Case {
  std::string name;
  std::vector<std::string> in;
  std::vector<json> out;
  mcp::Session::Phase phase = mcp::Session::Phase::running;
  std::string failure = "";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Conversation : public testing::TestWithParam<Case> {};

TEST_P(Conversation, AnswersAsScripted) {
  const Case& c = GetParam();
  auto session = inline_session(std::make_shared<FakeHandler>());
  Transcript t;
  for (const auto& line : c.in) session->receive_line(line, t.reply());
  // Both lists are compared as whole JSON arrays, so a missing, extra or misplaced answer fails
  // too. No lock is needed, as the inline session did everything on this thread.
  EXPECT_EQ(json(t.out), json(c.out));
  EXPECT_EQ(session->phase(), c.phase);
  // A session without a failure is compared as the empty string, which is the default in Case.
  EXPECT_EQ(session->failure().value_or(""), c.failure);
}

using P = mcp::Session::Phase;
// The order matters: the notification counts only after initialize was answered. The request uses
// id 1, and its answer is the first entry of after_init.
const std::string kHandshake[] = {initialize("2025-11-25"), kInitialized};
// Takes the lines by value and puts the handshake in front, so a case lists only what it is about.
// Pair it with after_init, which adds the single answer those two lines produce.
std::vector<std::string> after_handshake(std::vector<std::string> lines) {
  lines.insert(lines.begin(), std::begin(kHandshake), std::end(kHandshake));
  return lines;
}
template <class... J>
std::vector<json> after_init(J... answers) {
  return {init_result(1, "2025-11-25"), answers...};
}

// The last argument turns Case::name into the test name, so names must be unique and hold only
// letters, digits and underscores. To check a case, match lines to answers and skip the silent
// ones: malformed_after_handshake sends eleven lines after the handshake and expects nine answers,
// because the response with id 99 and the unknown notification get none. In deep_nesting_refused
// the 300 brackets sit inside two objects, 302 levels against a limit of 256, and the answer has a
// null id although the line holds id 1.
INSTANTIATE_TEST_SUITE_P(
    Session, Conversation,
    testing::Values(
        // Version negotiation: an older revision is echoed, a later one gets ours.
        Case{"older_version_echoed", {initialize("2025-06-18"), kInitialized}, {init_result(1, "2025-06-18")}},
        Case{"same_version", {initialize("2025-11-25"), kInitialized}, {init_result(1, "2025-11-25")}},
        Case{"later_version_capped", {initialize("2026-01-01"), kInitialized}, {init_result(1, "2025-11-25")}},
        Case{"string_id", {initialize("2025-11-25", "init-1"), kInitialized}, {init_result("init-1", "2025-11-25")}},
        // An initialize without a usable revision is refused; the client may try again.
        Case{"initialize_without_version",
             {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
              R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":20251125}})",
              R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"},
             {error(1, -32602, "invalid initialize params: protocolVersion must be a string"),
              error(2, -32602, "invalid initialize params: protocolVersion must be a string"),
              error(3, -32602, "invalid initialize params: protocolVersion must be a string")},
             P::awaiting_initialize},
        Case{"retry_after_refused_initialize",
             {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":null}})",
              initialize("2025-03-26", 2), kInitialized},
             {error(1, -32602, "invalid initialize params: protocolVersion must be a string"),
              init_result(2, "2025-03-26")}},
        // Ids come back exactly as sent, whatever their kind.
        Case{"ids_as_sent",
             after_handshake({R"({"jsonrpc":"2.0","id":0,"method":"ping"})",
                              R"({"jsonrpc":"2.0","id":-3,"method":"ping"})",
                              R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
                              R"({"jsonrpc":"2.0","id":"","method":"ping"})",
                              R"({"jsonrpc":"2.0","id":"ü\"x","method":"ping","params":{"_meta":{"progressToken":"t"}}})"}),
             after_init(result(0, json::object()), result(-3, json::object()), result(1.5, json::object()),
                        result("", json::object()), result("ü\"x", json::object()))},
        // Nesting past the limit is refused as unreadable, before any value is built.
        Case{"deep_nesting_refused",
             {std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":)") + std::string(300, '[') +
                  std::string(300, ']') + "}}",
              initialize("2025-11-25"), kInitialized},
             {error(nullptr, -32700, "Parse error: the message is nested more than 256 levels deep"),
              init_result(1, "2025-11-25")}},

        // Before the handshake ends, requests other than initialize and ping are refused
        // (unknown methods as unknown) and the session waits on; notifications are
        // ignored. Newer clients probe with server/discover first.
        Case{"discover_probe_then_session",
             {R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{}})", kInitialized,
              R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
              R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo"}})", initialize("2025-11-25"),
              R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", kInitialized,
              R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo"}})"},
             {error(0, -32601, "server/discover"), error(5, -32600, "Invalid Request: the session is not initialized yet"),
              error(6, -32600, "Invalid Request: the session is not initialized yet"), init_result(1, "2025-11-25"),
              error(7, -32600, "Invalid Request: the session is not initialized yet"), text(8, "{}")}},
        // What cannot be a step of the handshake fails it.
        Case{"response_before_initialize",
             {R"({"jsonrpc":"2.0","id":5,"result":{}})"},
             {},
             P::failed,
             R"(expect initialized request, but received: {"jsonrpc":"2.0","id":5})"},
        Case{"initialize_notification_fails_and_hides_params",
             {R"({"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"hunter2"}}})"},
             {},
             P::failed,
             R"(expect initialized request, but received: {"jsonrpc":"2.0","method":"initialize","params":{...}})"},
        Case{"response_instead_of_initialized",
             {initialize("2025-11-25"), R"({"jsonrpc":"2.0","id":2,"result":{}})"},
             {init_result(1, "2025-11-25")},
             P::failed,
             R"(expect initialized notification, but received: {"jsonrpc":"2.0","id":2})"},
        Case{"ping_during_handshake",
             {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", initialize("2025-11-25"),
              R"({"jsonrpc":"2.0","id":9,"method":"ping"})", kInitialized},
             {result(0, json::object()), init_result(1, "2025-11-25"), result(9, json::object())}},
        Case{"malformed_lines_do_not_break_handshake",
             {"not json", R"({"id":1,"method":"initialize"})", initialize("2025-11-25"), kInitialized},
             {error(nullptr, -32700, "Parse error: the message is not valid JSON"),
              error(1, -32600, "Invalid Request: jsonrpc must be \"2.0\""), init_result(1, "2025-11-25")}},

        // Defaults table.
        Case{"defaults",
             after_handshake({R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                              R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})",
                              R"({"jsonrpc":"2.0","id":4,"method":"resources/list","params":{"cursor":"c"}})",
                              R"({"jsonrpc":"2.0","id":5,"method":"resources/templates/list"})",
                              R"({"jsonrpc":"2.0","id":6,"method":"completion/complete","params":{"ref":{}}})",
                              R"({"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"x"}})",
                              R"({"jsonrpc":"2.0","id":8,"method":"logging/setLevel","params":{"level":"debug"}})",
                              R"({"jsonrpc":"2.0","id":9,"method":"tasks/list"})",
                              R"({"jsonrpc":"2.0","id":10,"method":"no/such/method"})"}),
             after_init(result(2, json::object()), result(3, {{"prompts", json::array()}}),
                        result(4, {{"resources", json::array()}}), result(5, {{"resourceTemplates", json::array()}}),
                        result(6, {{"completion", {{"values", json::array()}}}}), error(7, -32601, "prompts/get"),
                        error(8, -32601, "logging/setLevel"), error(9, -32601, "tasks/list"),
                        error(10, -32601, "no/such/method"))},
        Case{"tools_list_ignores_cursor",
             after_handshake({R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"abc"}})"}),
             after_init(result(2, {{"tools", json::array({{{"name", "echo"}}})}}))},
        Case{"second_initialize_answered",
             after_handshake({initialize("2024-11-05", 2)}),
             after_init(init_result(2, "2024-11-05"))},

        // tools/call.
        Case{"tool_calls",
             after_handshake({
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":"ü"},"_meta":{"progressToken":"p"}}})",
                 R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})",
                 R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Echo"}})",
                 R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"refuse"}})",
                 R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"boom"}})",
                 R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
                 R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
                 R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":null}})",
             }),
             after_init(text(2, R"({"a":"ü"})"), text(3, "{}"), error(4, -32602, "tool not found"),
                        error(5, -32600, "refused"), error(6, -32603, "internal error: kaput"),
                        error(7, -32602, "invalid tools/call params: arguments must be an object"),
                        error(8, -32602, "invalid tools/call params: name must be a string"), text(9, "{}"))},
        Case{"task_augmented_calls",
             after_handshake({
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","task":{"ttl":1000}}})",
                 R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","task":{}}})",
             }),
             after_init(error(2, -32602, "Tool does not support task-based invocation"),
                        error(3, -32603, "Task processing not implemented"))},
        // A null task is no task: the call runs as usual.
        Case{"null_task_is_a_plain_call",
             after_handshake({R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","task":null}})",
                              R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","task":null}})"}),
             after_init(text(2, "{}"), error(3, -32602, "tool not found"))},

        // A peer's response is never answered, even when it is not a valid one: an
        // error answering our parse error (id null), one without an id or version.
        Case{"responses_never_answered",
             after_handshake({R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
                              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"x"}})",
                              R"({"id":{"x":1},"result":{}})",
                              R"({"jsonrpc":"2.0","id":7,"result":{}})",
                              R"({"jsonrpc":"2.0","id":8,"method":"ping"})"}),
             after_init(result(8, json::object()))},

        // Malformed input after the handshake never ends the session.
        Case{"malformed_after_handshake",
             after_handshake({"{", "[]", "42", R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
                              R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
                              R"({"jsonrpc":"2.0","id":3,"method":7})",
                              R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[1]})",
                              R"({"jsonrpc":"2.0","id":99,"result":{}})",
                              R"({"jsonrpc":"2.0","method":"notifications/unknown"})",
                              "\xff\xfe", R"({"jsonrpc":"2.0","id":5,"method":"ping"})"}),
             after_init(error(nullptr, -32700, "Parse error: the message is not valid JSON"),
                        error(nullptr, -32600, "Invalid Request: batches are not supported"),
                        error(nullptr, -32600, "Invalid Request: a message must be a JSON object"),
                        error(nullptr, -32600, "Invalid Request: id must be a string or a number"),
                        error(2, -32600, "Invalid Request: jsonrpc must be \"2.0\""),
                        error(3, -32600, "Invalid Request: method must be a string"),
                        error(4, -32600, "Invalid Request: params must be an object"),
                        error(nullptr, -32700, "Parse error: the message is not valid JSON"),
                        result(5, json::object()))}),
    [](const auto& info) { return info.param.name; });

// Closes the input at each of the three stages of the handshake: before any line, after
// initialize, and when the session runs. Only the first two give a message.
TEST(SessionInputClosed, NamesWhatTheHandshakeWaitedFor) {
  auto h = std::make_shared<FakeHandler>();
  Transcript t;
  auto s1 = inline_session(h);
  EXPECT_EQ(s1->input_closed(), "connection closed: initialize request");

  auto s2 = inline_session(h);
  s2->receive_line(initialize("2025-11-25"), t.reply());
  EXPECT_EQ(s2->input_closed(), "connection closed: initialized notification");

  auto s3 = inline_session(h);
  for (const auto& l : kHandshake) s3->receive_line(l, t.reply());
  EXPECT_EQ(s3->input_closed(), std::nullopt);
  // The session keeps what initialize sent, so the client's name can still be read after the
  // handshake.
  EXPECT_EQ(s3->client_info()["clientInfo"]["name"], "test");
}

// Runs `gate` calls on real threads: later requests answer first, a cancelled one
// answers never, and drain waits only for the ones that will answer.
TEST(SessionConcurrency, CallsAnswerOutOfOrderAndCancelledOnesStaySilent) {
  auto h = std::make_shared<FakeHandler>();
  std::promise<void> open;
  // Set before any line is received, because pool threads read it as soon as a gate call starts.
  // It is shared as both "slow" and "gone" wait on it.
  h->gate_ = open.get_future().share();
  // At least three threads are needed: "slow" and "gone" can hold two of them until the gate
  // opens, and "fast" has to answer meanwhile.
  mcp::BlockingPool pool(8);
  // Opens the gate however the test ends, so the pool can join its threads.
  std::once_flag opened;
  // Both the opener thread and the guard call this, and a second set_value on a promise would
  // throw.
  auto open_gate = [&] { std::call_once(opened, [&] { open.set_value(); }); };
  // Declared after the pool and so destroyed before it. The gate is then open by the time the
  // pool's destructor runs, also when an ASSERT leaves the test early.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{open_gate};
  auto session = mcp::Session::create(h, [&pool](std::function<void()> w) { pool.post(std::move(w)); });
  Transcript t;
  for (const auto& l : kHandshake) session->receive_line(l, t.reply());
  session->receive_line(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"gate"}})", t.reply());
  session->receive_line(R"({"jsonrpc":"2.0","id":"gone","method":"tools/call","params":{"name":"gate"}})", t.reply());
  session->receive_line(R"({"jsonrpc":"2.0","id":"fast","method":"tools/call","params":{"name":"echo"}})", t.reply());
  // Reuses the id of the call still held at the gate, so it is refused even though echo itself
  // would succeed.
  session->receive_line(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"echo"}})", t.reply());
  // The gate tool does not look at cancellation, so a "gone" call that already runs stays blocked
  // until the gate opens, and its result is then dropped.
  session->receive_line(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"gone","reason":"user"}})",
      t.reply());
  session->receive_line(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})", t.reply());
  // Polls for up to 400 rounds of 5 ms, about two seconds. The lock is released before each sleep,
  // as the replies need the same mutex to add their messages.
  auto answered = [&](std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(t.mutex);
        if (t.out.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // The four are the initialize answer, the duplicate-id error, the echo call and the ping. ASSERT
  // stops the test here, so the indexing below never runs past the end.
  ASSERT_TRUE(answered(4));
  {
    std::lock_guard lock(t.mutex);
    ASSERT_EQ(t.out.size(), 4u);
    // The duplicate id and the ping are answered at once, the echo call on its thread.
    std::sort(t.out.begin() + 1, t.out.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
    // The sort leaves out the first entry, the initialize answer, whose id is a number. The rest
    // order by their string ids: "fast", "ping", "slow".
    EXPECT_EQ(t.out[1], text("fast", "{}"));
    EXPECT_EQ(t.out[2], result("ping", json::object()));
    EXPECT_EQ(t.out[3], error("slow", -32600, "Invalid Request: the id is already used by a request in flight"));
  }
  // Opens the gate a little later from another thread, so that drain below normally finds "slow"
  // still running and has to wait for it.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    open_gate();
  });
  EXPECT_TRUE(session->drain(std::chrono::seconds(10)));
  opener.join();
  // Let the cancelled call finish too, so nothing is left behind.
  for (int i = 0; i < 200 && t.silent < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Held to the end of the test, since the checks read both out and silent.
  std::lock_guard lock(t.mutex);
  ASSERT_EQ(t.out.size(), 5u);
  // The answer of the slow call lands behind the four sorted above, because it was added after the
  // sort.
  EXPECT_EQ(t.out[4], text("slow", "opened"));
  EXPECT_EQ(t.silent, 3);  // initialized, cancelled notification, the cancelled call
}

// Cancellation reaches the call: the running one sees its context cancelled and
// returns, one still waiting for a thread never starts, and neither is answered.
TEST(SessionCancellation, CancelledCallsStopOrNeverStart) {
  auto h = std::make_shared<FakeHandler>();
  // With a single thread, a second call is certain to queue while the first one stalls.
  mcp::BlockingPool pool(1);
  auto session = mcp::Session::create(h, [&pool](std::function<void()> w) { pool.post(std::move(w)); });
  Transcript t;
  for (const auto& l : kHandshake) session->receive_line(l, t.reply());
  // The id is pasted into the JSON text as it is, so it must not contain quotes or backslashes.
  auto stall = [&](std::string id) {
    session->receive_line(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":"stall"}})",
                          t.reply());
  };
  // The cancel line is itself a notification and adds one to the silent count, besides the one
  // from the call it cancels.
  auto cancel = [&](std::string id) {
    session->receive_line(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" + id + R"("}})", t.reply());
  };
  // Asks done() once more after the loop, so a condition that comes true during the last sleep
  // still counts.
  auto wait_for = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  auto silent = [&] {
    std::lock_guard lock(t.mutex);
    return t.silent;
  };

  // By notification: "a" runs on the only thread, "b" waits behind it.
  stall("a");
  stall("b");
  // Shows that "a" holds the only thread and "b" is still queued; without this wait, "a" could be
  // cancelled before it started.
  ASSERT_TRUE(wait_for([&] { return h->stalled_ == 1; }));
  // "b" goes first. Were "a" cancelled first, the freed thread could pick up "b" before its own
  // cancellation arrived.
  cancel("b");
  cancel("a");
  EXPECT_TRUE(session->drain(std::chrono::seconds(5)));
  // Five silent replies: the initialized notification, two cancel notifications, and the calls "a"
  // and "b". Only "a" ever ran, so returned_ is 1.
  ASSERT_TRUE(wait_for([&] { return h->returned_ == 1 && silent() == 5; }));

  // By the session's end: the same for every call in flight.
  stall("c");
  stall("d");
  ASSERT_TRUE(wait_for([&] { return h->stalled_ == 2; }));
  // No cancel lines are sent this time, so only "c" and "d" themselves add to the silent count,
  // which goes from 5 to 7.
  session->cancel_all();
  EXPECT_TRUE(session->drain(std::chrono::seconds(5)));
  ASSERT_TRUE(wait_for([&] { return h->returned_ == 2 && silent() == 7; }));
  // A call that reaches the session after its end (it raced an HTTP DELETE) is
  // cancelled from the start.
  stall("e");
  // The eighth silent reply belongs to "e": even a call refused by an ended session gets its reply
  // callback, just without a message.
  ASSERT_TRUE(wait_for([&] { return silent() == 8; }));

  // Gives a call that was wrongly started time to show up in stalled_ before it is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h->stalled_, 2);  // "b", "d" and "e" never started
  std::lock_guard lock(t.mutex);
  EXPECT_EQ(t.out.size(), 1u);  // the initialize answer only
}

// The id and the result are passed as finished JSON text and copied in unchanged, while the error
// message is plain text that gets escaped: its real line break comes out as a backslash and an n.
// The comparison is byte for byte, so key order counts.
TEST(JsonRpc, ResponsesSpliceRawResultsAndEscapeMessages) {
  EXPECT_EQ(mcp::jsonrpc::result("7", R"({"tools":[]})"), R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})");
  EXPECT_EQ(mcp::jsonrpc::error(R"("a\"b")", -32601, "x\ny"),
            R"({"jsonrpc":"2.0","id":"a\"b","error":{"code":-32601,"message":"x\ny"}})");
}

// Ids come back as written, also numbers that a double would round, in every kind
// of answer (a result, a tool's text result, an error), alone or in an HTTP batch.
TEST(JsonRpc, NumberIdsEchoedAsWritten) {
  auto session = inline_session(std::make_shared<FakeHandler>());
  std::vector<std::string> raw;
  // Stores the answers as text without a lock, which is enough because the inline session calls it
  // on this thread.
  mcp::Reply keep = [&](std::optional<std::string> m) {
    if (m) raw.push_back(*m);
  };
  for (const auto& l : kHandshake) session->receive_line(l, keep);
  // The first number has thirty digits and fits no 64-bit integer. As a double, "-1.50" would lose
  // its last zero and "1e3" its exponent, and the last one, 2^64-1, would be rounded.
  for (std::string id : {"123456789012345678901234567890", "-1.50", "1e3", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    // Drops the initialize answer or the answers of the previous id, so exactly three remain to be
    // counted.
    raw.clear();
    session->receive_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})", keep);
    session->receive_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"echo"}})", keep);
    // Lacks the jsonrpc field, so it is answered with an error, which has to carry the id as
    // written too.
    session->receive_line(R"({"id":)" + id + R"(,"method":"ping"})", keep);
    ASSERT_EQ(raw.size(), 3u);
    // The comma belongs to the search text: it ends the number, so an id with extra digits behind
    // it does not match.
    for (const auto& m : raw) EXPECT_NE(m.find(R"("id":)" + id + ","), std::string::npos) << m;
  }
  // id_text takes the position in the batch. The plain 1 gives no text while 2.50 gives its
  // spelling, so an empty answer does not mean that the element has no id.
  auto batch = mcp::jsonrpc::parse(R"([{"id":1},{"id":2.50},{"x":{"id":3.0}}])");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->id_text(0), "");
  EXPECT_EQ(batch->id_text(1), "2.50");
  EXPECT_EQ(batch->id_text(2), "");  // not the message's own id
  // Elements that are not messages keep their places.
  batch = mcp::jsonrpc::parse(R"([5,"x",null,[{"id":1.0}],{"id":2.50}])");
  ASSERT_TRUE(batch);
  // The id 1.0 sits in an object inside a nested array, so it is not the id of element 3. The
  // object behind it is still found at position 4.
  EXPECT_EQ(batch->id_text(3), "");
  EXPECT_EQ(batch->id_text(4), "2.50");
}

TEST(JsonRpc, ReaderRefusesDeepNestingAndBadText) {
  // Pairs a text with the failure the reader must report. The first two rows mark the limit: 256
  // levels are read, 257 are refused.
  struct Case {
    std::string text;
    // Empty when the text must be accepted.
    std::optional<mcp::jsonrpc::ParseFailure> failure;
  } cases[] = {
      {std::string(256, '[') + std::string(256, ']'), std::nullopt},
      {std::string(257, '[') + std::string(257, ']'), mcp::jsonrpc::ParseFailure::too_deep},
      // The message that crashed the process: far past the limit, mixed with objects.
      {R"({"jsonrpc":)" + [] {
         // Builds 100000 nested objects with a 1 at the centre; together with the outer message
         // that makes 100001 levels.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += R"({"a":)";
         return s + "1" + std::string(100000, '}');
       }() + R"(,"id":1,"method":"ping"})",
       mcp::jsonrpc::ParseFailure::too_deep},
      // Unclosed: refused by depth before the missing end is seen.
      {std::string(100000, '['), mcp::jsonrpc::ParseFailure::too_deep},
      {R"({"a":"[[[[["})", std::nullopt},
      {"{", mcp::jsonrpc::ParseFailure::not_json},
      {"{} {}", mcp::jsonrpc::ParseFailure::not_json},
      {"", mcp::jsonrpc::ParseFailure::not_json},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters are shown, since some of these texts run to hundreds of
    // thousands.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = mcp::jsonrpc::parse(c.text);
    if (c.failure) {
      // ASSERT, because error() may be asked for only when there is no value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.failure);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

// The one-buffer text result gives the bytes the general writer would.
TEST(JsonRpc, TextResultMatchesTheWriter) {
  // The texts cover the empty string, quotes, control characters and DEL, two-byte and four-byte
  // UTF-8, bytes that are never valid, and a three-byte character cut after its second byte.
  for (std::string text : {std::string(""), std::string("plain text long enough for the fast path"),
                           std::string("q\"b\\s\n\r\t\b\f\x01\x1f\x7f end"), std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"),
                           std::string("bad \xff\xfe utf-8"), std::string("cut \xe2\x82")}) {
    SCOPED_TRACE(text);
    // The envelope is written by hand in the byte order text_result must produce; only the text
    // itself goes through the writer. For the last two texts that writer must cope with invalid
    // UTF-8, on which json's own dump() throws by default.
    std::string expected = mcp::jsonrpc::result(
        "1", R"({"content":[{"type":"text","text":)" + mcp::jsonrpc::dump(json(text)) + R"(}],"isError":false})");
    EXPECT_EQ(mcp::jsonrpc::text_result("1", text), expected);
  }
}

TEST(SessionDrain, GraceEndsTheWaitForACallThatNeverAnswers) {
  auto h = std::make_shared<FakeHandler>();
  std::promise<void> open;
  h->gate_ = open.get_future().share();
  std::thread worker;
  // Each piece of work replaces worker, and assigning to a std::thread that is still joinable ends
  // the process. This test may therefore start just one tool call.
  auto session = mcp::Session::create(h, [&](std::function<void()> w) { worker = std::thread(std::move(w)); });
  Transcript t;
  for (const auto& l : kHandshake) session->receive_line(l, t.reply());
  session->receive_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"gate"}})", t.reply());
  auto t0 = std::chrono::steady_clock::now();
  // False means that the grace ran out with a call still in flight.
  EXPECT_FALSE(session->drain(std::chrono::milliseconds(100)));
  // The bound is far above the 100 ms of grace to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The gate must be opened before the join, or the worker never ends. Once joined, the call has
  // answered, so the second drain finds nothing in flight and returns true.
  open.set_value();
  worker.join();
  EXPECT_TRUE(session->drain(std::chrono::milliseconds(100)));
}

}  // namespace

namespace {
// Linux lists one entry per thread of the process in this directory, the calling thread included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

// A burst of blocking work starts threads; once idle past the linger time they end.
TEST(BlockingPool, IdleThreadsEndAfterTheLinger) {
  mcp::BlockingPool pool(16, std::chrono::milliseconds(50));
  // Taken after the pool is built, so threads started by its constructor, if there are any, belong
  // to the baseline.
  const std::size_t before = thread_count();
  // Each of the eight works waits until all of them run, which forces the pool to have eight
  // threads at once. With fewer, the latch would never reach zero.
  std::latch all_running(8);
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i)
    pool.post([&] {
      all_running.count_down();
      all_running.wait();
      ++done;
    });
  for (int i = 0; i < 400 && done < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done, 8);
  // The threads end on their own some time after the 50 ms linger, so the count is polled for
  // about two seconds instead of being read once.
  for (int i = 0; i < 400 && thread_count() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(thread_count(), before);
  // The pool still works after its threads have gone.
  std::promise<int> p;
  pool.post([&] { p.set_value(7); });
  // get() has no time limit: if the pool failed to start a thread again, the test would hang here.
  EXPECT_EQ(p.get_future().get(), 7);
}

// A stray exception from blocking work is logged with its text; a pool with every
// thread busy says so once, and again only after a thread was free in between.
TEST(BlockingPool, LogsStrayExceptionsAndEachSaturation) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  support::log::Options options;
  // Colour codes would break the exact line matches at the end.
  options.color = false;
  options.fd = ::fileno(file);
  support::log::install(options);
  // Reads the log from its start. The stream and the descriptor given to the logger share one file
  // position, so this should run only while nothing logs; here it is called once, after the last
  // episode.
  auto logged = [&] {
    std::string text;
    std::rewind(file);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
    return text;
  };
  // Counts each place where the text occurs, moving on by one character after a hit.
  auto count = [](const std::string& text, std::string_view what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  mcp::BlockingPool pool(1);
  std::atomic<int> done = 0;
  pool.post([&] {
    // Counted before the throw, as nothing after it would run.
    ++done;
    throw std::runtime_error("kaput");
  });
  for (int i = 0; i < 2000 && done < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The counter rises before the exception leaves the work, so this pause leaves time for the log
  // line to be written and for the thread to become free before the first episode.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Fills the pool once and lets it empty again. One work blocks the only thread and the others
  // queue behind it, hence the extra 1 in target: the first episode starts with done at 1 and ends
  // at 1 + 3 + 1 = 5, the second ends at 5 + 2 + 1 = 8.
  auto episode = [&](int works) {
    std::promise<void> open;
    auto gate = open.get_future().share();
    int target = done + works + 1;
    // The future is copied into the work, while done is shared by reference with the test.
    pool.post([gate, &done] {
      gate.wait();
      ++done;
    });
    for (int i = 0; i < works; ++i) pool.post([&done] { ++done; });
    // Opened only after everything is posted, so all the queued works meet a busy pool.
    open.set_value();
    for (int i = 0; i < 2000 && done < target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(done, target);
    // The thread goes idle once the queue is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // Five works are queued over the two episodes, but two warnings are expected: one per episode,
  // however many works wait in it.
  episode(3);
  episode(2);

  std::string text = logged();
  // The searched text ends with the line break, so an extra field at the end of the log line would
  // fail the match.
  EXPECT_EQ(count(text, "ERROR kestrune::mcp: blocking work failed error=\"kaput\"\n"), 1) << text;
  EXPECT_EQ(count(text, "WARN kestrune::mcp: every blocking thread is busy; new tool calls wait for one to finish threads=1\n"), 2)
      << text;
  // The file stays open: the logger writes to it for the rest of the process.
}
