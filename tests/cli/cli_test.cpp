// Decoding of the command line, the write policy rules, the error report text and
// the log line format and filter.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/cli.hpp"
#include "support/report_print.hpp"
#include "cli/policy.hpp"
#include "support/log.hpp"

namespace {

using namespace cli;

// Tests the parts of the program that need no server: the command line decoder, the write policy
// drawn from flags and environment, the error report and the log lines. `parse` puts a program
// path before the arguments and supplies a fixed version text, so a case lists only what a user
// would type. The result is either a decoded command or an Exit with status and output. The policy
// tests change the real process environment and go through `Env` to do so.
std::variant<Cli, Exit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/kestrune");
  return Cli::try_parse(args, "0.2.3 (abcdef012345, built 2026-06-25T09:19:37Z)");
}

TEST(CliParse, DecodesCommands) {
  // A `--url` value is kept as typed: two blanks stay two blanks, and `--url=` gives an empty
  // string, not an absent one. The order of flags on the line does not matter. ServeArgs lists
  // edit, delete and global write in that order.
  struct Case {
    std::vector<std::string> args;
    CliCommand expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"serve"}, ServeArgs{}},
           {{"serve", "--allow-global-write"}, ServeArgs{false, false, true}},
           {{"serve", "--allow-delete", "--allow-edit"}, ServeArgs{true, true, false}},
           {{"version"}, Version{}},
           {{"version", "show"}, Version{ShowAction{}}},
           {{"version", "check"}, Version{CheckAction{}}},
           {{"version", "update"}, Version{UpdateArgs{}}},
           {{"version", "update", "--url", "  ", "--force"}, Version{UpdateArgs{"  ", false, true}}},
           {{"version", "update", "--url=", "--dry-run"}, Version{UpdateArgs{"", true, false}}},
       }) {
    auto r = parse(c.args);
    // Has to stop the test on the wrong alternative, because `std::get` below would throw. The
    // message reads the Exit only when the assertion has failed.
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << c.args.back() << ": " << std::get<Exit>(r).err;
    EXPECT_EQ(std::get<Cli>(r).command, c.expected) << c.args.back();
  }
}

TEST(CliParse, HelpAndErrorsEndTheProcess) {
  // Help and version text go to `out` with status 0, usage errors to `err` with status 2. The
  // expected texts are only beginnings.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_start;
  };
  for (const Case& c : std::vector<Case>{
           {{"serve", "-h"}, 0, "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)\n\nUsage: kestrune serve [OPTIONS]\n", ""},
           {{"help", "version", "update"}, 0, "Replace the running binary with the latest from the Generic Package registry\n\nUsage: kestrune version update [OPTIONS]\n", ""},
           {{"version", "help"}, 0, "Show version, check for updates, or replace the running binary\n\nUsage: kestrune version [COMMAND]\n", ""},
           {{"help", "help"}, 0, "Print this message or the help of the given subcommand(s)\n\nUsage: kestrune help [COMMAND]...\n", ""},
           {{"help", "--help"}, 0, "Print this message or the help of the given subcommand(s)\n\nUsage: kestrune help [COMMAND]...\n", ""},
           {{"version", "help", "help"}, 0, "Print this message or the help of the given subcommand(s)\n\nUsage: kestrune version help [COMMAND]...\n", ""},
           {{"help", "serve", "help"}, 2, "", "error: unrecognized subcommand 'help'\n"},
           {{"--version"}, 0, "kestrune 0.2.3 (abcdef012345, built 2026-06-25T09:19:37Z)\n", ""},
           {{"version", "--version"}, 2, "", "error: unexpected argument '--version' found\n"},
           {{"version", "update", "--url", "a", "--url", "b"}, 2, "", "error: the argument '--url <URL>' cannot be used multiple times\n"},
           {{"serve", "extra"}, 2, "", "error: unexpected argument 'extra' found\n"},
           {{"serve", "--allow-edit=1"}, 2, "", "error: unexpected value '1' for '--allow-edit' found; no more were expected\n"},
           {{"--"}, 2, "", "error: 'kestrune' requires a subcommand but one was not provided\n"},
           {{"serve", "\xff"}, 2, "", "error: invalid UTF-8 was detected in one or more arguments\n"},
       }) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << c.args.back();
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, c.status) << c.args.back();
    EXPECT_TRUE(e.out.starts_with(c.out_start)) << e.out;
    EXPECT_TRUE(e.err.starts_with(c.err_start)) << e.err;
    // An empty expected start matches any text, so silence on that stream needs its own check.
    if (c.out_start.empty()) {
      EXPECT_EQ(e.out, "");
    }
    if (c.err_start.empty()) {
      EXPECT_EQ(e.err, "");
    }
  }
}

