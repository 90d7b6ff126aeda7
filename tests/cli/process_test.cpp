// The built kestrune as a process: exit statuses, which stream gets what, the error
// report and the start-up log lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_forge/fake_forge.hpp"
#include "tests/common/as_user.hpp"
#include "tests/common/live_process.hpp"
#include "tests/common/run_process.hpp"
#include "tests/common/sandbox.hpp"
#include "tests/common/proc.hpp"
#include "tests/common/stalled_download.hpp"

namespace {

// Runs the binary with exactly the given environment, feeding `input` on stdin.
test_process::Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const std::string& input = "") {
  return test_process::run(KESTRUNE_BINARY, args, env, input);
}

using test_process::Live;

std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"},
                                         {"HOME", "/nonexistent"},
                                         {"NO_COLOR", "1"},
                                         {"RIVOZUD_HOST", "http://127.0.0.1:9/"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

const std::string kRootHelpStart = "Model Context Protocol server exposing Rivozud operations\n\nUsage: kestrune <COMMAND>\n";

const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The JSON-RPC answers in a server's output, one a line, by id.
std::map<int, nlohmann::json> answers_by_id(const std::string& out) {
  std::map<int, nlohmann::json> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto m = nlohmann::json::parse(line);
    answers[m["id"].get<int>()] = m;
  }
  return answers;
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  auto bare = run({}, base_env());
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with(kRootHelpStart)) << bare.err;

  auto help = run({"--help"}, base_env());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, bare.err);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run({"help"}, base_env()).out, help.out);

  auto version = run({"--version"}, base_env());
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex(R"(kestrune 0\.2\.3 \([0-9a-f]{12}, built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << version.out;
  EXPECT_EQ(run({"-V"}, base_env()).out, version.out);

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"--nope"}, "error: unexpected argument '--nope' found\n\nUsage: kestrune <COMMAND>\n"},
           {{"serve", "--version"}, "error: unexpected argument '--version' found\n\nUsage: kestrune serve [OPTIONS]\n"},
           {{"serve", "--allow-edit", "--allow-edit"}, "error: the argument '--allow-edit' cannot be used multiple times\n"},
           {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n"},
           {{"version", "check", "--force"}, "error: unexpected argument '--force' found\n"},
           {{"version", "update", "--url"}, "error: a value is required for '--url <URL>' but none was supplied\n"},
       }) {
    auto r = run(b.args, base_env());
    EXPECT_EQ(r.status, 2) << b.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(b.message)) << r.err;
  }
}

TEST(Serve, InputClosedBeforeInitializeIsAnErrorReport) {
  auto r = run({"serve"}, base_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto policy = r.err.find(" INFO kestrune: write policy edit=false delete=false\n");
  auto starting = r.err.find(" INFO kestrune: starting kestrune on stdio host=http://127.0.0.1:9/\n");
  auto report = r.err.find("Error: connection closed: initialize request\n\nLocation:\n    src/");
  EXPECT_NE(policy, std::string::npos) << r.err;
  EXPECT_NE(starting, std::string::npos) << r.err;
  EXPECT_NE(report, std::string::npos) << r.err;
  EXPECT_TRUE(policy < starting && starting < report) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "NO_COLOR=1 must suppress escape codes";
}

TEST(Serve, CleanSessionExitsZeroWithProtocolOnlyOnStdout) {
  std::string input = kHandshake + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})";  // no final newline
  auto r = run({"serve"}, base_env(), input);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(count_lines(r.out), 3) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",)")) << r.out;
  EXPECT_NE(r.out.find("\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":["), std::string::npos);
  EXPECT_NE(r.out.find(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"tool not found"}})"),
            std::string::npos);
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

TEST(Serve, HandshakeFailureNamesTheMessage) {
  auto r = run({"serve"}, base_env(), R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"(Error: expect initialized request, but received: {"jsonrpc":"2.0","id":1})"), std::string::npos)
      << r.err;
}

// Newer clients probe before initialize; a message nested past the limit is refused
// like any unreadable one. Neither ends the process.
TEST(Serve, ProbesAndDeepMessagesBeforeTheHandshake) {
  std::string deep = R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":)";
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100001, '}') + "\n";
  auto r = run({"serve"}, base_env(),
               R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{}})" "\n" + deep + kHandshake +
                   R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"jsonrpc":"2.0","id":"d","error":{"code":-32601,"message":"server/discover"}})" "\n"
                                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is nested more than 256 levels deep"}})" "\n"
                                R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",)"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n")) << r.out;
}

