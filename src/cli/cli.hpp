// The `kestrune` command line: `serve` with its write flags, `version` with the
// actions show, check and update; help and version output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

struct ServeArgs {
  bool allow_edit = false;
  bool allow_delete = false;
  bool allow_global_write = false;
  friend bool operator==(const ServeArgs&, const ServeArgs&) = default;
};

struct UpdateArgs {
  std::optional<std::string> url;  // exactly as given
  bool dry_run = false;
  bool force = false;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

struct ShowAction {
  friend bool operator==(const ShowAction&, const ShowAction&) = default;
};
struct CheckAction {
  friend bool operator==(const CheckAction&, const CheckAction&) = default;
};
using VersionAction = std::variant<ShowAction, CheckAction, UpdateArgs>;

struct Version {
  std::optional<VersionAction> action;  // absent: show
  friend bool operator==(const Version&, const Version&) = default;
};

using CliCommand = std::variant<ServeArgs, Version>;

// What parsing ends with instead of a command: text for stdout and/or stderr and
// the exit status (help and --version 0, usage errors and a bare call 2).
struct Exit {
  int status;
  std::string out;
  std::string err;
};

struct Cli {
  CliCommand command;

  // Decodes the arguments (the first names the program) without side effects.
  static std::variant<Cli, Exit> try_parse(const std::vector<std::string>& args, std::string_view banner);
  // Decodes the process arguments; help, version output and usage errors are
  // written here and end the process.
  static Cli parse(int argc, char** argv, std::string_view banner);
};

}  // namespace cli
