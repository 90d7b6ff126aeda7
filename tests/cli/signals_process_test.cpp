// The built kestrune started the way scripts and terminals start it: a stop signal that
// its starter left ignored (nohup, a background job) stays ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/common/live_process.hpp"

namespace {

using test_process::Live;

const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";

TEST(StartedWithASignalIgnored, ThatSignalChangesNothing) {
  struct Case {
    const char* name;
    int ignored;
  } cases[] = {{"nohup: SIGHUP", SIGHUP}, {"a script's background job: SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sig = c.ignored;
    Live child({"serve"},
               {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"NO_COLOR", "1"}, {"RIVOZUD_HOST", "http://127.0.0.1:9/"}},
               0, [sig] { return ::signal(sig, SIG_IGN) != SIG_ERR; });
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.write(kHandshake));
    std::string err = Live::read_until(child.err, "client initialized");
    ASSERT_NE(Live::read_until(child.out, "\n").find(R"("id":1,"result")"), std::string::npos);

    ::kill(child.pid, sig);
    ::kill(child.pid, sig);
    // Still serving: a request after the signals is answered.
    ASSERT_TRUE(child.write(kPing));
    EXPECT_EQ(Live::read_until(child.out, "\n"), R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");

    // Another stop signal still stops it gracefully.
    ::kill(child.pid, SIGTERM);
    auto o = child.finish(false);
    EXPECT_EQ(o.status, 0) << err + o.err;
    err += o.err;
    EXPECT_EQ(err.find("shutdown signal received"), err.rfind("shutdown signal received")) << err;
    EXPECT_NE(err.find("shutdown signal received"), std::string::npos) << err;
  }
}

}  // namespace
