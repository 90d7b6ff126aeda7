// Write policy and transport choice from the flags of `serve` and the environment.
#pragma once

#include "cli/cli.hpp"

namespace cli {

// True when the variable is exactly "1" or "true" in any letter case; no trimming.
bool env_truthy(const char* name);

// True when MCP_TRANSPORT is "http" in any letter case.
bool http_transport_selected();

struct Policy {
  bool allow_edit;
  bool allow_delete;
  friend bool operator==(const Policy&, const Policy&) = default;
};

// A flag grants; its variable is read only when the flag is absent and can only
// add a permission. --allow-global-write (or its variable) grants both.
Policy write_policy(const ServeArgs& args);

}  // namespace cli
