// Reading tools: issue listings, one issue, templates and configuration.
#include "issue_tools/fixture.hpp"

namespace {

using namespace issue_tools;

// Builds issue records numbered from one bound to the other, both included, and uses them to check
// how the reading tools turn arguments into request targets and forge answers into results. Each
// test scripts a fresh fake forge, makes its calls through Harness, then compares results or error
// texts, and often the request log as well. The x-total-count header steers the listings:
// list_all_issues cannot work without it, while list_issues accepts its absence but not a
// malformed value. A range such as issues(41, 45) gives five records; a start above the end gives
// an empty array.
json issues(int from, int to) {
  json out = json::array();
  for (int i = from; i <= to; ++i) out.push_back({{"number", i}, {"title", "issue " + std::to_string(i)}});
  return out;
}

// State is matched exactly: "closed" and "all" pass, and the other values tried, including
// "Closed" and the empty text, become "open". The remaining filters are sent as given, only
// URL-encoded.
TEST(ListIssues, FiltersBecomeTheQuery) {
  struct Case {
    json filters;
    // The whole target with its query, so the order of the parameters and their encoding are part
    // of the check: "bug,ui x" must travel as bug%2Cui+x.
    std::string target;
  } cases[] = {
      {json::object(), "/api/v1/repos/o/r/issues?state=open"},
      {{{"state", "closed"}}, "/api/v1/repos/o/r/issues?state=closed"},
      {{{"state", "all"}}, "/api/v1/repos/o/r/issues?state=all"},
      {{{"state", "Closed"}}, "/api/v1/repos/o/r/issues?state=open"},
      {{{"state", "ALL"}}, "/api/v1/repos/o/r/issues?state=open"},
      {{{"state", ""}}, "/api/v1/repos/o/r/issues?state=open"},
      {{{"state", nullptr}}, "/api/v1/repos/o/r/issues?state=open"},
      {{{"assignee", "alice"}}, "/api/v1/repos/o/r/issues?state=open&assigned_by=alice"},
      // An empty text is given, so it is sent; null is not given.
      {{{"labels", ""}, {"milestones", nullptr}}, "/api/v1/repos/o/r/issues?state=open&labels="},
      // Comma lists travel as one value; the forge's parameter order holds whatever
      // the order of the arguments.
      {{{"assignee", "bob"}, {"milestones", "v1,7"}, {"labels", "bug,ui x"}, {"state", "closed"}},
       "/api/v1/repos/o/r/issues?state=closed&labels=bug%2Cui+x&milestones=v1%2C7&assigned_by=bob"},
  };
  // Both tools must build the same first request, so each case runs once for each of them.
  for (const char* tool : {"list_issues", "list_all_issues"}) {
    for (const auto& c : cases) {
      Harness h;
      // The route is scripted without a query yet answers targets that carry one. The total of 0
      // lets list_all_issues stop after this request.
      h.forge.script("GET", "/api/v1/repos/o/r/issues", {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})});
      // A copy, because the case is const and is used again for the second tool.
      json args = c.filters;
      args["owner"] = "o";
      args["repo"] = "r";
      auto r = h.call(tool, args);
      EXPECT_EQ(r.value_or("<error>"), "[]") << tool << " " << c.filters;
      // The one-element vector also shows that no further page was asked for.
      EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target}) << tool << " " << c.filters;
      EXPECT_EQ(h.forge.requests().at(0).header("authorization"), "token t0ken");
    }
  }
}

TEST(ListIssues, OnePageAndPullRequestsPassThrough) {
  Harness h;
  json page = issues(1, 2);
  page[1]["pull_request"] = {{"merged", false}};
  // No total header here: a single page does not need one, unlike list_all_issues.
  h.forge.script("GET", "/api/v1/repos/o/r/issues", {fake_forge::json(200, page)});
  auto got = h.ok("list_issues", {{"owner", "o"}, {"repo", "r"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["title"], "issue 1");
  // The second record is a pull request; it must stay in the list with its nested members
  // readable.
  EXPECT_EQ(got[1]["pull_request"]["merged"], false);
  EXPECT_TRUE(got[0]["pull_request"].is_null());  // absent fields render as null
  EXPECT_FALSE(got[0].contains("no_such_field"));
  EXPECT_EQ(h.forge.requests().size(), 1u);
}

TEST(ListAllIssues, FollowsPagesUntilTheTotal) {
  Harness h;
  const fake_forge::Headers total{{"x-total-count", "45"}};
  // Each script names the full target with its query, so every page gets its own answer. The tool
  // gathers 20, then 40, then 45 records and stops when the total is reached.
  h.forge.script("GET", "/api/v1/repos/o/r/issues?state=open", {fake_forge::json(200, issues(1, 20), total)});
  h.forge.script("GET", "/api/v1/repos/o/r/issues?state=open&page=2", {fake_forge::json(200, issues(21, 40), total)});
  h.forge.script("GET", "/api/v1/repos/o/r/issues?state=open&page=3", {fake_forge::json(200, issues(41, 45), total)});
  auto got = h.ok("list_all_issues", {{"owner", "o"}, {"repo", "r"}});
  ASSERT_EQ(got.size(), 45u);
  // Checks order as well as completeness: got[0] must be number 1 and got[44] number 45.
  for (int i = 0; i < 45; ++i) EXPECT_EQ(got[i]["number"], i + 1);
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/repos/o/r/issues?state=open",
                                                       "GET /api/v1/repos/o/r/issues?state=open&page=2",
                                                       "GET /api/v1/repos/o/r/issues?state=open&page=3"}));
}