// After the input ends, a call waiting on a forge that never answers holds the
// process only for the grace period; then it exits 0.
TEST(Serve, InputClosedWithAHangingCallExitsAfterTheGrace) {
  fake_forge::FakeForge forge;
  fake_forge::Answer hang = fake_forge::json(200, {{"id", 1}, {"login", "a"}});
  hang.delay = std::chrono::minutes(5);
  forge.script("GET", "/api/v1/user", {hang});
  Live child({"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}));
  ASSERT_GT(child.pid, 0);
  child.write(kHandshake + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})" "\n");
  Live::read_until(child.out, "\n");
  for (int i = 0; i < 500 && forge.requests().empty(); ++i) usleep(10000);
  ASSERT_EQ(forge.requests().size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  close(child.in);
  int wstatus = 0;
  while (waitpid(child.pid, &wstatus, WNOHANG) == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    usleep(50000);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(WIFEXITED(wstatus)) << "still running after 20 s";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(15));
  child.pid = -1;
  close(child.out), close(child.err);
}

// Calls cancelled by the client while the forge never answers: their forge connections
// close at once, they answer nothing, and their threads take the next calls.
TEST(Serve, CancelledCallsCloseTheirForgeConnections) {
  fake_forge::FakeForge forge;
  fake_forge::Answer never = fake_forge::json(200, {{"id", 1}, {"login", "alice"}});
  never.delay = std::chrono::minutes(10);
  forge.script("GET", "/api/v1/user", {never});
  Live child({"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}));
  ASSERT_GT(child.pid, 0);
  auto calls = [](int first, int count) {
    std::string lines;
    for (int id = first; id < first + count; ++id)
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"whoami"}})" "\n";
    return lines;
  };
  constexpr std::size_t kCalls = 40;
  child.write(kHandshake + calls(2, kCalls));
  std::string out = Live::read_until(child.out, "\n");
  for (int i = 0; i < 1000 && (forge.requests().size() < kCalls || test_proc::established_to(forge.port()) < kCalls); ++i)
    usleep(10000);
  ASSERT_EQ(forge.requests().size(), kCalls);
  ASSERT_EQ(test_proc::established_to(forge.port()), kCalls);
  const std::size_t threads = test_proc::thread_count(child.pid);

  std::string cancels;
  for (std::size_t id = 2; id < 2 + kCalls; ++id)
    cancels += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
               R"(,"reason":"timed out"}})" "\n";
  child.write(cancels);
  auto t0 = std::chrono::steady_clock::now();
  while (test_proc::established_to(forge.port()) > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
    usleep(5000);
  EXPECT_EQ(test_proc::established_to(forge.port()), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // The freed threads take the next calls: none is added.
  forge.script("GET", "/api/v1/user", {fake_forge::json(200, {{"id", 1}, {"login", "alice"}})});
  child.write(calls(100, kCalls));
  pollfd p{child.out, POLLIN, 0};
  while (count_lines(out) < 1 + static_cast<int>(kCalls) && poll(&p, 1, 10000) > 0) {
    char buf[65536];
    ssize_t n = read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_LE(test_proc::thread_count(child.pid), threads);
  auto o = child.finish();
  out += o.out;
  EXPECT_EQ(o.status, 0) << o.err;
  // The initialize answer and the later calls' answers; nothing for the cancelled ones.
  EXPECT_EQ(count_lines(out), 1 + static_cast<int>(kCalls)) << out;
  EXPECT_EQ(out.find(R"("id":2,)"), std::string::npos) << out;
}

TEST(Serve, BadForgeUrlEndsBeforeThePolicyLine) {
  for (const char* host : {"", "not a url"}) {
    auto r = run({"serve"}, base_env({{"RIVOZUD_HOST", host}}), kHandshake);
    EXPECT_EQ(r.status, 1) << host;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: relative URL without a base\n\nLocation:\n    src/")) << r.err;
  }
}

TEST(Serve, WritePolicyFromFlagsAndEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {{"serve"}, {{"MCP_ALLOW_GLOBAL_WRITE", "TRUE"}}, "edit=true delete=true"},
           {{"serve", "--allow-edit"}, {{"MCP_ALLOW_EDIT", "0"}}, "edit=true delete=false"},
           {{"serve", "--allow-global-write"}, {}, "edit=true delete=true"},
           {{"serve"}, {{"MCP_ALLOW_DELETE", "yes"}, {"MCP_ALLOW_EDIT", "1"}}, "edit=true delete=false"},
       }) {
    auto r = run(c.args, base_env(c.env), kHandshake);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("write policy " + c.line + "\n"), std::string::npos) << r.err;
  }
}

TEST(Serve, LogFilterAndColours) {
  auto quiet = run({"serve"}, base_env({{"KESTRUNE_LOG", "warn"}}), kHandshake);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  auto invalid = run({"serve"}, base_env({{"KESTRUNE_LOG", "kestrune=loud"}}), kHandshake);
  EXPECT_NE(invalid.err.find(" INFO kestrune: write policy"), std::string::npos) << invalid.err;

  auto env = base_env({{"NO_COLOR", ""}});
  auto coloured = run({"serve"}, env, kHandshake);
  EXPECT_NE(coloured.err.find("\x1b["), std::string::npos) << coloured.err;
}

// Over stdio the first SIGTERM ends the session as closing its input does: status 0,
// no report, before the handshake too; a second one, while a call holds the process in
// its grace, ends it at once with the signal's status. The input stays open.
TEST(Serve, TerminatedBySignalWithoutAReport) {
  struct Case {
    const char* name;
    bool handshake;
    bool hanging_call;
    int signals;
    int status;
    int sig = SIGTERM;
  } cases[] = {{"one SIGTERM", true, false, 1, 0},
               {"one SIGHUP", true, false, 1, 0, SIGHUP},
               {"one SIGTERM before the handshake", false, false, 1, 0},
               {"two SIGTERMs, a call waiting for the forge", true, true, 2, 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_forge::FakeForge forge;
    fake_forge::Answer hang = fake_forge::json(200, {{"id", 1}, {"login", "a"}});
    hang.delay = std::chrono::minutes(5);
    forge.script("GET", "/api/v1/user", {hang});
    Live child({"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}));
    ASSERT_GT(child.pid, 0);
    std::string err;
    if (c.handshake) {
      child.write(kHandshake);
      std::string out = Live::read_until(child.out, "\n");
      ASSERT_TRUE(out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << out;
      err = Live::read_until(child.err, "client initialized");
    } else {
      err = Live::read_until(child.err, "starting kestrune on stdio");
    }
    if (c.hanging_call) {
      child.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})" "\n");
      for (int i = 0; i < 500 && forge.requests().empty(); ++i) usleep(10000);
      ASSERT_EQ(forge.requests().size(), 1u);
    }
    for (int i = 0; i < c.signals; ++i) {
      // Two signals sent at once could reach the process as one.
      if (i > 0) err += Live::read_until(child.err, "shutdown signal received");
      kill(child.pid, c.sig);
    }
    auto o = child.finish(false);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    err += o.err;
    EXPECT_NE(err.find(" INFO kestrune::mcp: shutdown signal received, stopping stdio server\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
    EXPECT_EQ(err.find("WARN"), std::string::npos) << err;
  }
}


// A download still being written when the process ends leaves nothing in its target's
// directory, and an old file at `dest_path` as it was: the process killed (SIGKILL: the
// unfinished file never had a name), ended by a second SIGTERM (at once; on a file
// system without unnamed files the named new file is removed on the way out), or by its
// input closing (after the grace).
TEST(Serve, ADownloadCutOffByTheEndLeavesNoFileBehind) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    bool dest_path;
    std::vector<int> signals;  // none: the input closes
    bool unnamed_files;
    int status;
  } cases[] = {{"SIGKILL, dest_path", true, {SIGKILL}, true, 128 + SIGKILL},
               {"SIGKILL, temporary directory", false, {SIGKILL}, true, 128 + SIGKILL},
               {"SIGTERM twice, dest_path, no unnamed files", true, {SIGTERM, SIGTERM}, false, 128 + SIGTERM},
               {"input closed, temporary directory, no unnamed files", false, {}, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if !defined(__x86_64__)
    if (!c.unnamed_files) {
      std::cerr << "skipped on this architecture: " << c.name << "\n";
      continue;
    }
#endif
    std::string pattern = (fs::temp_directory_path() / "kestrune-cut-XXXXXX").string();
    fs::path dir = ::mkdtemp(pattern.data());
    fs::path target = dir / "big.bin";
    if (c.dest_path) std::ofstream(target) << "old";
    auto names = [&] {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      return left;
    };
    const std::vector<std::string> before = names();

    test_process::StalledDownload body;
    fake_forge::FakeForge forge;
    nlohmann::json listed = {{{"id", 42}, {"name", "big.bin"}, {"browser_download_url", body.url()}}};
    forge.script("GET", "/api/v1/repos/o/r/issues/7/assets", {fake_forge::json(200, listed)});
    nlohmann::json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 42}};
    if (c.dest_path) args["dest_path"] = target.string();
    nlohmann::json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                           {"params", {{"name", "download_issue_attachment"}, {"arguments", args}}}};

    Live child({"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}, {"TMPDIR", dir}}), 0,
               c.unnamed_files ? std::function<bool()>() : test_sandbox::without_unnamed_files);
    ASSERT_GT(child.pid, 0);
    child.write(kHandshake + call.dump() + "\n");
    auto writing = [&] { return test_proc::bytes_open_under(child.pid, dir); };
    for (int i = 0; i < 1000 && writing() < test_process::StalledDownload::kSent; ++i) usleep(10000);
    ASSERT_EQ(writing(), test_process::StalledDownload::kSent);
    // The download's file has a name only where the file system has no unnamed files.
    EXPECT_EQ(names().size(), before.size() + (c.unnamed_files ? 0 : 1));

    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      // Two signals sent at once could reach the process as one.
      if (i > 0) Live::read_until(child.err, "shutdown signal received");
      kill(child.pid, c.signals[i]);
    }
    auto o = child.finish();
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(names(), before);
    if (c.dest_path) {
      std::ostringstream old;
      old << std::ifstream(target).rdbuf();
      EXPECT_EQ(old.str(), "old");
    }
    fs::remove_all(dir);
  }
}

// Where the server may write the target but not its directory, the target is written
// in place; where it may write neither, the call is refused before any request. Run as
// an unprivileged user (nobody), since root may write anything.
TEST(Serve, ATargetInADirectoryThatMayNotBeWrittenIsWrittenInPlace) {
  namespace fs = std::filesystem;
  using test_user::kNobody;
  const bool root = geteuid() == 0;
  std::function<bool()> unprivileged;
  if (root) unprivileged = [] { return test_user::become(); };
  std::string pattern = (fs::temp_directory_path() / "kestrune-inplace-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::ofstream(dir / "open.bin") << "an old and longer content";
  std::ofstream(dir / "closed.bin") << "kept";
  if (root) {
    ASSERT_EQ(chown((dir / "open.bin").c_str(), kNobody, kNobody), 0);
  } else {
    // Without root, the directory is made read-only for the user running the test.
    ASSERT_EQ(chmod((dir / "closed.bin").c_str(), 0444), 0);
  }
  ASSERT_EQ(chmod((dir / "open.bin").c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(stat((dir / "open.bin").c_str(), &before), 0);
  if (!root) {
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  }

  fake_forge::FakeForge forge;
  nlohmann::json listed = {{{"id", 42}, {"name", "x.bin"}, {"browser_download_url", forge.base_url() + "files/x"}}};
  forge.script("GET", "/api/v1/repos/o/r/issues/7/assets", {fake_forge::json(200, listed)});
  forge.script("GET", "/files/x", {fake_forge::raw(200, "new")});
  auto call = [](int id, const fs::path& dest) {
    nlohmann::json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 42}, {"dest_path", dest.string()}};
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                          {"params", {{"name", "download_issue_attachment"}, {"arguments", args}}}}
               .dump() +
           "\n";
  };
  // The build folder may be closed to that user: it runs a copy in a folder it may enter.
  std::string bin_pattern = (fs::temp_directory_path() / "kestrune-bin-XXXXXX").string();
  fs::path bin_dir = ::mkdtemp(bin_pattern.data());
  ASSERT_EQ(chmod(bin_dir.c_str(), 0755), 0);
  fs::copy_file(KESTRUNE_BINARY, bin_dir / "kestrune");
  ASSERT_EQ(chmod((bin_dir / "kestrune").c_str(), 0755), 0);
  struct RemoveBin {
    fs::path dir;
    ~RemoveBin() { std::error_code ec; fs::remove_all(dir, ec); }
  } remove_bin{bin_dir};
  Live child({"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}), 0, unprivileged,
             (bin_dir / "kestrune").string());
  ASSERT_GT(child.pid, 0);
  // One call at a time, so that the requests of each are known.
  child.write(kHandshake + call(2, dir / "open.bin"));
  std::string out = Live::read_until(child.out, R"("id":2)");
  std::size_t after_first = forge.requests().size();
  child.write(call(3, dir / "closed.bin") + call(4, dir / "new.bin"));
  out += Live::read_until(child.out, R"("id":4)");
  auto o = child.finish();
  if (o.status == 126) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";
  }
  out += o.out;

  auto answers = answers_by_id(out);
  ASSERT_EQ(answers.size(), 4u) << out << o.err;
  auto text = [&](int id) { return answers[id]["result"]["content"][0]["text"].get<std::string>(); };
  EXPECT_EQ(nlohmann::json::parse(text(2)),
            (nlohmann::json{{"bytes", 3}, {"filename", "open.bin"}, {"path", (dir / "open.bin").string()}}));
  std::ostringstream written;
  written << std::ifstream(dir / "open.bin").rdbuf();
  EXPECT_EQ(written.str(), "new");
  struct stat after {};
  ASSERT_EQ(stat((dir / "open.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, written in place
  for (int id : {3, 4}) {
    EXPECT_EQ(answers[id]["error"]["message"], "Permission denied (os error 13)") << answers[id];
  }
  EXPECT_EQ(forge.requests().size(), after_first);  // the refused calls sent nothing
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"closed.bin", "open.bin"}));
  chmod(dir.c_str(), 0755);
  fs::remove_all(dir);
}

// Under a file-size limit (ulimit -f), a download larger than the limit fails alone
// with the system's text, leaving the target as it was and nothing beside it, and the
// server goes on to answer the next call.
TEST(Serve, AFileSizeLimitFailsTheDownloadNotTheProcess) {
  namespace fs = std::filesystem;
  constexpr rlim_t kLimit = 64 * 1024;
  std::string pattern = (fs::temp_directory_path() / "kestrune-fsize-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  std::ofstream(dir / "big.bin") << "old";

  fake_forge::FakeForge forge;
  nlohmann::json listed = {{{"id", 42}, {"name", "big.bin"}, {"browser_download_url", forge.base_url() + "files/big"}},
                           {{"id", 43}, {"name", "small.bin"}, {"browser_download_url", forge.base_url() + "files/small"}}};
  forge.script("GET", "/api/v1/repos/o/r/issues/7/assets", {fake_forge::json(200, listed), fake_forge::json(200, listed)});
  forge.script("GET", "/files/big", {fake_forge::raw(200, std::string(4 * kLimit, 'x'))});
  forge.script("GET", "/files/small", {fake_forge::raw(200, "new")});
  auto call = [](int id, int asset, const fs::path& dest) {
    nlohmann::json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", asset}, {"dest_path", dest.string()}};
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                          {"params", {{"name", "download_issue_attachment"}, {"arguments", args}}}}
               .dump() +
           "\n";
  };
  auto limited = [] {
    rlimit limit{kLimit, kLimit};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  Live child({"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}), 0, limited);
  ASSERT_GT(child.pid, 0);
  // One call at a time: the second must find the process still serving.
  child.write(kHandshake + call(2, 42, dir / "big.bin"));
  std::string out = Live::read_until(child.out, R"("id":2)");
  child.write(call(3, 43, dir / "small.bin"));
  out += Live::read_until(child.out, R"("id":3)");
  auto o = child.finish();
  out += o.out;
  EXPECT_EQ(o.status, 0) << o.err;

  auto answers = answers_by_id(out);
  ASSERT_EQ(answers.size(), 3u) << out << o.err;
  EXPECT_EQ(answers[2]["error"], (nlohmann::json{{"code", -32603}, {"message", "File too large (os error 27)"}}));
  EXPECT_EQ(nlohmann::json::parse(answers[3]["result"]["content"][0]["text"].get<std::string>()),
            (nlohmann::json{{"bytes", 3}, {"filename", "small.bin"}, {"path", (dir / "small.bin").string()}}));
  std::ostringstream old;
  old << std::ifstream(dir / "big.bin").rdbuf();
  EXPECT_EQ(old.str(), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "small.bin"}));
  fs::remove_all(dir);
}

// kestrune serving stdio as the unprivileged user nobody, for what root's rights would
// hide (root may write any file), against a forge whose issue `index` lists attachment
// 42 at /files/<index>. It runs a copy of the binary from a folder that user may enter,
// since the build folder may be closed to it. Becoming nobody needs root.
class ServedAsNobody {
 public:
  static constexpr uid_t kNobody = test_user::kNobody;

  explicit ServedAsNobody(fake_forge::FakeForge& forge) : forge_(forge) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "kestrune-bin-XXXXXX").string();
    bin_dir_ = ::mkdtemp(pattern.data());
    chmod(bin_dir_.c_str(), 0755);
    fs::copy_file(KESTRUNE_BINARY, bin_dir_ / "kestrune");
    chmod((bin_dir_ / "kestrune").c_str(), 0755);
    child_.emplace(std::vector<std::string>{"serve"},
                   base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}), 0,
                   [] { return test_user::become(); },
                   (bin_dir_ / "kestrune").string());
    child_->write(kHandshake);
    started_ = read_line().find(R"("id":1)") != std::string::npos;
  }
  ~ServedAsNobody() {
    child_->finish();
    std::error_code ec;
    std::filesystem::remove_all(bin_dir_, ec);
  }
  ServedAsNobody(const ServedAsNobody&) = delete;
  ServedAsNobody& operator=(const ServedAsNobody&) = delete;

  bool started() const { return started_; }

  // Scripts issue `index`'s attachment to answer `body`; one `held_back` answers after
  // a second, time for a test to change the target while the download runs.
  void script(int index, const std::string& body, bool held_back) {
    nlohmann::json listed = {{{"id", 42}, {"name", "x.bin"}, {"browser_download_url", forge_.base_url() + file(index).substr(1)}}};
    forge_.script("GET", "/api/v1/repos/o/r/issues/" + std::to_string(index) + "/assets", {fake_forge::json(200, listed)});
    auto answer = fake_forge::raw(200, body);
    if (held_back) answer.delay = std::chrono::milliseconds(1000);
    forge_.script("GET", file(index), {answer});
  }

  // Downloads issue `index`'s attachment to `dest` and gives the answer's message; a
  // `while_sent` runs once the forge has the download request, before it answers.
  nlohmann::json download(int index, const std::filesystem::path& dest, const std::function<void()>& while_sent = {}) {
    nlohmann::json args = {{"owner", "o"}, {"repo", "r"}, {"index", index}, {"asset_id", 42}, {"dest_path", dest.string()}};
    child_->write(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 10 + index}, {"method", "tools/call"},
                                 {"params", {{"name", "download_issue_attachment"}, {"arguments", args}}}}
                      .dump() +
                  "\n");
    if (while_sent) {
      auto sent = [&] {
        auto all = forge_.requests();
        return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.target == file(index); });
      };
      for (int i = 0; i < 500 && !sent(); ++i) usleep(10000);
      EXPECT_TRUE(sent());
      while_sent();
    }
    std::string line = read_line();
    return line.empty() ? nlohmann::json() : nlohmann::json::parse(line, nullptr, false);
  }

 private:
  static std::string file(int index) { return "/files/" + std::to_string(index); }

  // The next line of the server's output (empty when it ended).
  std::string read_line() {
    while (pending_.find('\n') == std::string::npos) {
      std::string more = Live::read_until(child_->out, "\n");
      if (more.empty()) return "";
      pending_ += more;
    }
    auto end = pending_.find('\n');
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

  fake_forge::FakeForge& forge_;
  std::filesystem::path bin_dir_;
  std::optional<Live> child_;
  std::string pending_;
  bool started_ = false;
};

