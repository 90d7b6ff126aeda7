// The organisation and team tool tests use the shared tool harness.
#pragma once

#include "common/tool_harness.hpp"

namespace org_tools {
using namespace tool_test;

// The forge received exactly one request: "METHOD target" with this body, byte for byte.
inline void expect_only_request(const fake_forge::FakeForge& forge, const std::string& line,
                                const std::string& body) {
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, line);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}
}  // namespace org_tools