// Covers a total that is absent or not a number, error statuses with and without a message, and a
// body that is not a list. The forge's message is appended to "not found", while a plain 500 shows
// the status code and its reason, not the body.
TEST(ListIssues, ForgeFailures) {
  struct Case {
    const char* tool;
    Answer answer;
    std::string error;
  } cases[] = {
      // The total is required to follow pages, even when the first page arrived.
      {"list_all_issues", fake_forge::json(200, issues(1, 3)), "-32603 the response from rivozud was not properly structured"},
      {"list_issues", fake_forge::json(200, issues(1, 3), {{"x-total-count", "many"}}),
       "-32603 the response from rivozud was not properly structured"},
      {"list_issues", fake_forge::json(404, {{"message", "repo missing"}}), "-32603 not found: repo missing"},
      {"list_all_issues", fake_forge::json(404, {{"message", "repo missing"}}), "-32603 not found: repo missing"},
      {"list_issues", fake_forge::raw(500, "oops"), "-32603 unexpected status code 500 Internal Server Error"},
      {"list_issues", fake_forge::json(200, {{"not", "a list"}}), "-32603 the response from rivozud was not properly structured"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/issues", {c.answer});
    EXPECT_EQ(error_text(h.call(c.tool, {{"owner", "o"}, {"repo", "r"}})), c.error) << c.tool;
  }
}

TEST(GetIssue, ReadsOneIssue) {
  Harness h;
  // A space becomes %20 and a slash %2F, so that "r/x" stays one path segment instead of splitting
  // into two. A negative index goes into the path unchanged.
  h.forge.script("GET", "/api/v1/repos/my%20org/r%2Fx/issues/-4", {fake_forge::json(200, {{"number", -4}, {"title", "t"}})});
  h.forge.script("GET", "/api/v1/repos/o/r/issues/99", {fake_forge::json(404, {{"message", "issue does not exist"}})});
  auto got = h.ok("get_issue", {{"owner", "my org"}, {"repo", "r/x"}, {"index", -4}});
  EXPECT_EQ(got["title"], "t");
  EXPECT_EQ(error_text(h.call("get_issue", {{"owner", "o"}, {"repo", "r"}, {"index", 99}})),
            "-32603 not found: issue does not exist");
  // A path value of ".." is refused before anything is sent.
  EXPECT_EQ(error_text(h.call("get_issue", {{"owner", ".."}, {"repo", "r"}, {"index", 1}})),
            "-32600 path segment `..` is not allowed");
  // Three calls but two requests: the refused one left no trace in the log.
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/repos/my%20org/r%2Fx/issues/-4",
                                                       "GET /api/v1/repos/o/r/issues/99"}));
}

TEST(IssueTemplates, TemplatesAndConfigPassThrough) {
  Harness h;
  h.forge.script("GET", "/api/v1/repos/o/r/issue_templates",
                 {fake_forge::json(200, json::parse(R"([{"name":"Bug","extra":1,"body":[{"type":"input","id":"v"}]}])"))});
  h.forge.script("GET", "/api/v1/repos/o/r/issue_config",
                 {fake_forge::json(200, json::parse(R"({"blank_issues_enabled":false,"contact_links":[]})"))});
  // Uses call rather than ok because the exact text is compared, including key order, indentation
  // and the null members.
  auto t = h.call("get_issue_templates", {{"owner", "o"}, {"repo", "r"}});
  // Must be an ASSERT: the comparison below dereferences the result, which holds a value only on
  // success.
  ASSERT_TRUE(t.has_value()) << error_text(t);
  // Every key of the record, in its order; unknown members dropped; absent ones null.
  EXPECT_EQ(*t, R"([
  {
    "about": null,
    "body": [
      {
        "attributes": null,
        "id": "v",
        "type": "input",
        "validations": null,
        "visible": null
      }
    ],
    "content": null,
    "file_name": null,
    "labels": null,
    "name": "Bug",
    "ref": null,
    "title": null
  }
])");
  auto c = h.call("get_issue_config", {{"owner", "o"}, {"repo", "r"}});
  EXPECT_EQ(c.value_or("<error>"), "{\n  \"blank_issues_enabled\": false,\n  \"contact_links\": []\n}");
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/repos/o/r/issue_templates",
                                                       "GET /api/v1/repos/o/r/issue_config"}));
}

TEST(IssueTemplates, EmptyAndFailing) {
  Harness h;
  h.forge.script("GET", "/api/v1/repos/o/r/issue_templates", {fake_forge::json(200, json::array())});
  // An answer without contact_links is still accepted; the member reads back as null below.
  h.forge.script("GET", "/api/v1/repos/o/r/issue_config", {fake_forge::json(200, {{"blank_issues_enabled", true}})});
  // The 404 body carries no message, so the expected error ends after "not found", with no colon
  // and no detail.
  h.forge.script("GET", "/api/v1/repos/o/gone/issue_templates", {fake_forge::json(404, json::object())});
  h.forge.script("GET", "/api/v1/repos/o/gone/issue_config", {fake_forge::json(404, json::object())});
  EXPECT_EQ(h.call("get_issue_templates", {{"owner", "o"}, {"repo", "r"}}).value_or("<error>"), "[]");
  EXPECT_EQ(h.ok("get_issue_config", {{"owner", "o"}, {"repo", "r"}})["contact_links"], json());
  EXPECT_EQ(error_text(h.call("get_issue_templates", {{"owner", "o"}, {"repo", "gone"}})), "-32603 not found");
  EXPECT_EQ(error_text(h.call("get_issue_config", {{"owner", "o"}, {"repo", "gone"}})), "-32603 not found");
}

}  // namespace