TEST(CliParse, UsageNamesTheProgramAsCalled) {
  // The usage line takes its name from the last part of the program path, here `kr`.
  auto r = Cli::try_parse({"/opt/bin/kr", "--bogus"}, "x");
  EXPECT_TRUE(std::get<Exit>(r).err.find("Usage: kr <COMMAND>") != std::string::npos);
}

using Vars = std::vector<std::pair<const char*, const char*>>;

// Sets the given variables for one scope. The four names are cleared first, so values from the
// calling shell cannot change a result, and cleared again at the end; earlier values are not
// restored. The environment belongs to the whole process, so two of these must not overlap: the
// first one destroyed would wipe the other's variables.
class Env {
 public:
  explicit Env(const Vars& vars) {
    // The destructor repeats this list; a variable added here has to be added there, or it leaks
    // into later tests.
    for (const char* n : {"MCP_ALLOW_EDIT", "MCP_ALLOW_DELETE", "MCP_ALLOW_GLOBAL_WRITE", "MCP_TRANSPORT"}) unsetenv(n);
    for (auto [k, v] : vars) setenv(k, v, 1);
  }
  ~Env() {
    for (const char* n : {"MCP_ALLOW_EDIT", "MCP_ALLOW_DELETE", "MCP_ALLOW_GLOBAL_WRITE", "MCP_TRANSPORT"}) unsetenv(n);
  }
};

TEST(Policy, VariablesAreTruthyOnlyForOneAndTrue) {
  for (const char* yes : {"1", "true", "TRUE", "True", "tRuE"}) {
    Env env(Vars{{"MCP_ALLOW_DELETE", yes}});
    EXPECT_TRUE(env_truthy("MCP_ALLOW_DELETE")) << yes;
  }
  // The value is not trimmed, so ` 1` and `true ` do not count, and a variable set to nothing is
  // as good as unset.
  for (const char* no : {"", "0", "yes", "on", "2", " 1", "true ", "false"}) {
    Env env(Vars{{"MCP_ALLOW_DELETE", no}});
    EXPECT_FALSE(env_truthy("MCP_ALLOW_DELETE")) << '"' << no << '"';
  }
  Env none(Vars{});
  EXPECT_FALSE(env_truthy("MCP_ALLOW_DELETE"));
}

TEST(Policy, FlagsGrantAndVariablesOnlyAdd) {
  // Policy holds edit, then delete. A variable can grant but not take away: `--allow-edit` with
  // MCP_ALLOW_EDIT=0 still gives {true, false}. Global write opens both, whether it comes from the
  // flag or the variable.
  struct Case {
    ServeArgs args;
    std::vector<std::pair<const char*, const char*>> env;
    Policy expected;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, {false, false}},
           {{}, {{"MCP_ALLOW_GLOBAL_WRITE", "TRUE"}}, {true, true}},
           {{true, false, false}, {{"MCP_ALLOW_EDIT", "0"}}, {true, false}},
           {{false, false, true}, {{"MCP_ALLOW_EDIT", "0"}, {"MCP_ALLOW_DELETE", "no"}}, {true, true}},
           {{}, {{"MCP_ALLOW_DELETE", "1"}}, {false, true}},
       }) {
    Env env(c.env);
    EXPECT_EQ(write_policy(c.args), c.expected);
  }
}

TEST(Policy, TransportIsHttpInAnyCase) {
  for (auto [value, http] : std::vector<std::pair<const char*, bool>>{
           {"http", true}, {"HTTP", true}, {"Http", true}, {"https", false}, {"stdio", false}, {"", false}}) {
    Env env(Vars{{"MCP_TRANSPORT", value}});
    EXPECT_EQ(http_transport_selected(), http) << value;
  }
  Env none(Vars{});
  EXPECT_FALSE(http_transport_selected());
}