// A fresh folder of the given owner and mode, removed afterwards.
struct OwnedDir {
  std::filesystem::path path;
  OwnedDir(uid_t owner, mode_t mode) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-owned-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
  }
  ~OwnedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string contents(const std::filesystem::path& p) {
  std::ostringstream out;
  out << std::ifstream(p).rdbuf();
  return out.str();
}

void make_file(const std::filesystem::path& p, std::string_view text, uid_t owner, mode_t mode) {
  std::ofstream(p) << text;
  EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
  EXPECT_EQ(chmod(p.c_str(), mode), 0);
}

// The error message of a tool call's answer, else the whole answer.
std::string error_message(const nlohmann::json& answer) {
  if (answer.contains("error") && answer["error"].contains("message")) return answer["error"]["message"].get<std::string>();
  return answer.dump();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Downloads over a file of the test's user, of mode 0640, and into a new file, in the
// sandbox `before_exec` makes, under a umask of 077: the file is replaced whole, keeps
// its mode, the new file is owner-only, and nothing is left beside them. False when
// that sandbox cannot be made here.
// Scripts issue 7's attachment 42, named `name`, to download as `body`.
void script_asset(fake_forge::FakeForge& forge, const std::string& name, const std::string& body) {
  nlohmann::json listed = {{{"id", 42}, {"name", name}, {"browser_download_url", forge.base_url() + "files/" + name}}};
  forge.script("GET", "/api/v1/repos/o/r/issues/7/assets", {fake_forge::json(200, listed)});
  forge.script("GET", "/files/" + name, {fake_forge::raw(200, body)});
}

// The request line of call `id` that downloads that attachment to `dest`.
std::string download_asset(int id, const std::filesystem::path& dest) {
  nlohmann::json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}, {"asset_id", 42}, {"dest_path", dest.string()}};
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", "download_issue_attachment"}, {"arguments", args}}}}
             .dump() +
         "\n";
}

