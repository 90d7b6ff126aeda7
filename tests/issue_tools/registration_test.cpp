// The issue tools as the table holds them: descriptors, the EDIT gate before any
// request, and argument refusals before the gate.
#include "issue_tools/fixture.hpp"

namespace {

using namespace issue_tools;

// Compares the issue tools as the server offers them with tables of expected values: names,
// parameter records, descriptions, required arguments and a choice of field schemas. The schema
// tests build a server over a fake forge and call no tool. The two refusal tests do call tools and
// afterwards require an empty request log, so a refusal that came after a request would fail even
// with the right message. Most texts are compared in full, so rewording a description or an error
// in the tools needs the same change here.
TEST(IssueToolRegistration, DescriptorsAndSchemas) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  struct Case {
    const char* name;
    const char* record;
    const char* description;
    std::vector<std::string> required;
  } cases[] = {
      {"list_issues", "ListIssuesParams",
       "List one page of issues in a repository. Filters: `state` (open|closed|all, default open), `labels`, "
       "`milestones`, `assignee`.",
       {"owner", "repo"}},
      {"list_all_issues", "ListIssuesParams",
       "List every issue in a repository, following pagination. Filters: `state` (open|closed|all, default open), "
       "`labels`, `milestones`, `assignee`.",
       {"owner", "repo"}},
      {"get_issue", "IssueParams", "Fetch a single issue by its number within a repository.",
       {"owner", "repo", "index"}},
      {"create_issue", "CreateIssueParams", "Create a new issue. EDIT tier. Label names are resolved to ids.",
       {"owner", "repo", "title"}},
      {"edit_issue", "EditIssueParams", "Edit an issue. EDIT tier. Only the fields you set change.",
       {"owner", "repo", "index"}},
      {"list_issue_comments", "ListIssueCommentsParams",
       "List the comments on an issue. Optional `since`/`before` are RFC 3339 timestamps.",
       {"owner", "repo", "index"}},
      {"create_issue_comment", "CreateIssueCommentParams", "Add a comment to an issue. EDIT tier.",
       {"owner", "repo", "index", "body"}},
      {"edit_issue_comment", "EditIssueCommentParams",
       "Edit an issue comment by its comment id (not the issue number). EDIT tier.", {"owner", "repo", "id", "body"}},
      {"get_issue_templates", "RepoParams", "List a repository's issue templates.", {"owner", "repo"}},
      {"get_issue_config", "RepoParams", "Fetch a repository's issue config (blank-issue policy, contact links).",
       {"owner", "repo"}},
      {"set_issue_labels", "SetIssueLabelsParams",
       "Add/remove labels on an issue or PR by name. EDIT tier. Returns the `add` names that don't exist under "
       "`unknown_labels`.",
       {"owner", "repo", "index"}},
  };
  expect_descriptors(s, cases);
}

TEST(IssueToolRegistration, FieldSchemas) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  // The lambda's plain auto return type copies the properties out, so the result does not depend
  // on the lifetime of the schema it was read from.
  auto props = [&](const char* tool) { return input_schema(s, tool)["properties"]; };
  // The type is a plain array with an empty default, so null is not a valid value;
  // ArgumentRefusals checks that a call with a null add is indeed refused.
  EXPECT_EQ(props("set_issue_labels")["add"],
            json::parse(R"({"default":[],"description":"Label names to add.","items":{"type":"string"},"type":"array"})"));
  // In contrast to add above, null is allowed here and is the default. The difference has an
  // effect: a null or absent list skips the label listing in create_issue, while an empty one does
  // not.
  EXPECT_EQ(props("create_issue")["labels"],
            json::parse(R"({"default":null,"description":"Label names to apply (resolved to ids; unknown names are dropped).","items":{"type":"string"},"type":["array","null"]})"));
  // The milestone is given by number, not by title, which is why the text "3" is refused in
  // ArgumentRefusals.
  EXPECT_EQ(props("create_issue")["milestone"],
            json::parse(R"({"default":null,"description":"Milestone id.","format":"int64","type":["integer","null"]})"));
  EXPECT_EQ(props("list_issues")["state"]["description"],
            "Issue state filter: `open`, `closed`, or `all`. Defaults to `open`.");
  // Editing a comment is keyed by id and takes no issue number; a call that gives index instead
  // fails with a missing id.
  EXPECT_EQ(props("edit_issue_comment")["id"]["description"], "Comment id (not the issue number).");
  EXPECT_EQ(props("list_issue_comments")["since"]["description"],
            "Only comments updated since this RFC 3339 timestamp.");
  EXPECT_EQ(props("set_issue_labels")["index"]["description"], "Issue (or PR) number within the repository.");
}

