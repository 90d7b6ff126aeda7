// Issue creation (with label names resolved to ids) and editing.
#include "issue_tools/fixture.hpp"

#include "pallo-core/src/issues.hpp"

namespace {

using namespace issue_tools;

// Drives the tools that create and edit issues and compares what they send to the forge. Creating
// with labels first lists the repository's labels page by page, turns names into ids, then posts;
// if the listing fails, nothing is posted. Expected bodies start as records of nulls with the
// given members merged in, so a stray or absent member fails the comparison. The name lookup,
// take_label_ids, is also tested on its own, because removing entries from its map is what drops
// repeated names. The last test compares raw body text instead of parsed JSON.
const std::string kLabels = "GET /api/v1/repos/o/r/labels";

// Gives the body for a title alone, then replaces whole members by key: create_body({{"labels",
// {60, 1}}}) changes labels and leaves the other unset members null.
json create_body(json overrides) {
  json body = {{"assignee", nullptr}, {"assignees", nullptr}, {"body", nullptr}, {"closed", nullptr},
               {"due_date", nullptr}, {"labels", nullptr},    {"milestone", nullptr}, {"ref", nullptr},
               {"title", "t"}};
  body.update(overrides);
  return body;
}

TEST(CreateIssue, LabelNamesBecomeIds) {
  // Two labels differ only in case, two share a name, one has no id and one has no name. The
  // incomplete ones must not break the lookup for the rest.
  const json first_page = json::parse(R"([
    {"id": 3, "name": "bug"}, {"id": 4, "name": "Bug"},
    {"id": 7, "name": "twin"}, {"id": 9, "name": "twin"},
    {"name": "no-id"}, {"id": 5}
  ])");
  struct Case {
    std::string name;
    json args;      // merged into owner/repo/title
    // For labels, the ids in the order of the names. With "bug", "Bug", "missing", "bug" the first
    // "bug" takes 3, "Bug" takes 4, "missing" finds nothing, and the second "bug" finds its entry
    // already used, leaving {3, 4}.
    json expected;  // merged into the create body
    // False when labels is absent or null. An empty array counts as given, so the listing is still
    // fetched and an empty array is sent.
    bool lists_labels;
  } cases[] = {
      {"no labels: no listing, labels null", json::object(), json::object(), false},
      {"labels null is no labels", {{"labels", nullptr}}, json::object(), false},
      {"empty list still lists once", {{"labels", json::array()}}, {{"labels", json::array()}}, true},
      {"case counts; unknown and repeated names leave no trace",
       {{"labels", {"bug", "Bug", "missing", "bug"}}}, {{"labels", {3, 4}}}, true},
      {"ids follow the names' order", {{"labels", {"Bug", "bug"}}}, {{"labels", {4, 3}}}, true},
      {"of equal names the later wins", {{"labels", {"twin"}}}, {{"labels", {9}}}, true},
      {"a label without id is ignored", {{"labels", {"no-id"}}}, {{"labels", json::array()}}, true},
      {"other members pass through",
       {{"body", ""}, {"assignees", {"al", "bo"}}, {"milestone", -2}},
       {{"body", ""}, {"assignees", {"al", "bo"}}, {"milestone", -2}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The total counts all six records, including those without an id or a name, so no second page
    // is requested.
    h.forge.script("GET", "/api/v1/repos/o/r/labels", {fake_forge::json(200, first_page, {{"x-total-count", "6"}})});
    // The status has to be 201: creation treats a 200 answer as an error, as
    // FailuresStopBeforeCreation shows.
    h.forge.script("POST", "/api/v1/repos/o/r/issues", {fake_forge::json(201, {{"number", 12}, {"title", "t"}})});
    json args = {{"owner", "o"}, {"repo", "r"}, {"title", "t"}};
    args.update(c.args);
    EXPECT_EQ(h.ok("create_issue", args)["number"], 12);
    std::vector<Sent> want;
    // A null body stands for a request that was sent without one.
    if (c.lists_labels) want.push_back({kLabels, json()});
    want.push_back({"POST /api/v1/repos/o/r/issues", create_body(c.expected)});
    EXPECT_EQ(sent(h.forge), want);
  }
}

TEST(CreateIssue, LabelsOnLaterPagesResolve) {
  Harness h;
  // The first page holds two of three labels, so page 2 must be fetched before any name is
  // resolved.
  const fake_forge::Headers total{{"x-total-count", "3"}};
  h.forge.script("GET", "/api/v1/repos/o/r/labels",
                 {fake_forge::json(200, json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])"), total)});
  h.forge.script("GET", "/api/v1/repos/o/r/labels?page=2",
                 {fake_forge::json(200, json::parse(R"([{"id":60,"name":"on-page-2"}])"), total)});
  h.forge.script("POST", "/api/v1/repos/o/r/issues", {fake_forge::json(201, json::object())});
  // The label from page 2 is named first, so the expected ids are {60, 1}: the order of the names
  // decides, not the order of the pages.
  h.ok("create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"labels", {"on-page-2", "a"}}});
  EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{kLabels, json()},
                                              {kLabels + "?page=2", json()},
                                              {"POST /api/v1/repos/o/r/issues", create_body({{"labels", {60, 1}}})}}));
}

// The lookup behind create_issue and create_pull_request: an answer without a total is
// the whole list, and a page is asked for only while a present total says more exist.
// (set_issue_labels still needs the total: see labels_test.cpp.)
TEST(CreateIssue, LabelsAnsweredWithoutTotal) {
  const std::string kPrs = "POST /api/v1/repos/o/r/pulls";
  // In the last case the first page has one label and a total of 5, so page 2 is requested. That
  // page has no total, so the listing ends there with two labels instead of failing.
  struct Case {
    std::string name;
    std::string tool;
    std::vector<Answer> pages;  // the listing, then ?page=2
    std::vector<std::string> lines;
    json labels;  // the ids sent
  } cases[] = {
      {"issue, one page without total", "create_issue",
       {fake_forge::json(200, json::parse(R"([{"id":1,"name":"a"},{"id":2,"name":"bug"}])"))},
       {kLabels, "POST /api/v1/repos/o/r/issues"}, {2}},
      {"pull request, one page without total", "create_pull_request",
       {fake_forge::json(200, json::parse(R"([{"id":2,"name":"bug"}])"))}, {kLabels, kPrs}, {2}},
      {"a later page without total ends the listing", "create_issue",
       {fake_forge::json(200, json::parse(R"([{"id":1,"name":"a"}])"), {{"x-total-count", "5"}}),
        fake_forge::json(200, json::parse(R"([{"id":2,"name":"bug"}])"))},
       {kLabels, kLabels + "?page=2", "POST /api/v1/repos/o/r/issues"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/labels", {c.pages[0]});
    // A second page is scripted only where the case has one; reading pages[1] otherwise would go
    // past the end of the vector.
    if (c.pages.size() > 1) h.forge.script("GET", "/api/v1/repos/o/r/labels?page=2", {c.pages[1]});
    h.forge.script("POST", "/api/v1/repos/o/r/issues", {fake_forge::json(201, {{"number", 12}})});
    // Both creation routes are scripted for every case, and the comparison of request lines shows
    // which one the tool used.
    h.forge.script("POST", "/api/v1/repos/o/r/pulls", {fake_forge::json(201, {{"number", 13}})});
    // The same arguments serve both tools: head and base belong to the pull request, and
    // create_issue succeeds although it gets them too. The name "none" matches no label and so
    // adds no id.
    auto r = h.call(c.tool, {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"head", "h"}, {"base", "b"},
                             {"labels", {"bug", "none"}}});
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(lines(h.forge), c.lines);
    // Creation comes after the listing, so the last request is the one that carries the ids.
    EXPECT_EQ(json::parse(h.forge.requests().back().body)["labels"], c.labels);
  }
}

TEST(CreateIssue, FailuresStopBeforeCreation) {
  // The first two rows script a creation that would succeed, so the request count of 1 shows it
  // was never tried. The last two get through the listing and fail at the creation, the final one
  // because the forge answered 200.
  struct Case {
    Answer labels;
    Answer create;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {fake_forge::json(404, {{"message", "no repo"}}), fake_forge::json(201, json::object()), "-32603 not found: no repo", 1},
      {fake_forge::json(200, json::array(), {{"x-total-count", "x"}}), fake_forge::json(201, json::object()),
       "-32603 the response from rivozud was not properly structured", 1},
      {fake_forge::json(200, json::array(), {{"x-total-count", "0"}}), fake_forge::json(422, {{"message", "bad milestone"}}),
       "-32603 validation failed: bad milestone", 2},
      {fake_forge::json(200, json::array(), {{"x-total-count", "0"}}), fake_forge::json(200, json::object()),
       "-32603 unexpected status code 200 OK", 2},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/labels", {c.labels});
    h.forge.script("POST", "/api/v1/repos/o/r/issues", {c.create});
    // A label name is given so that the listing takes place. Where the listing is empty, "x" is
    // simply dropped and the creation goes ahead.
    auto r = h.call("create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"labels", {"x"}}});
    EXPECT_EQ(error_text(r), c.error);
    EXPECT_EQ(h.forge.requests().size(), c.requests) << c.error;
  }
}

TEST(EditIssue, OnlyGivenFieldsAreSet) {
  // The body of an edit in which nothing was given: every member is present and null. It differs
  // from the creation body, having state, unset_due_date and updated_at but no closed or labels.
  const json unset = {{"assignee", nullptr}, {"assignees", nullptr}, {"body", nullptr},
                      {"due_date", nullptr}, {"milestone", nullptr}, {"ref", nullptr},
                      {"state", nullptr},    {"title", nullptr},     {"unset_due_date", nullptr},
                      {"updated_at", nullptr}};
  struct Case {
    json args;
    // Members that must differ from null. Zero and an empty array count as given, so milestone 0
    // and an empty assignees list are sent as they are. A labels argument changes nothing in the
    // body.
    json set;
  } cases[] = {
      {{{"state", "closed"}}, {{"state", "closed"}}},
      {{{"state", "reopened?"}}, {{"state", "reopened?"}}},  // the forge decides
      {{{"assignees", json::array()}}, {{"assignees", json::array()}}},
      {{{"labels", {"ignored"}}}, json::object()},
      {{{"title", "T"}, {"body", "B"}, {"milestone", 0}, {"assignees", {"x"}}},
       {{"title", "T"}, {"body", "B"}, {"milestone", 0}, {"assignees", {"x"}}}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("PATCH", "/api/v1/repos/o/r/issues/5", {fake_forge::json(201, {{"number", 5}, {"state", "closed"}})});
    json args = {{"owner", "o"}, {"repo", "r"}, {"index", 5}};
    args.update(c.args);
    EXPECT_EQ(h.ok("edit_issue", args)["number"], 5);
    json body = unset;
    body.update(c.set);
    // Exactly one request is expected, so the row with labels also shows that editing does not
    // look up label names.
    EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{"PATCH /api/v1/repos/o/r/issues/5", body}})) << c.args;
  }
}

TEST(EditIssue, ForgeFailure) {
  Harness h;
  h.forge.script("PATCH", "/api/v1/repos/o/r/issues/5", {fake_forge::json(403, {{"message", "nope"}})});
  // No field to change is given, yet the PATCH is still sent, since the error comes from the
  // forge's answer.
  EXPECT_EQ(error_text(h.call("edit_issue", {{"owner", "o"}, {"repo", "r"}, {"index", 5}})), "-32603 access denied: nope");
}

TEST(TakeLabelIds, ConsumesEntries) {
  using pallo_core::issues::LabelNameMap;
  using pallo_core::issues::take_label_ids;
  struct Case {
    std::vector<std::string> names;
    std::vector<std::int64_t> ids;
    // Entries still in the map after the call. Each name that is found removes its entry: "a",
    // "x", "a" gives id 1 once and leaves 2 of 3, because the second "a" no longer matches. Names
    // are compared exactly, so "A" and " a" find nothing and leave all 3.
    std::size_t left;
  } cases[] = {
      {{"b", "a"}, {2, 1}, 1},
      {{"a", "x", "a"}, {1}, 2},
      {{"A", " a"}, {}, 3},
      {{}, {}, 3},
  };
  for (const auto& c : cases) {
    // Built anew for each case because the call changes the map it is given.
    LabelNameMap map{{"a", 1}, {"b", 2}, {"c", 3}};
    EXPECT_EQ(take_label_ids(c.names, map), c.ids);
    EXPECT_EQ(map.size(), c.left);
  }
}

}  // namespace