bool replaces_a_file_by_download(const std::function<bool()>& before_exec) {
  OwnedDir dir(geteuid(), 0755);
  const auto target = dir.path / "t.bin";
  make_file(target, "old", geteuid(), 0640);

  fake_forge::FakeForge forge;
  script_asset(forge, "t.bin", "new");
  const auto fresh = dir.path / "fresh.bin";
  auto o = test_process::run(KESTRUNE_BINARY, {"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}),
                             kHandshake + download_asset(2, target) + download_asset(3, fresh), [&] {
                               ::umask(077);
                               return before_exec();
                             });
  if (o.status == 126) return false;
  EXPECT_EQ(o.status, 0) << o.err;
  auto answers = answers_by_id(o.out);
  EXPECT_EQ(answers.size(), 3u) << o.out << o.err;
  EXPECT_TRUE(answers[2].contains("result")) << answers[2].dump();
  if (answers[2].contains("result")) {
    EXPECT_EQ(nlohmann::json::parse(answers[2]["result"]["content"][0]["text"].get<std::string>()),
              (nlohmann::json{{"bytes", 3}, {"filename", "t.bin"}, {"path", target.string()}}));
  }
  EXPECT_TRUE(answers[3].contains("result")) << answers[3].dump();
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(contents(fresh), "new");
  struct stat st {};
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"fresh.bin", "t.bin"}));
  return true;
}

