// The harness of the tool tests: a server with a token pointed at a fresh fake forge,
// and helpers to call one tool and read what the forge received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fake_forge/fake_forge.hpp"
#include "server/rivozud_server.hpp"

namespace tool_test {

using nlohmann::json;
using fake_forge::Answer;

inline server::RivozudServer make_server(const fake_forge::FakeForge& forge, bool allow_edit = true,
                                         bool allow_delete = false) {
  auto host = support::Url::parse(forge.base_url());
  EXPECT_TRUE(host.has_value());
  return server::RivozudServer(*host, std::string("t0ken"), server::WritePolicy{allow_edit, allow_delete});
}

// One request as the forge saw it: "METHOD target" and the body parsed (null when empty).
struct Sent {
  std::string line;
  json body;
  bool operator==(const Sent&) const = default;
};

inline std::vector<Sent> sent(const fake_forge::FakeForge& forge) {
  std::vector<Sent> out;
  for (const auto& r : forge.requests())
    out.push_back({r.method + " " + r.target, r.body.empty() ? json() : json::parse(r.body)});
  return out;
}

inline std::vector<std::string> lines(const fake_forge::FakeForge& forge) {
  std::vector<std::string> out;
  for (const auto& r : forge.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

struct Harness {
  fake_forge::FakeForge forge;
  server::RivozudServer server;

  // EDIT open and DELETE closed unless said otherwise.
  explicit Harness(bool allow_edit = true, bool allow_delete = false)
      : server(make_server(forge, allow_edit, allow_delete)) {}

  server::ToolResult call(std::string_view tool, json args) const {
    return server.tool_table().call(server, tool, std::move(args));
  }
  // The success text parsed as JSON (fails the test on an error answer).
  json ok(std::string_view tool, json args) const {
    auto r = call(tool, std::move(args));
    EXPECT_TRUE(r.has_value()) << tool << ": " << (r ? "" : r.error().message);
    return r ? json::parse(*r) : json();
  }
};

// Every tool's input schema as tools/list publishes it, by tool name.
inline std::map<std::string, json> input_schemas(const server::RivozudServer& s) {
  json listed = json::parse(s.tools_list_result());
  std::map<std::string, json> out;
  for (auto& t : listed["tools"]) out[t["name"].get<std::string>()] = std::move(t["inputSchema"]);
  return out;
}

// One tool's input schema as tools/list publishes it (null for an unknown name).
inline json input_schema(const server::RivozudServer& s, const std::string& tool) {
  auto all = input_schemas(s);
  auto it = all.find(tool);
  return it == all.end() ? json() : it->second;
}

inline std::string error_text(const server::ToolResult& r) {
  return r ? std::string("<success: ") + *r + ">" : std::to_string(r.error().code) + " " + r.error().message;
}

// Checks each tool of a table of cases against what the server publishes. A case has
// `name`, `record` (the schema title; "" for a tool without arguments) and `required`;
// `description` and `tier` are checked where the case has them.
template <class Cases>
void expect_descriptors(const server::RivozudServer& s, const Cases& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* e = s.tool_table().find(c.name);
    if (e == nullptr) {
      ADD_FAILURE() << "not registered";
      continue;
    }
    if constexpr (requires { c.tier; }) {
      EXPECT_EQ(e->tier, c.tier);
    }
    if constexpr (requires { c.description; }) {
      EXPECT_EQ(e->description, c.description);
    }
    auto schema = input_schema(s, c.name);
    if (std::string_view(c.record).empty()) {
      EXPECT_EQ(schema, server::params::empty_schema());
      continue;
    }
    EXPECT_EQ(schema["title"], c.record);
    EXPECT_EQ(schema.value("required", json::array()), json(c.required));
  }
}

}  // namespace tool_test
