// The repository tool tests use the shared tool harness.
#pragma once

#include "common/tool_harness.hpp"

namespace repo_tools {
using namespace tool_test;

// A small `Repository` answer of the forge.
inline json repository(std::string_view full_name) {
  return {{"id", 7}, {"full_name", full_name}, {"private", false}, {"unknown_field", 1}};
}
}  // namespace repo_tools