// In a sandbox without /proc, on a kernel that refuses to name an unnamed file any
// other way, a download over a file still replaces it: the new file takes the hidden
// name from the start, and leaves nothing behind. A new file there follows the umask
// the server was started with, which only /proc would show later.
TEST(Serve, ADownloadReplacesAFileWithoutProc) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a mount namespace of the test's own";
  if (std::getenv("KESTRUNE_SANITIZED")) GTEST_SKIP() << "a sanitized build needs /proc to start";
  if (!replaces_a_file_by_download(test_sandbox::without_proc)) GTEST_SKIP() << "cannot hide /proc here";
}

// With /proc there but hard links refused (a sandbox's system-call filter), the
// finished download cannot name its unnamed file: its bytes are copied under a hidden
// name, which replaces the file all the same.
TEST(Serve, ADownloadReplacesAFileWhereLinksAreRefused) {
  if (!replaces_a_file_by_download(test_sandbox::without_links)) GTEST_SKIP() << "cannot refuse links here";
}

// A file bind-mounted on its own into the server's namespace (a container's one-file
// volume) cannot be renamed over: the download writes it in place, and the file outside
// holds the asset, where a rename would have fetched it all and then failed (EBUSY).
TEST(Serve, ADownloadIntoAFileMountedOnItsOwnWritesItInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  OwnedDir outside(geteuid(), 0755), inside(geteuid(), 0755);
  const auto volume = outside.path / "asset.bin", target = inside.path / "asset.bin";
  make_file(volume, "old", geteuid(), 0640);
  make_file(target, "", geteuid(), 0600);
  fake_forge::FakeForge forge;
  script_asset(forge, "asset.bin", "the asset");
  auto o = test_process::run(KESTRUNE_BINARY, {"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}),
                             kHandshake + download_asset(2, target), [&] { return test_sandbox::bind_file(volume.c_str(), target.c_str()); });
  if (o.status == 126) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_EQ(o.status, 0) << o.err;
  auto answers = answers_by_id(o.out);
  EXPECT_TRUE(answers[2].contains("result")) << answers[2].dump();
  EXPECT_EQ(contents(volume), "the asset");
  struct stat st {};
  EXPECT_EQ(stat(volume.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(inside.path), (std::vector<std::string>{"asset.bin"}));
}

// An existing file the server may not write is never replaced, whatever its directory
// allows (the rename would replace it): refused before any request, and again at the
// end when it became unwritable while the download ran.
TEST(Serve, ADownloadNeverReplacesAFileTheServerMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  constexpr uid_t nobody = ServedAsNobody::kNobody;
  struct Case {
    std::string name;
    uid_t dir_owner;
    mode_t dir_mode;
    uid_t file_owner;
    mode_t file_mode;
    std::function<void(const std::filesystem::path&)> while_sent;  // none: refused before any request
  } cases[] = {
      {"its own read-only file in its own folder", nobody, 0755, nobody, 0444, {}},
      {"root's file in a folder all may write", 0, 0777, 0, 0644, {}},
      {"its own file, made read-only while the download runs", nobody, 0755, nobody, 0644,
       [](const std::filesystem::path& f) { EXPECT_EQ(chmod(f.c_str(), 0444), 0); }},
  };
  fake_forge::FakeForge forge;
  ServedAsNobody server(forge);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) server.script(i, "new", bool(cases[i].while_sent));
  if (!server.started()) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";

  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    OwnedDir dir(c.dir_owner, c.dir_mode);
    auto target = dir.path / "t.bin";
    make_file(target, "kept", c.file_owner, c.file_mode);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    std::size_t sent_before = forge.requests().size();

    auto answer = server.download(i, target, c.while_sent ? std::function<void()>([&] { c.while_sent(target); })
                                                          : std::function<void()>());
    EXPECT_EQ(error_message(answer), "Permission denied (os error 13)");
    EXPECT_EQ(forge.requests().size() - sent_before, c.while_sent ? 2u : 0u);
    EXPECT_EQ(contents(target), "kept");
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, c.file_owner);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"t.bin"});
  }
}

