#include "cli/policy.hpp"

#include <cstdlib>
#include <string_view>

#include "support/utf8.hpp"

namespace cli {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool env_truthy(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !support::utf8::valid(v)) return false;
  std::string_view s(v);
  return s == "1" || equals_ignoring_ascii_case(s, "true");
}

bool http_transport_selected() {
  const char* v = std::getenv("MCP_TRANSPORT");
  return v && support::utf8::valid(v) && equals_ignoring_ascii_case(v, "http");
}

Policy write_policy(const ServeArgs& args) {
  bool edit = args.allow_edit || env_truthy("MCP_ALLOW_EDIT");
  bool del = args.allow_delete || env_truthy("MCP_ALLOW_DELETE");
  bool global = args.allow_global_write || env_truthy("MCP_ALLOW_GLOBAL_WRITE");
  return {edit || global, del || global};
}

}  // namespace cli
