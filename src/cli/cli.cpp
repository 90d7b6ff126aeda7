/*
 * Turns the command line into either a command to run or an Exit holding text and a status. One
 * static tree of commands and options feeds both the help pages and the parser. Cli::try_parse
 * walks the arguments left to right and keeps a path of pointers from the root to the command
 * reached; that path decides which options are accepted and which usage line or help page is
 * shown. It writes nothing itself: Cli::parse wraps it, prints an Exit and ends the process.
 */
#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/utf8.hpp"

namespace cli {
namespace {

struct OptionSpec {
  std::string_view name;        // without "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

// One node of the command tree. Children are held by value, in the order the help lists them, and
// `root` marks the single node that accepts -V.
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;
  bool root = false;
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Built on the first call and kept until the process ends, so the pointers to its nodes that the
// paths hold stay valid.
const CommandSpec& definition() {
  static const CommandSpec root = [] {
    CommandSpec serve{"serve",
                      "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)",
                      {{"allow-edit", "",
                        "Allow non-deleting write operations (create/edit/update/merge/fork/...). Env: `MCP_ALLOW_EDIT=1`"},
                       {"allow-delete", "",
                        "Allow destructive and access-revoking operations (delete/remove/...). Env: `MCP_ALLOW_DELETE=1`"},
                       {"allow-global-write", "",
                        "Master switch implying both --allow-edit and --allow-delete. Env: `MCP_ALLOW_GLOBAL_WRITE=1`"}},
                      {}};
    CommandSpec show{"show", "Print the version banner (default when no subcommand is given)", {}, {}};
    CommandSpec check{"check", "Query the Generic Package registry for whether a newer build is available", {}, {}};
    CommandSpec update{"update",
                       "Replace the running binary with the latest from the Generic Package registry",
                       {{"url", "URL", "Override the package base URL baked at build time via `KESTRUNE_UPDATE_URL`"},
                        {"dry-run", "", "Print what would happen without downloading or replacing"},
                        {"force", "", "Download and replace even when the remote build is not newer than the running binary"}},
                       {}};
    CommandSpec version{"version", "Show version, check for updates, or replace the running binary", {}, {show, check, update}};
    CommandSpec r{"kestrune", "Model Context Protocol server exposing Rivozud operations", {}, {serve, version}};
    r.subcommand_required = true;
    r.root = true;
    return r;
  }();
  return root;
}

// The path must not be empty, and its first node shows as `program`, not by its own name. The path
// root, version, update gives "kestrune version update [OPTIONS]"; stopping at version gives
// "kestrune version [COMMAND]".
std::string usage(const std::vector<const CommandSpec*>& path, std::string_view program) {
  std::string u(program);
  for (std::size_t i = 1; i < path.size(); ++i) (u += ' ') += path[i]->name;
  const CommandSpec& c = *path.back();
  if (!c.options.empty()) u += " [OPTIONS]";
  if (!c.subcommands.empty()) u += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

void table(std::string& out, const std::vector<std::pair<std::string, std::string_view>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    out += "  ";
    out += r.first;
    out.append(width - r.first.size() + 2, ' ');
    out += r.second;
    out += '\n';
  }
}

std::string help(const std::vector<const CommandSpec*>& path, std::string_view program) {
  const CommandSpec& c = *path.back();
  std::string out(c.about);
  out += "\n\nUsage: " + usage(path, program) + "\n";
  if (!c.subcommands.empty()) {
    out += "\nCommands:\n";
    std::vector<std::pair<std::string, std::string_view>> rows;
    for (const auto& s : c.subcommands) rows.emplace_back(std::string(s.name), s.about);
    // `help` is not a node of the tree, so its row is added by hand wherever subcommands exist.
    rows.emplace_back("help", kHelpAbout);
    table(out, rows);
  }
  out += "\nOptions:\n";
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto& o : c.options) {
    std::string left = "    --" + std::string(o.name);
    if (!o.value_name.empty()) left += " <" + std::string(o.value_name) + ">";
    rows.emplace_back(std::move(left), o.help);
  }
  rows.emplace_back("-h, --help", "Print help");
  if (c.root) rows.emplace_back("-V, --version", "Print version");
  table(out, rows);
  return out;
}

Exit usage_error(const std::vector<const CommandSpec*>& path, std::string_view program, std::string_view message) {
  std::string err = "error: ";
  err += message;
  err += "\n\nUsage: " + usage(path, program) + "\n\nFor more information, try '--help'.\n";
  return Exit{2, {}, std::move(err)};
}

const CommandSpec* find_sub(const CommandSpec& c, std::string_view name) {
  for (const auto& s : c.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

// The help page of the `help` subcommand itself (`help help`, `help --help`).
std::string help_of_help(const std::vector<const CommandSpec*>& path, std::string_view program) {
  std::string out(kHelpAbout);
  out += "\n\nUsage: " + usage(path, program);
  out.erase(out.rfind(' '));  // drop the command's own "<COMMAND>" or "[COMMAND]"
  out += " help [COMMAND]...\n\nArguments:\n";
  table(out, {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return out;
}

// `help [subcommand...]` below the command at the end of `path`.
std::variant<Cli, Exit> help_command(std::vector<const CommandSpec*> path, std::string_view program,
                                     const std::vector<std::string>& args, std::size_t i) {
  for (; i < args.size(); ++i) {
    // `help` asks for its own page only where subcommands exist; after a leaf, as in `help serve
    // help`, it goes on to the lookup and is reported as unrecognized.
    if (args[i] == "-h" || args[i] == "--help" || (args[i] == "help" && !path.back()->subcommands.empty()))
      return Exit{0, help_of_help(path, program), {}};
    const CommandSpec* sub = find_sub(*path.back(), args[i]);
    if (!sub) return usage_error(path, program, "unrecognized subcommand '" + args[i] + "'");
    path.push_back(sub);
  }
  return Exit{0, help(path, program), {}};
}

}  // namespace

std::variant<Cli, Exit> Cli::try_parse(const std::vector<std::string>& args, std::string_view banner) {
  std::string program = "kestrune";
  if (!args.empty()) {
    std::string_view first = args[0];
    // "/usr/bin/kestrune" gives "kestrune"; a name ending in a slash leaves nothing and keeps the
    // default.
    if (auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    if (!first.empty()) program = std::string(first);
  }
  std::vector<const CommandSpec*> path{&definition()};

  // A bare call gets the help page on stderr with status 2, unlike --help, which succeeds on
  // stdout.
  if (args.size() <= 1) return Exit{2, {}, help(path, program)};
  // Runs over all arguments before one is interpreted, so a bad byte sequence late in the line
  // wins even over an earlier --help. The program name is not checked.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (!support::utf8::valid(args[i]))
      return usage_error(path, program, "invalid UTF-8 was detected in one or more arguments");

  std::vector<std::string> seen;  // options given at the current level
  std::optional<std::string> url;
  bool only_values = false;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const CommandSpec& current = *path.back();
    // A lone "-" is a plain word, as is everything after "--".
    bool dashed = !only_values && arg.size() > 1 && arg[0] == '-';

    // No command takes positional values, so a word after "--" ends in the error at the bottom of
    // the loop.
    if (!only_values && arg == "--") {
      only_values = true;
      continue;
    }
    // Answers for the level reached, as soon as it is met: `version --help --bogus` prints help,
    // while `version --bogus --help` fails.
    if (dashed && (arg == "-h" || arg == "--help")) return Exit{0, help(path, program), {}};
    if (dashed && current.root && (arg == "-V" || arg == "--version"))
      return Exit{0, "kestrune " + std::string(banner) + "\n", {}};
    if (dashed && arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      std::optional<std::string> inline_value;
      // Splits at the first '=' only: `--url=a=b` yields "a=b", and `--url=` yields a value that
      // is present but empty.
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        inline_value = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      auto spec = std::find_if(current.options.begin(), current.options.end(),
                               [&](const OptionSpec& o) { return o.name == body; });
      if (spec == current.options.end())
        return usage_error(path, program, "unexpected argument '" + arg + "' found");
      std::string shown = "--" + std::string(spec->name);
      if (!spec->value_name.empty()) shown += " <" + std::string(spec->value_name) + ">";
      if (std::find(seen.begin(), seen.end(), spec->name) != seen.end())
        return usage_error(path, program, "the argument '" + shown + "' cannot be used multiple times");
      seen.emplace_back(spec->name);
      if (spec->value_name.empty()) {
        if (inline_value)
          return usage_error(path, program,
                             "unexpected value '" + *inline_value + "' for '" + shown + "' found; no more were expected");
        continue;
      }
      if (!inline_value) {
        // A next argument starting with '-' is taken for an option, except a lone "-"; a value of
        // that shape has to come as `--url=-x`.
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
          return usage_error(path, program, "a value is required for '" + shown + "' but none was supplied");
        inline_value = args[++i];
      }
      // `--url` is the only option with a value, so the value is stored without looking at the
      // name; a second such option would need its own destination.
      url = std::move(*inline_value);
      continue;
    }
    if (dashed) return usage_error(path, program, "unexpected argument '" + arg + "' found");

    // A plain word: a subcommand where one may come, else a stray value.
    if (!only_values && !current.subcommands.empty()) {
      if (arg == "help") return help_command(path, program, args, i + 1);
      const CommandSpec* sub = find_sub(current, arg);
      if (!sub) return usage_error(path, program, "unrecognized subcommand '" + arg + "'");
      path.push_back(sub);
      // Options belong to the command they follow, so duplicates are counted anew at each level.
      seen.clear();
      continue;
    }
    return usage_error(path, program, "unexpected argument '" + arg + "' found");
  }

  const CommandSpec& last = *path.back();
  // The root is the one node that requires a subcommand, so past this check path[1] exists.
  if (last.subcommand_required)
    return usage_error(path, program, "'" + program + "' requires a subcommand but one was not provided");

  auto given = [&](std::string_view name) { return std::find(seen.begin(), seen.end(), name) != seen.end(); };
  if (path[1]->name == "serve")
    return Cli{ServeArgs{given("allow-edit"), given("allow-delete"), given("allow-global-write")}};
  Version v;
  if (path.size() > 2) {
    // The tree has just three actions under version, so the last branch is update; a fourth would
    // need a branch of its own.
    if (last.name == "show") v.action = ShowAction{};
    else if (last.name == "check") v.action = CheckAction{};
    else v.action = UpdateArgs{url, given("dry-run"), given("force")};
  }
  return Cli{v};
}

Cli Cli::parse(int argc, char** argv, std::string_view banner) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = try_parse(args, banner);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const Exit& exit = std::get<Exit>(parsed);
  auto write_all = [](int fd, const std::string& s) {
    std::size_t off = 0;
    // A short write resumes at the offset reached; an error drops the rest of the text but leaves
    // the exit status as it is.
    while (off < s.size()) {
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  };
  write_all(1, exit.out);
  write_all(2, exit.err);
  // Skips atexit handlers, static destructors and stdio flushing. The text does not depend on
  // them, as it went through write and not a stdio buffer.
  std::_Exit(exit.status);
}

}  // namespace cli
