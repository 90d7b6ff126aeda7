/*
 * Combines the flags of `serve` with environment variables into the two write permissions, and
 * reads the transport choice from the environment.
 */
#include "cli/policy.hpp"

#include <cstdlib>
#include <string_view>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace cli {
bool env_truthy(const char* name) {
  const char* v = std::getenv(name);
  // Unset and invalid UTF-8 both count as false, so neither grants anything.
  if (!v || !support::utf8::valid(v)) return false;
  std::string_view s(v);
  return s == "1" || support::ascii::iequals(s, "true");
}

bool http_transport_selected() {
  const char* v = std::getenv("MCP_TRANSPORT");
  return v && support::utf8::valid(v) && support::ascii::iequals(v, "http");
}

Policy write_policy(const ServeArgs& args) {
  bool edit = args.allow_edit || env_truthy("MCP_ALLOW_EDIT");
  bool del = args.allow_delete || env_truthy("MCP_ALLOW_DELETE");
  bool global = args.allow_global_write || env_truthy("MCP_ALLOW_GLOBAL_WRITE");
  return {edit || global, del || global};
}

}  // namespace cli