// Another user's file that the server may write is written in place, in an open folder
// and in a sticky one (as /tmp is): it keeps its owner, mode and inode, and its other
// names see the new content. A rename over it would have changed its owner, or been
// refused by the sticky folder once the whole body was fetched.
TEST(Serve, AnotherUsersFileIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  struct Case {
    std::string name;
    mode_t dir_mode;
  } cases[] = {{"root's file in a folder all may write", 0777}, {"root's file in a sticky folder", 01777}};
  fake_forge::FakeForge forge;
  ServedAsNobody server(forge);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) server.script(i, "new content", false);
  if (!server.started()) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";

  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    OwnedDir dir(0, c.dir_mode);
    auto target = dir.path / "t.bin", other_name = dir.path / "other.bin";
    make_file(target, "old", 0, 0666);
    ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);

    auto answer = server.download(i, target);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>())["bytes"], 11);
    EXPECT_EQ(contents(target), "new content");
    EXPECT_EQ(contents(other_name), "new content");
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"other.bin", "t.bin"}));
  }
}

// Two downloads into the same file written in place, sent to one server or to two: the
// second finds the file held and is refused before it sends anything, naming the file;
// the file ends as the first download whole, never a mix of the two.
TEST(Serve, OneDownloadAtATimeWritesAFileInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  fake_forge::FakeForge forge;
  ServedAsNobody first(forge), second(forge);
  if (!first.started() || !second.started()) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";
  struct Case {
    std::string name;
    ServedAsNobody* other;
  } cases[] = {{"the same server", &first}, {"another server", &second}};
  const std::string held(100000, 'A'), quick(200000, 'B');
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const int a = 2 * i, b = 2 * i + 1;
    first.script(a, held, true);
    first.script(b, quick, false);
    OwnedDir dir(0, 0777);
    auto target = dir.path / "t.bin";
    make_file(target, "old", 0, 0666);

    nlohmann::json refused;
    auto answer = first.download(a, target, [&] { refused = c.other->download(b, target); });
    EXPECT_EQ(refused["id"], 10 + b);
    EXPECT_EQ(error_message(refused), "cannot write the download to " + target.string() + ": it is locked: another download or program is writing it");
    auto requests = forge.requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [&](const auto& r) {
      return r.target == "/files/" + std::to_string(b) || r.target.starts_with("/api/v1/repos/o/r/issues/" + std::to_string(b) + "/");
    }));
    EXPECT_EQ(answer["id"], 10 + a);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    std::string left = contents(target);
    EXPECT_TRUE(left == held) << left.size() << " bytes: " << left.substr(0, 16) << "..." << left.substr(left.size() - std::min<std::size_t>(left.size(), 16));
  }
}