TEST(ErrorReport, CausesAndLocation) {
  // The same location goes into the expected text and into the calls, so moving lines in this test
  // does not break it.
  std::source_location here = std::source_location::current();
  // The report shows the path from `tests/` on, so the build directory does not matter. If
  // `/tests/` is not found, `rfind` returns npos, adding 1 wraps to 0, and the whole path is kept.
  std::string loc = "\nLocation:\n    " + std::string(std::string_view(here.file_name()).substr(std::string_view(here.file_name()).rfind("/tests/") + 1)) +
                    ":" + std::to_string(here.line()) + ":" + std::to_string(here.column()) + "\n";
  EXPECT_EQ(support::render_report(support::Report("no cause"), here), "Error: no cause\n" + loc);
  EXPECT_EQ(support::render_report(support::Report("os said no").context("failed to bind 127.0.0.1:1"), here),
            "Error: failed to bind 127.0.0.1:1\n\nCaused by:\n    os said no\n" + loc);
  // The last context becomes the headline. A single cause is printed without a number; from two on
  // they are numbered from 0, outermost first, and further lines of a cause are indented under its
  // text.
  EXPECT_EQ(support::render_report(support::Report("root\nsecond line").context("middle").context("top"), here),
            "Error: top\n\nCaused by:\n   0: middle\n   1: root\n      second line\n" + loc);
}

TEST(Log, LineLayout) {
  using namespace support::log;
  // The level is right-aligned to five characters, hence two blanks before INFO and one before
  // ERROR. The last argument switches colour on.
  EXPECT_EQ(format_line("2026-01-02T03:04:05.000006Z", Level::info, "kestrune", "write policy",
                        {flag("edit", false), flag("delete", false)}, false),
            "2026-01-02T03:04:05.000006Z  INFO kestrune: write policy edit=false delete=false\n");
  EXPECT_EQ(format_line("T", Level::error, "kestrune::http", "m",
                        {text("endpoint", "/mcp"), display("addr", "127.0.0.1:8080"), text("q", "a\"b\n\x01"), number("n", -3)},
                        false),
            "T ERROR kestrune::http: m endpoint=\"/mcp\" addr=127.0.0.1:8080 q=\"a\\\"b\\n\\u{1}\" n=-3\n");
  EXPECT_EQ(format_line("T", Level::warn, "t", "m", {}, false), "T  WARN t: m\n");
  std::string coloured = format_line("T", Level::debug, "t", "m", {flag("x", true)}, true);
  EXPECT_NE(coloured.find("\x1b[34mDEBUG\x1b[0m"), std::string::npos) << coloured;
}

TEST(Log, FilterDirectives) {
  using support::log::Filter;
  using support::log::Level;
  // A directive naming a target overrides the general level for it. It also covers what follows
  // after `::`, so `kestrune` includes `kestrune::mcp` but not `kestrunex`. A target without a
  // level lets even trace through, and targets matched by no directive stay off.
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{
           {"info", Level::info, "kestrune", true},
           {"info", Level::debug, "kestrune", false},
           {"INFO", Level::warn, "anything", true},
           {"warn,kestrune::http=debug", Level::debug, "kestrune::http", true},
           {"warn,kestrune::http=debug", Level::info, "kestrune", false},
           {"kestrune=trace", Level::trace, "kestrune::mcp", true},
           {"kestrune=trace", Level::error, "other", false},
           {"kestrune=trace", Level::info, "kestrunex", false},
           {"off", Level::error, "kestrune", false},
           {"debug,kestrune=off", Level::error, "kestrune", false},
           {"kestrune", Level::trace, "kestrune", true},
       }) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
  // Refused are an unknown or absent level after `=`, an absent target before it, a blank inside a
  // directive, and filters with no directive at all.
  for (const char* bad : {"", "kestrune=loud", "=info", "a b", "info,kestrune=", ",,"})
    EXPECT_FALSE(Filter::parse(bad)) << '"' << bad << '"';
}

}  // namespace