TEST(IssueToolRegistration, EditGateRefusesBeforeAnyRequest) {
  fake_forge::FakeForge forge;
  // Editing is switched off for this server, so the test builds it directly instead of using
  // Harness.
  auto s = make_server(forge, /*allow_edit=*/false);
  // Taken from the server's own constant, so rewording the refusal needs no change here. As a
  // std::string it can be joined to the code prefix below.
  const std::string refusal(server::kEditRefusal);
  // Each row supplies all the required arguments of its tool, so the closed gate is the only
  // reason left for a refusal.
  struct Case {
    const char* tool;
    json args;
  } cases[] = {
      {"create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"labels", {"bug"}}}},
      {"edit_issue", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"state", "closed"}}},
      {"create_issue_comment", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"body", "b"}}},
      {"edit_issue_comment", {{"owner", "o"}, {"repo", "r"}, {"id", 1}, {"body", "b"}}},
      {"set_issue_labels", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"add", {"bug"}}}},
  };
  for (const auto& c : cases) {
    auto r = s.tool_table().call(s, c.tool, c.args);
    EXPECT_EQ(error_text(r), "-32600 " + refusal) << c.tool;
  }
  // One forge serves all the calls, so this single check covers them together. It includes reads:
  // create_issue and set_issue_labels would start by listing labels, and even that must not
  // happen.
  EXPECT_TRUE(forge.requests().empty());
}

TEST(IssueToolRegistration, ArgumentRefusals) {
  Harness h;
  // Argument errors carry the code -32602, which sets them apart from the gate's -32600 and from
  // the -32603 used for forge failures.
  const std::string p = "-32602 failed to deserialize parameters: ";
  // Types are checked strictly: 1.0 is refused for an integer although its value is whole, and a
  // single text is not taken as a list of one. A type error wins over an absent field, so the
  // set_issue_labels row with no owner and a null add reports the null.
  struct Case {
    const char* tool;
    json args;
    std::string error;
  } cases[] = {
      {"list_issues", {{"owner", "o"}, {"repo", "r"}, {"labels", {"a", "b"}}},
       p + "invalid type: sequence, expected a string"},
      {"list_issues", {{"owner", "o"}}, p + "missing field `repo`"},
      {"get_issue", {{"owner", "o"}, {"repo", "r"}, {"index", 1.0}}, p + "invalid type: floating point `1.0`, expected i64"},
      {"create_issue", {{"owner", "o"}, {"repo", "r"}}, p + "missing field `title`"},
      {"create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"labels", "bug"}},
       p + "invalid type: string \"bug\", expected a sequence"},
      // Keys are read before absent fields are looked for.
      {"create_issue", {{"owner", "o"}, {"repo", "r"}, {"assignees", {1}}}, p + "invalid type: integer `1`, expected a string"},
      {"create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"milestone", "3"}},
       p + "invalid type: string \"3\", expected i64"},
      {"edit_issue_comment", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"body", "b"}}, p + "missing field `id`"},
      {"create_issue_comment", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"body", nullptr}},
       p + "invalid type: null, expected a string"},
      {"list_issue_comments", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"since", 5}},
       p + "invalid type: integer `5`, expected a string"},
      {"set_issue_labels", {{"repo", "r"}, {"index", 1}, {"add", nullptr}}, p + "invalid type: null, expected a sequence"},
      {"set_issue_labels", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"rm", "bug"}},
       p + "invalid type: string \"bug\", expected a sequence"},
      {"set_issue_labels", {{"owner", "o"}, {"repo", "r"}, {"index", 1}, {"add", {"a", 3}}},
       p + "invalid type: integer `3`, expected a string"},
      {"get_issue_config", {{"repo", "r"}}, p + "missing field `owner`"},
  };
  // Several rows share a tool, so the arguments are printed too in order to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(error_text(h.call(c.tool, c.args)), c.error) << c.tool << " " << c.args;
  // No route was scripted at all; each refusal must come from the arguments alone.
  EXPECT_TRUE(h.forge.requests().empty());
}

}  // namespace
