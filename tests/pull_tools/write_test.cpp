// Creating and merging pull requests: bodies byte for byte, label names, merge styles,
// and the EDIT gate before anything else.
#include "common/tool_harness.hpp"

namespace {

using namespace tool_test;

// Checks the tools that create and merge pull requests, mainly by what reaches the forge. Creation
// may take two steps: label names are looked up in the repository's label listing, then the ids go
// into the body of the POST. Merging takes one POST whose body names the style. The last test
// fixes the order of refusals: arguments are decoded first, then the edit permission is checked,
// then the merge style, and after that the forge client is built.
const std::string kLabels = "GET /api/v1/repos/o/r/labels";
const std::string kCreate = "POST /api/v1/repos/o/r/pulls";

// Members in `extra` win over the defaults, so {"title", ""} replaces "t" and an empty object
// leaves the minimal valid set of arguments.
json create_args(json extra = json::object()) {
  json args = {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"head", "feature/x"}, {"base", "main"}};
  args.update(extra);
  return args;
}

TEST(CreatePullRequest, BodyAndLabelNames) {
  struct Case {
    std::string name;
    json args;
    // Compared as text, not as JSON, so members that were not given must still be present as null
    // and in this order.
    std::string body;  // exactly as sent
    bool lists_labels;
  } cases[] = {
      {"no labels: no listing, labels null", json::object(),
       R"({"assignee":null,"assignees":null,"base":"main","body":null,"due_date":null,"head":"feature/x","labels":null,"milestone":null,"title":"t"})",
       false},
      {"only unknown names: an empty list", {{"labels", {"nope", "BUG"}}},
       R"({"assignee":null,"assignees":null,"base":"main","body":null,"due_date":null,"head":"feature/x","labels":[],"milestone":null,"title":"t"})",
       true},
      {"names in order, repeats once, other members as given",
       {{"labels", {"docs", "bug", "docs"}}, {"body", "é \"q\""}, {"assignees", {"al"}}, {"milestone", -3}},
       R"({"assignee":null,"assignees":["al"],"base":"main","body":"é \"q\"","due_date":null,"head":"feature/x","labels":[8,3],"milestone":-3,"title":"t"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // This listing turns the names docs, bug, docs into the ids 8 and 3: the order follows the
    // arguments, not the listing, and the repeat is dropped. BUG does not match bug, since case
    // counts, and unknown names vanish without an error.
    h.forge.script("GET", "/api/v1/repos/o/r/labels",
                   {fake_forge::json(200, json::parse(R"([{"id":3,"name":"bug"},{"id":8,"name":"docs"}])"),
                                     {{"x-total-count", "2"}})});
    h.forge.script("POST", "/api/v1/repos/o/r/pulls",
                   {fake_forge::json(201, {{"number", 4}, {"title", "t"}, {"surplus", 1}})});
    auto got = h.ok("create_pull_request", create_args(c.args));
    EXPECT_EQ(got["number"], 4);
    // The forge's answer is read into a known record, so a member outside it does not reach the
    // caller.
    EXPECT_FALSE(got.contains("surplus"));
    std::vector<std::string> want;
    // The listing is expected just when labels were given, and it must come before the creation
    // because its ids are part of that body.
    if (c.lists_labels) want.push_back(kLabels);
    want.push_back(kCreate);
    EXPECT_EQ(lines(h.forge), want);
    // The creation is the last request in each row, with or without a listing before it.
    EXPECT_EQ(h.forge.requests().back().body, c.body);
  }
}

TEST(CreatePullRequest, FailuresStopBeforeCreation) {
  struct Case {
    Answer labels, create;
    std::string error;
    // Tells where the call stopped: 1 means the failed listing prevented the creation, 2 means the
    // creation was sent and the forge refused it.
    std::size_t requests;
  } cases[] = {
      {fake_forge::json(404, {{"message", "no repo"}}), fake_forge::json(201, json::object()),
       "-32603 not found: no repo", 1},
      {fake_forge::json(200, json::array(), {{"x-total-count", "0"}}), fake_forge::json(409, {{"message", "exists"}}),
       "-32603 api error: exists", 2},
      {fake_forge::json(200, json::array(), {{"x-total-count", "0"}}),
       fake_forge::json(422, {{"message", "head missing"}}), "-32603 validation failed: head missing", 2},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/labels", {c.labels});
    h.forge.script("POST", "/api/v1/repos/o/r/pulls", {c.create});
    // The label argument is what causes the listing request; without it the first row would go
    // straight to the creation.
    EXPECT_EQ(error_text(h.call("create_pull_request", create_args({{"labels", {"x"}}}))), c.error);
    EXPECT_EQ(h.forge.requests().size(), c.requests) << c.error;
  }
}

TEST(MergePullRequest, StylesAndBody) {
  struct Case {
    json args;
    // Without a style, Do becomes "merge". A null message gives the same body as no message, and
    // the line break in a given one is sent escaped.
    std::string body;
  } cases[] = {
      {json::object(),
       R"({"Do":"merge","MergeCommitID":null,"MergeMessageField":null,"MergeTitleField":null,"delete_branch_after_merge":null,"force_merge":null,"head_commit_id":null,"merge_when_checks_succeed":null})"},
      {{{"style", "fast-forward-only"}, {"message", "msg\nline"}},
       R"({"Do":"fast-forward-only","MergeCommitID":null,"MergeMessageField":"msg\nline","MergeTitleField":null,"delete_branch_after_merge":null,"force_merge":null,"head_commit_id":null,"merge_when_checks_succeed":null})"},
      {{{"style", "manually-merged"}, {"message", nullptr}},
       R"({"Do":"manually-merged","MergeCommitID":null,"MergeMessageField":null,"MergeTitleField":null,"delete_branch_after_merge":null,"force_merge":null,"head_commit_id":null,"merge_when_checks_succeed":null})"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The reply is not JSON, yet the call must succeed: the status alone decides.
    h.forge.script("POST", "/api/v1/repos/o/r/pulls/7/merge", {fake_forge::raw(200, "not read")});
    json args = {{"owner", "o"}, {"repo", "r"}, {"index", 7}};
    args.update(c.args);
    auto r = h.call("merge_pull_request", args);
    // The index comes from the arguments, as the reply has none. On failure the error text takes
    // the result's place, so a mismatch prints the reason.
    EXPECT_EQ(r.value_or(error_text(r)), "{\n  \"index\": 7,\n  \"merged\": true\n}");
    ASSERT_EQ(h.forge.requests().size(), 1u);
    EXPECT_EQ(h.forge.requests()[0].target, "/api/v1/repos/o/r/pulls/7/merge");
    EXPECT_EQ(h.forge.requests()[0].body, c.body);
  }
}

TEST(MergePullRequest, RefusedByTheForge) {
  struct Case {
    Answer answer;
    // The 405 has an empty body, so just the number can be reported; the other two pass on the
    // forge's message.
    std::string error;
  } cases[] = {
      {fake_forge::raw(405, ""), "-32603 status code 405"},
      {fake_forge::json(409, {{"message", "merge conflict"}}), "-32603 api error: merge conflict"},
      {fake_forge::json(404, {{"message", "no pull"}}), "-32603 not found: no pull"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("POST", "/api/v1/repos/o/r/pulls/7/merge", {c.answer});
    EXPECT_EQ(error_text(h.call("merge_pull_request", {{"owner", "o"}, {"repo", "r"}, {"index", 7}})), c.error);
  }
}

TEST(PullWrites, RefusalsComeBeforeCredentialsAndRequests) {
  const std::string edit_refusal =
      "-32600 this tool performs a write operation; restart serve with --allow-edit (or --allow-global-write, or "
      "set MCP_ALLOW_EDIT=1)";
  fake_forge::FakeForge forge;
  // The false keeps edits closed. Rows using this server also carry an empty title or a wrong
  // style, to show that the permission is refused before either is looked at.
  auto closed = make_server(forge, false);
  // Open, but its forge client cannot be built: a style refusal must come first.
  auto host = support::Url::parse("ftp://127.0.0.1/");
  ASSERT_TRUE(host.has_value());
  // Edits are allowed here, so the call gets past the gate. The ftp address parses as a URL and is
  // refused later, when the client is built, which lets the valid merge row show what comes after
  // the style check.
  server::RivozudServer unusable(*host, std::string("t"), server::WritePolicy{true, false});
  const json merge = {{"owner", "o"}, {"repo", "r"}, {"index", 7}};
  // Copies the base arguments before merging, so one row's style does not leak into the next.
  auto with = [&](json extra) {
    json args = merge;
    args.update(extra);
    return args;
  };
  struct Case {
    const server::RivozudServer* s;
    const char* tool;
    json args;
    std::string error;
  } cases[] = {
      {&closed, "create_pull_request", create_args({{"title", ""}}), edit_refusal},
      {&closed, "merge_pull_request", with({{"style", "Merge"}}), edit_refusal},
      {&unusable, "merge_pull_request", with({{"style", "Merge"}}), "-32600 unknown merge style `Merge`"},
      {&unusable, "merge_pull_request", with({{"style", " merge"}}), "-32600 unknown merge style ` merge`"},
      {&unusable, "merge_pull_request", with({{"style", ""}}), "-32600 unknown merge style ``"},
      {&unusable, "merge_pull_request", merge, "-32603 scheme must be http or https"},
      // Decoding comes before the gate.
      {&closed, "create_pull_request", create_args({{"milestone", true}}),
       "-32602 failed to deserialize parameters: invalid type: boolean `true`, expected i64"},
      {&closed, "merge_pull_request", {{"owner", "o"}, {"repo", "r"}},
       "-32602 failed to deserialize parameters: missing field `index`"},
  };
  for (const auto& c : cases) {
    // The tool table is called directly, because the rows use two different servers.
    EXPECT_EQ(error_text(c.s->tool_table().call(*c.s, c.tool, c.args)), c.error) << c.args;
  }
  // Covers all rows at once: none of the refusals may have let a request through to the forge.
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
