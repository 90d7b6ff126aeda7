// The user tool tests use the shared tool harness.
#pragma once

#include "common/tool_harness.hpp"

namespace user_tools {
using namespace tool_test;

// A server whose forge client cannot be built (the host's scheme is refused), to show
// that a client failure wins over a bad argument value.
inline server::RivozudServer server_without_client() {
  return server::RivozudServer(*support::Url::parse("ftp://127.0.0.1/"), std::string("t0ken"),
                               server::WritePolicy{true, true});
}

// Records {"id": i, key: prefix + i} for i from `from` to `to`, as a forge page holds them.
inline json numbered(int from, int to, const char* key, const char* prefix) {
  json out = json::array();
  for (int i = from; i <= to; ++i) out.push_back({{"id", i}, {key, prefix + std::to_string(i)}});
  return out;
}

inline server::ToolResult call(const server::RivozudServer& s, std::string_view tool, json args) {
  return s.tool_table().call(s, tool, std::move(args));
}

}  // namespace user_tools