// A file written in place that its owner removes, or replaces with another, while the
// download runs: the bytes went into a file no longer at the path, so the call fails,
// naming the file, and what is at the path is left alone.
TEST(Serve, AFileRemovedWhileWrittenInPlaceFailsTheCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  struct Case {
    std::string name;
    bool replaced;
  } cases[] = {{"removed", false}, {"replaced", true}};
  fake_forge::FakeForge forge;
  ServedAsNobody server(forge);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) server.script(i, "new", true);
  if (!server.started()) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";

  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    OwnedDir dir(0, 0777);
    auto target = dir.path / "t.bin";
    make_file(target, "old", 0, 0666);
    auto answer = server.download(i, target, [&] {
      std::filesystem::remove(target);
      if (c.replaced) make_file(target, "theirs", 0, 0644);
    });
    EXPECT_EQ(error_message(answer),
              "cannot write the download to " + target.string() + ": it was removed or replaced while it was written");
    if (c.replaced) EXPECT_EQ(contents(target), "theirs");
    else EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// A server run as root (as in a container, writing into a user's mounted folder) gives
// the new file the user's owner, group and mode and renames it over theirs: a body the
// forge cuts off leaves their file as it was, a whole one replaces it (its other names
// keep the old content; setuid is dropped as ever).
TEST(Serve, ARootServerKeepsAUsersFileWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  constexpr uid_t nobody = ServedAsNobody::kNobody;
  OwnedDir dir(nobody, 0755);
  const auto target = dir.path / "t.bin", other_name = dir.path / "other.bin";
  make_file(target, "old", nobody, 04640);
  ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);

  fake_forge::FakeForge forge;
  std::optional<test_process::StalledDownload> cut(std::in_place);
  auto list = [&](int index, const std::string& url) {
    nlohmann::json listed = {{{"id", 42}, {"name", "t.bin"}, {"browser_download_url", url}}};
    forge.script("GET", "/api/v1/repos/o/r/issues/" + std::to_string(index) + "/assets", {fake_forge::json(200, listed)});
  };
  list(1, cut->url());
  list(2, forge.base_url() + "files/whole");
  forge.script("GET", "/files/whole", {fake_forge::raw(200, "new content")});
  Live child({"serve"}, base_env({{"RIVOZUD_HOST", forge.base_url()}, {"RIVOZUD_TOKEN", "t"}}));
  ASSERT_GT(child.pid, 0);
  std::string pending;
  auto read_line = [&] {
    while (pending.find('\n') == std::string::npos) {
      std::string more = Live::read_until(child.out, "\n");
      if (more.empty()) break;
      pending += more;
    }
    auto end = pending.find('\n');
    auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
    pending.erase(0, end == std::string::npos ? end : end + 1);
    return line;
  };
  auto answer = [&](int index) {
    nlohmann::json args = {{"owner", "o"}, {"repo", "r"}, {"index", index}, {"asset_id", 42}, {"dest_path", target.string()}};
    child.write(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 10 + index}, {"method", "tools/call"},
                               {"params", {{"name", "download_issue_attachment"}, {"arguments", args}}}}
                    .dump() +
                "\n");
    if (index == 1) {
      // The forge stops half way through the body.
      auto writing = [&] { return test_proc::bytes_open_under(child.pid, dir.path); };
      for (int i = 0; i < 1000 && writing() < test_process::StalledDownload::kSent; ++i) usleep(10000);
      EXPECT_EQ(writing(), test_process::StalledDownload::kSent);
      cut.reset();
    }
    return read_line();
  };
  child.write(kHandshake);
  EXPECT_EQ(read_line()["id"], 1);

  auto cut_off = answer(1);
  EXPECT_TRUE(cut_off.contains("error")) << cut_off.dump();
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  std::string kept = contents(target);
  EXPECT_TRUE(kept == "old") << kept.size() << " bytes: " << kept.substr(0, 16);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 04640u);

  auto whole = answer(2);
  ASSERT_TRUE(whole.contains("result")) << whole.dump();
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(contents(target), "new content");
  EXPECT_EQ(contents(other_name), "old");
  EXPECT_EQ(after.st_uid, nobody);
  EXPECT_EQ(after.st_gid, nobody);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"other.bin", "t.bin"}));
  child.finish();
}

