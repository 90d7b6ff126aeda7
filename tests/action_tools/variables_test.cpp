// Action variable tools: the repository and organisation twins, their requests, bodies
// and hand-built answers, every documented success status, tiers and paging.
#include "common/tool_harness.hpp"

namespace {

using namespace tool_test;

// Runs the same checks on the repository and the organisation variable tools, which differ in
// their scope arguments, path and tool name but must otherwise behave alike. A Scope holds those
// differences; the tests loop over `kScopes`, build the tool name with `tool` and the arguments
// with `with`, and compare the answer and the requests at the fake forge. A new scope added to the
// table is picked up by the three tests without further code.
struct Scope {
  const char* kind;  // "repo" or "org"
  json args;         // the scope's arguments
  std::string path;  // the listing's path
};
const Scope kScopes[] = {
    {"repo", {{"owner", "o"}, {"repo", "r"}}, "/api/v1/repos/o/r/actions/variables"},
    {"org", {{"org", "acme"}}, "/api/v1/orgs/acme/actions/variables"},
};

// Takes `args` by value, so the shared scope table stays unchanged. On a key present in both, the
// one from `more` wins.
json with(json args, json more) {
  args.update(more);
  return args;
}

// Gives for example `create_repo_variable`; the listing's name is plural, so its caller appends an
// `s`.
std::string tool(const char* verb, const Scope& s) { return std::string(verb) + "_" + s.kind + "_variable"; }

TEST(VariableTools, WritesSendTheirRequestAndAnswerWithTheNameAsGiven) {
  // `body` is what the forge must receive, `text` what the caller must get. An update sends `name`
  // as null next to the value; a deletion sends no body.
  struct Case {
    const char* verb;
    std::string method;
    Answer answer;
    json body;  // null: none
    std::string text;
  };
  for (const auto& scope : kScopes) {
    const Case cases[] = {
        {"create", "POST", fake_forge::raw(201, ""), {{"value", "v 1"}},
         "{\n  \"created\": true,\n  \"name\": \"My Var/x\"\n}"},
        {"create", "POST", fake_forge::raw(204, ""), {{"value", "v 1"}},
         "{\n  \"created\": true,\n  \"name\": \"My Var/x\"\n}"},
        {"update", "PUT", fake_forge::raw(204, ""), {{"name", nullptr}, {"value", "v 1"}},
         "{\n  \"name\": \"My Var/x\",\n  \"updated\": true\n}"},
        {"update", "PUT", fake_forge::raw(201, ""), {{"name", nullptr}, {"value", "v 1"}},
         "{\n  \"name\": \"My Var/x\",\n  \"updated\": true\n}"},
        // Every success status of the deletion counts, 200 with the variable included.
        {"delete", "DELETE", fake_forge::raw(204, ""), nullptr, "{\n  \"deleted\": true,\n  \"name\": \"My Var/x\"\n}"},
        {"delete", "DELETE", fake_forge::json(200, {{"name", "MY_VAR"}, {"data", "v"}}), nullptr,
         "{\n  \"deleted\": true,\n  \"name\": \"My Var/x\"\n}"},
        {"delete", "DELETE", fake_forge::raw(201, ""), nullptr, "{\n  \"deleted\": true,\n  \"name\": \"My Var/x\"\n}"},
    };
    for (const auto& c : cases) {
      Harness h(true, true);
      // In a path the space becomes %20 and the slash %2F, which keeps the name in one segment.
      // The answer still shows `My Var/x`, even when the forge's own reply calls the variable
      // `MY_VAR`.
      const std::string path = scope.path + "/My%20Var%2Fx";
      h.forge.script(c.method, path, {c.answer});
      json args = with(scope.args, {{"name", "My Var/x"}});
      // Create and update need a value; a deletion gets the name alone.
      if (c.method != "DELETE") args["value"] = "v 1";
      EXPECT_EQ(h.call(tool(c.verb, scope), args).value_or("<error>"), c.text) << scope.kind << " " << c.verb;
      EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{c.method + " " + path, c.body}})) << scope.kind << " " << c.verb;
    }
  }
}

TEST(VariableTools, ReadsAnswerTheForgeRecords) {
  for (const auto& scope : kScopes) {
    Harness h;
    const fake_forge::Headers total{{"x-total-count", "3"}};
    // Two records of an announced three, so the listing has to ask for page 2 to find `C`.
    h.forge.script("GET", scope.path, {fake_forge::json(200, json::array({{{"name", "A"}}, {{"name", "B"}}}), total)});
    h.forge.script("GET", scope.path + "?page=2", {fake_forge::json(200, json::array({{{"name", "C"}}}), total)});
    // The record lacks `owner_id`, which is answered as null, and has an unknown `other`, which is
    // dropped.
    h.forge.script("GET", scope.path + "/A",
                   {fake_forge::json(200, {{"repo_id", 3}, {"name", "A"}, {"data", "x"}, {"other", 1}})});
    auto all = h.ok(tool("list", scope) + "s", scope.args);
    ASSERT_EQ(all.size(), 3u) << scope.kind;
    EXPECT_EQ(all[2]["name"], "C");
    auto one = h.call(tool("get", scope), with(scope.args, {{"name", "A"}}));
    EXPECT_EQ(one.value_or("<error>"),
              "{\n  \"data\": \"x\",\n  \"name\": \"A\",\n  \"owner_id\": null,\n  \"repo_id\": 3\n}");
    EXPECT_EQ(lines(h.forge),
              (std::vector<std::string>{"GET " + scope.path, "GET " + scope.path + "?page=2", "GET " + scope.path + "/A"}));
  }
}

TEST(VariableTools, TiersAndForgeFailures) {
  const std::string edit_refusal =
      "-32600 this tool performs a write operation; restart serve with --allow-edit (or --allow-global-write, or "
      "set MCP_ALLOW_EDIT=1)";
  const std::string delete_refusal =
      "-32600 this tool performs a destructive operation; restart serve with --allow-delete (or "
      "--allow-global-write, or set MCP_ALLOW_DELETE=1)";
  for (const auto& scope : kScopes) {
    Harness closed(false, false);
    // Create and update take the same arguments, so one object serves both refusals.
    const json write = with(scope.args, {{"name", "n"}, {"value", "v"}});
    EXPECT_EQ(error_text(closed.call(tool("create", scope), write)), edit_refusal);
    EXPECT_EQ(error_text(closed.call(tool("update", scope), write)), edit_refusal);
    EXPECT_EQ(error_text(closed.call(tool("delete", scope), with(scope.args, {{"name", "n"}}))), delete_refusal);
    // Decoding comes before the gate.
    EXPECT_EQ(error_text(closed.call(tool("create", scope), with(scope.args, {{"name", "n"}}))),
              "-32602 failed to deserialize parameters: missing field `value`");
    EXPECT_TRUE(closed.forge.requests().empty());

    Harness h(true, true);
    h.forge.script("GET", scope.path + "/gone", {fake_forge::json(404, {{"message", "variable not found"}})});
    // A 409 is reported by its status line alone and the forge's `exists` is left out, whereas the
    // 404 above passes its message on.
    h.forge.script("POST", scope.path + "/dup", {fake_forge::json(409, {{"message", "exists"}})});
    EXPECT_EQ(error_text(h.call(tool("get", scope), with(scope.args, {{"name", "gone"}}))),
              "-32603 not found: variable not found");
    EXPECT_EQ(error_text(h.call(tool("create", scope), with(scope.args, {{"name", "dup"}, {"value", "v"}}))),
              "-32603 unexpected status code 409 Conflict");
  }
}

}  // namespace
