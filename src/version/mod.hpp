// `kestrune version`: the build banner and the actions show, check and update.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace version {

enum class Action { show, check, update };

struct Options {
  Action action = Action::show;
  std::optional<std::string> url;  // update: package base URL instead of the built-in one
  bool dry_run = false;            // update
  bool force = false;              // update
};

// "0.2.3 (<12-digit revision>, built <RFC 3339 UTC build time>)", composed at build time.
std::string_view banner();

// Runs one action; results go to standard output. Returns the process exit status.
int run(const Options& options);

}  // namespace version