// As a server that is not root, someone else's symbolic link in a sticky folder (as in
// /tmp) cannot be renamed over: the call is refused before any request, not once the
// whole body is in, and the file the link names is left alone. Its own link there, or
// any link in a sticky folder of its own, is replaced as ever.
TEST(Serve, SomeoneElsesLinkInAStickyFolderIsRefusedBeforeAnyRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  constexpr uid_t nobody = ServedAsNobody::kNobody;
  struct Case {
    std::string name;
    uid_t dir_owner, link_owner;
    bool refused;
  } cases[] = {
      {"root's link in root's sticky folder", 0, 0, true},
      {"its own link in root's sticky folder", 0, nobody, false},
      {"root's link in its own sticky folder", nobody, 0, false},
  };
  fake_forge::FakeForge forge;
  ServedAsNobody server(forge);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) server.script(i, "new", false);
  if (!server.started()) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";

  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    OwnedDir dir(c.dir_owner, 01777);
    auto victim = dir.path / "victim.bin", target = dir.path / "t.bin";
    make_file(victim, "victim", 0, 0666);
    std::filesystem::create_symlink(victim, target);
    ASSERT_EQ(lchown(target.c_str(), c.link_owner, c.link_owner), 0);
    std::size_t sent_before = forge.requests().size();

    auto answer = server.download(i, target);
    if (c.refused) {
      EXPECT_EQ(error_message(answer), "Operation not permitted (os error 1)");
      EXPECT_EQ(forge.requests().size(), sent_before);
      EXPECT_TRUE(std::filesystem::is_symlink(target));
    } else {
      EXPECT_TRUE(answer.contains("result")) << answer.dump();
      EXPECT_FALSE(std::filesystem::is_symlink(target));
      EXPECT_EQ(contents(target), "new");
    }
    EXPECT_EQ(contents(victim), "victim");
  }
}

// Where the server may not write the folder, the download is written in place, but
// never through a symbolic link at the target: the file it names is left alone, and a
// link there already is refused before any request. A link put there while the
// download runs has replaced the file taken before the request: the call fails.
TEST(Serve, TheInPlaceRouteDoesNotFollowASymbolicLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to nobody";
  constexpr uid_t nobody = ServedAsNobody::kNobody;
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    bool linked_before;
    bool linked_while_sent;
  } cases[] = {
      {"a link there before the call", true, false},
      {"a link put there while the download runs", false, true},
  };
  fake_forge::FakeForge forge;
  ServedAsNobody server(forge);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) server.script(i, "new", cases[i].linked_while_sent);
  if (!server.started()) GTEST_SKIP() << "cannot run kestrune as an unprivileged user here";

  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    OwnedDir dir(0, 0755);  // root's: nobody may not write it
    auto victim = dir.path / "victim.bin", target = dir.path / "t.bin";
    make_file(victim, "victim", nobody, 0644);
    if (c.linked_before) fs::create_symlink(victim, target);
    else make_file(target, "kept", nobody, 0644);
    std::size_t sent_before = forge.requests().size();

    std::function<void()> while_sent;
    if (c.linked_while_sent) while_sent = [&] {
      fs::remove(target);
      fs::create_symlink(victim, target);
    };
    auto answer = server.download(i, target, while_sent);
    EXPECT_EQ(error_message(answer), c.linked_before ? "Too many levels of symbolic links (os error 40)"
                                                     : "cannot write the download to " + target.string() +
                                                           ": it was removed or replaced while it was written");
    EXPECT_EQ(forge.requests().size() - sent_before, c.linked_while_sent ? 2u : 0u);
    EXPECT_EQ(contents(victim), "victim");
    EXPECT_TRUE(fs::is_symlink(target));
  }
}

TEST(Version, WritesNoLogLineWhateverTheFilter) {
  for (const char* action : {"show", ""}) {
    std::vector<std::string> args{"version"};
    if (*action) args.push_back(action);
    auto r = run(args, base_env({{"KESTRUNE_LOG", "trace"}, {"NO_COLOR", ""}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(kestrune 0\.2\.3 \([0-9a-f]{12}, built [0-9TZ:-]+\)\n)"))) << r.out;
  }
}

// Started with a standard stream closed (`2>&-`), the server holds /dev/null there: no
// descriptor it opens later (a socket, a download's file) takes the stream's number and
// gets what is written to the stream. A closed input reads as one that ends at once.
TEST(Serve, AStandardStreamClosedAtStartIsDevNull) {
  const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";
  struct Case {
    const char* redirect;
    int fd;
  } cases[] = {{"2>&-", 2}, {">&-", 1}, {"<&-", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    Live child({"-c", std::string("exec \"$0\" serve ") + c.redirect, KESTRUNE_BINARY}, base_env(), 0, {}, "/bin/sh");
    ASSERT_GT(child.pid, 0);
    if (c.fd == 0) {
      auto o = child.finish();
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_NE(o.err.find("Error: connection closed: initialize request\n"), std::string::npos) << o.err;
      continue;
    }
    ASSERT_TRUE(child.write(kHandshake + kToolsList));
    if (c.fd == 2) {
      std::string out = Live::read_until(child.out, R"("id":2,"result":{"tools":[)");
      EXPECT_NE(out.find(R"("id":2,"result":{"tools":[)"), std::string::npos) << out;
    } else {
      std::string err = Live::read_until(child.err, "client initialized");
      EXPECT_NE(err.find("client initialized"), std::string::npos) << err;
    }
    std::error_code ec;
    auto held = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/fd/" + std::to_string(c.fd), ec);
    EXPECT_EQ(held.string(), "/dev/null") << ec.message();
    auto o = child.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.find("Error:"), std::string::npos) << o.err;
  }
}

// An input line larger than the memory the process may use ends it with an error
// report and status 1, not an abort.
TEST(Serve, OutOfMemoryIsAReportNotACrash) {
  if (std::getenv("KESTRUNE_SANITIZED")) GTEST_SKIP() << "a sanitized build needs more address space than the cap";
  Live child({"serve"}, base_env(), rlim_t(128) << 20);
  ASSERT_GT(child.pid, 0);
  child.write(kHandshake);
  std::string chunk(1 << 20, ' ');
  chunk.front() = '"';
  for (int i = 0; i < 1024 && child.write(chunk); ++i) {
  }
  auto o = child.finish();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("Error: the main task failed\n\nCaused by:\n    std::bad_alloc\n"), std::string::npos) << o.err;
}

}  // namespace
