// The built kestrune as a process: exit statuses, which stream gets what, the error
// report and the start-up log lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>


namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary with exactly the given environment, feeding `input` on stdin.
Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(KESTRUNE_BINARY)}, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(KESTRUNE_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  for (std::size_t off = 0; off < input.size();) {
    ssize_t n = write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(in[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 10000) <= 0) break;  // a hang fails the test instead of blocking it
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (open_fds > 0) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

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
  auto r = run({"serve"}, base_env(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"(Error: expect initialized request, but received: {"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            std::string::npos)
      << r.err;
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

}  // namespace
