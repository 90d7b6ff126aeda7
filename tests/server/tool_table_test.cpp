/*
 * Runs a small table of tools through registration, lookup and calls, then checks how results are
 * rendered and how a server is built from environment variables. A call finds the tool by name,
 * decodes its arguments, compares its tier with the server's write policy and only then runs the
 * body. Failures along the way, exceptions from the body included, come back as error results. The
 * bodies count their runs in a shared counter, which lets the tests show that a refusal came
 * before the body.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "server/general_params.hpp"
#include "server/rivozud_server.hpp"

using J = nlohmann::json;
using namespace server;

namespace {

// Shared by all bodies, so it has to be set to 0 before each call that is checked.
int body_runs = 0;

// Registered under all three tiers, so differing answers to the same arguments come from the tier
// alone. The keys are given out of order to make the sorting visible.
ToolResult echo_repo(const RivozudServer&, RepoParams p) {
  ++body_runs;
  return J({{"repo", p.repo}, {"owner", p.owner}, {"deleted", true}}).dump();
}
ToolResult no_args(const RivozudServer&) {
  ++body_runs;
  return std::string("plain");
}
// Does not touch the counter, which is why its row in CallRoad expects no run although the body is
// entered.
ToolResult throws(const RivozudServer&, RepoParams) { throw std::runtime_error("boom"); }

ToolTable make_table() {
  ToolTable t;
  t.add<RepoParams>("zeta_edit", Tier::edit, "edit", &echo_repo);
  t.add<RepoParams>("alpha_read", Tier::read, "read", &echo_repo);
  t.add<RepoParams>("mid_delete", Tier::destructive, "delete", &echo_repo);
  t.add("bare", Tier::read, "no args", &no_args);
  t.add<RepoParams>("throws", Tier::read, "throws", &throws);
  t.finish();
  return t;
}

// In the policy the first flag admits edit tools and the second destructive ones; {} admits
// neither.
RivozudServer make_server(WritePolicy policy) {
  return RivozudServer(*support::Url::parse("http://127.0.0.1:1/"), std::nullopt, policy);
}

}  // namespace

TEST(ToolTable, LookupIsExactAndListingSorted) {
  auto t = make_table();
  std::vector<std::string> names;
  for (const auto& e : t.entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha_read", "bare", "mid_delete", "throws", "zeta_edit"}));
  EXPECT_NE(t.find("alpha_read"), nullptr);
  EXPECT_EQ(t.find("Alpha_read"), nullptr);
  // A prefix of a name is no match, just as a difference in case is none.
  EXPECT_EQ(t.find("alpha"), nullptr);
  EXPECT_EQ(t.find("bare")->record, nullptr);
  // Tools of one record share one schema.
  EXPECT_EQ(t.find("alpha_read")->record, t.find("zeta_edit")->record);
}

// The rows fix the order of the checks through the error that wins. The two policy flags are
// independent: {false, true} still refuses an edit, and {true, false} still refuses a delete. A
// tool without a record accepts arguments and ignores them.
TEST(ToolTable, CallRoad) {
  auto t = make_table();
  const std::string edit_text(kEditRefusal), delete_text(kDeleteRefusal);
  struct Case {
    const char* tool;
    WritePolicy policy;
    J args;
    std::optional<McpError> error;  // none: success
    bool body_runs;
  } cases[] = {
      {"alpha_read", {}, {{"owner", "o"}, {"repo", "r"}}, std::nullopt, true},
      {"alpha_read", {}, J(), McpError{-32602, "failed to deserialize parameters: missing field `owner`"}, false},
      {"nope", {}, J::object(), McpError{-32602, "tool not found"}, false},
      // Decoding comes before the tier gate.
      {"zeta_edit", {}, {{"owner", 1}}, McpError{-32602, "failed to deserialize parameters: invalid type: integer `1`, expected a string"}, false},
      {"zeta_edit", {}, {{"owner", "o"}, {"repo", "r"}}, McpError{-32600, edit_text}, false},
      {"zeta_edit", {false, true}, {{"owner", "o"}, {"repo", "r"}}, McpError{-32600, edit_text}, false},
      {"zeta_edit", {true, false}, {{"owner", "o"}, {"repo", "r"}}, std::nullopt, true},
      {"mid_delete", {true, false}, {{"owner", "o"}, {"repo", "r"}}, McpError{-32600, delete_text}, false},
      {"mid_delete", {false, true}, {{"owner", "o"}, {"repo", "r"}}, std::nullopt, true},
      {"bare", {}, {{"anything", {1, 2}}}, std::nullopt, true},
      {"throws", {}, {{"owner", "o"}, {"repo", "r"}}, McpError{-32603, "internal error: boom"}, false},
  };
  for (const auto& c : cases) {
    body_runs = 0;
    auto server = make_server(c.policy);
    auto r = t.call(server, c.tool, c.args);
    if (c.error) {
      // Has to be an ASSERT, because the next line reads r.error(), which exists only on failure.
      ASSERT_FALSE(r) << c.tool;
      EXPECT_EQ(r.error(), *c.error) << c.tool;
    } else {
      // The streamed text is evaluated only when the check fails, so r.error() is not touched on
      // success.
      EXPECT_TRUE(r) << c.tool << ": " << r.error().message;
    }
    EXPECT_EQ(body_runs, c.body_runs ? 1 : 0) << c.tool;
  }
}

TEST(ToolTable, HandBuiltObjectsRenderSortedAndPretty) {
  auto server = make_server({});
  auto r = make_table().call(server, "alpha_read", {{"owner", "ö"}, {"repo", "a\"b"}});
  ASSERT_TRUE(r);
  // The local variable server does not hide the namespace here, since a name before :: is looked
  // up only among namespaces and types.
  auto pretty = server::json(J::parse(*r));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, "{\n  \"deleted\": true,\n  \"owner\": \"ö\",\n  \"repo\": \"a\\\"b\"\n}");
  EXPECT_EQ(*server::json(J::array()), "[]");
  // ordered_json keeps the order of insertion, so "z" stays first; the sorting above comes from
  // the plain json type and not from server::json.
  EXPECT_EQ(*server::json(nlohmann::ordered_json{{"z", nullptr}, {"a", 1}}), "{\n  \"z\": null,\n  \"a\": 1\n}");
  // The byte 0xff is never valid UTF-8, so the text cannot be written as JSON, and that must come
  // back as an error and not as an exception.
  auto bad = server::json(J(std::string("\xff")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32603);
}

TEST(RivozudServer, FromEnvironment) {
  ::setenv("RIVOZUD_HOST", "", 1);
  // A host that is set but empty is still parsed as a URL and fails; no default takes its place.
  auto empty = RivozudServer::from_env_with_policy(false, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "relative URL without a base");

  ::setenv("RIVOZUD_HOST", "http://127.0.0.1:9/", 1);
  ::setenv("RIVOZUD_TOKEN", "", 1);
  // An empty token counts as no token, and the two arguments reach require_edit and require_delete
  // in that order.
  auto s = RivozudServer::from_env_with_policy(true, false);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->token());
  EXPECT_TRUE(s->require_edit());
  EXPECT_FALSE(s->require_delete());

  ::setenv("RIVOZUD_TOKEN", " tok ", 1);
  // The environment is read again on each call, so the new token shows up here, with its
  // surrounding spaces kept.
  s = RivozudServer::from_env_with_policy(false, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->token(), " tok ");
  ::unsetenv("RIVOZUD_TOKEN");
  ::unsetenv("RIVOZUD_HOST");
}
