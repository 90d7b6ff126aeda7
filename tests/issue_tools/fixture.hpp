// The issue tool tests use the shared tool harness.
#pragma once

#include "common/tool_harness.hpp"

namespace issue_tools {
using namespace tool_test;
}  // namespace issue_tools
