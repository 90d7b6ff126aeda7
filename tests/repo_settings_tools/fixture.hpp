// The repository settings tool tests use the shared tool harness.
#pragma once

#include "common/tool_harness.hpp"

namespace repo_settings_tools {
using namespace tool_test;

// The one request the forge received: "METHOD target" and the body exactly as sent.
struct RawSent {
  std::string line;
  std::string body;
  bool operator==(const RawSent&) const = default;
};

inline std::vector<RawSent> raw_sent(const fake_forge::FakeForge& forge) {
  std::vector<RawSent> out;
  for (const auto& r : forge.requests()) out.push_back({r.method + " " + r.target, r.body});
  return out;
}

inline const json kOwnerRepo = {{"owner", "o"}, {"repo", "r"}};

// owner "o" and repo "r" with the case's own arguments.
inline json with_repo(const json& args) {
  json all = kOwnerRepo;
  all.update(args);
  return all;
}

}  // namespace repo_settings_tools