namespace {

using namespace issue_tools;

// Option bodies go out compact, with every member of the forge's option record in
// ascending name order and the unset ones written as null, never left out.
TEST(IssueWrites, BodiesCarryEveryMemberInNameOrder) {
  struct Case {
    const char* tool;
    json args;  // merged into owner/repo
    // Method and target of the one request whose body is checked; a tool may send others before
    // it.
    std::string route;
    std::string body;
  } cases[] = {
      {"create_issue", {{"title", "t"}, {"labels", {"a"}}, {"milestone", 5}}, "POST /api/v1/repos/o/r/issues",
       R"({"assignee":null,"assignees":null,"body":null,"closed":null,"due_date":null,"labels":[1],"milestone":5,"ref":null,"title":"t"})"},
      {"edit_issue", {{"index", 1}, {"state", "x"}, {"assignees", json::array()}}, "PATCH /api/v1/repos/o/r/issues/1",
       R"({"assignee":null,"assignees":[],"body":null,"due_date":null,"milestone":null,"ref":null,"state":"x","title":null,"unset_due_date":null,"updated_at":null})"},
      {"create_issue_comment", {{"index", 1}, {"body", "é \"q\""}}, "POST /api/v1/repos/o/r/issues/1/comments",
       R"({"body":"é \"q\"","updated_at":null})"},
      {"edit_issue_comment", {{"id", 4}, {"body", ""}}, "PATCH /api/v1/repos/o/r/issues/comments/4",
       R"({"body":"","updated_at":null})"},
      {"set_issue_labels", {{"index", 1}, {"add", {"a"}}}, "POST /api/v1/repos/o/r/issues/1/labels",
       R"({"labels":[1],"updated_at":null})"},
      {"set_issue_labels", {{"index", 1}, {"rm", {"a"}}}, "DELETE /api/v1/repos/o/r/issues/1/labels/1",
       R"({"updated_at":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    Harness h;
    // The total is needed because set_issue_labels refuses a repository listing without one;
    // create_issue would manage without it.
    const auto labels = fake_forge::json(200, json::parse(R"([{"id":1,"name":"a"}])"), {{"x-total-count", "1"}});
    h.forge.script("GET", "/api/v1/repos/o/r/labels", {labels});
    // A 404 here only means there are no organisation labels, so set_issue_labels goes on with the
    // repository's.
    h.forge.script("GET", "/api/v1/orgs/o/labels", {fake_forge::json(404, json::object())});
    // From here on the write routes of all the cases are scripted each time, so the loop needs no
    // branch for the tool under test.
    h.forge.script("POST", "/api/v1/repos/o/r/issues", {fake_forge::json(201, json::object())});
    h.forge.script("PATCH", "/api/v1/repos/o/r/issues/1", {fake_forge::json(201, json::object())});
    h.forge.script("POST", "/api/v1/repos/o/r/issues/1/comments", {fake_forge::json(201, json::object())});
    h.forge.script("PATCH", "/api/v1/repos/o/r/issues/comments/4", {fake_forge::json(200, json::object())});
    h.forge.script("POST", "/api/v1/repos/o/r/issues/1/labels", {fake_forge::json(200, json::array())});
    h.forge.script("DELETE", "/api/v1/repos/o/r/issues/1/labels/1", {fake_forge::raw(204, "")});
    json args = {{"owner", "o"}, {"repo", "r"}};
    args.update(c.args);
    auto r = h.call(c.tool, args);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    bool found = false;
    for (const auto& req : h.forge.requests()) {
      // Skips the label listings and, for the rm case, the add request with an empty list that
      // goes out before the DELETE.
      if (req.method + " " + req.target != c.route) continue;
      found = true;
      EXPECT_EQ(req.body, c.body);
      EXPECT_EQ(req.header("content-type"), "application/json");
    }
    // Without this check a tool that never sent the expected request would pass, since the loop
    // would have compared nothing.
    EXPECT_TRUE(found);
  }
}

}  // namespace
