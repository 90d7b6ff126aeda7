// set_issue_labels: names resolved against every page of the repository's and the
// organisation's labels; removals go out by label id.
#include "issue_tools/fixture.hpp"

namespace {

using namespace issue_tools;

// Runs set_issue_labels against a scripted forge and compares both the answer text and the ordered
// requests: the two label listings, one add, then one delete for each resolved rm name.
// LabelsHarness scripts those routes up front, so a case supplies only label answers and the add
// and rm names. The paging and failure tests script a route again after construction and rely on
// the later script winning. Expected traffic is compared as a whole vector, so an extra, absent or
// reordered request fails the case.
const std::string kRepoLabels = "GET /api/v1/repos/o/r/labels";
const std::string kOrgLabels = "GET /api/v1/orgs/o/labels";
const std::string kAdd = "POST /api/v1/repos/o/r/issues/8/labels";
// The body expected on a DELETE: the unset member is written as null, so an empty object or an
// empty body would not match.
const json kNoUpdate = {{"updated_at", nullptr}};

// Order and repeats of the ids are kept, and an empty vector gives an empty array rather than
// null.
json add_body(std::vector<std::int64_t> ids) { return {{"labels", ids}, {"updated_at", nullptr}}; }
Sent del(std::int64_t id) { return {"DELETE /api/v1/repos/o/r/issues/8/labels/" + std::to_string(id), kNoUpdate}; }

// The total is given apart from the labels, so an answer can announce more than it holds: one
// label with a total of 3 makes the tool ask for page 2.
Answer page(const char* labels, int total) {
  return fake_forge::json(200, json::parse(labels), {{"x-total-count", std::to_string(total)}});
}

struct LabelsHarness : Harness {
  LabelsHarness(Answer repo, Answer org) {
    forge.script("GET", "/api/v1/repos/o/r/labels", {std::move(repo)});
    forge.script("GET", "/api/v1/orgs/o/labels", {std::move(org)});
    forge.script("POST", "/api/v1/repos/o/r/issues/8/labels", {fake_forge::json(200, json::array())});
    // No label in these tests has id 12. Its route answers anyway, so taking the name "12" for an
    // id would show up in the request comparison.
    for (int id : {1, 2, 3, 4, 12, 20, 21})
      forge.script("DELETE", "/api/v1/repos/o/r/issues/8/labels/" + std::to_string(id), {fake_forge::raw(204, "")});
  }
  // A null argument leaves the key out of the call. That matters because the tool refuses an
  // explicit null for add, so json() here means "not given".
  server::ToolResult set(json add, json rm) const {
    json args = {{"owner", "o"}, {"repo", "r"}, {"index", 8}};
    if (!add.is_null()) args["add"] = add;
    if (!rm.is_null()) args["rm"] = rm;
    return call("set_issue_labels", args);
  }
};

TEST(SetIssueLabels, ResolvesNamesAndRemovesById) {
  // Repository labels first, then the organisation's; the first label of a name wins.
  const char* repo = R"([{"id":1,"name":"bug"},{"id":2,"name":"dup"},{"id":3,"name":"dup"},{"id":4,"name":"12"}])";
  const char* org = R"([{"id":20,"name":"bug"},{"id":21,"name":"org-only"}])";
  struct Case {
    std::string name;
    json add, rm;
    // Ids expected in the add request. Repeated names stay repeated here: "bug" given twice yields
    // {1, 1}, unlike the lookup used by create_issue.
    std::vector<std::int64_t> added;
    std::vector<Sent> removals;
    std::string answer;
  } cases[] = {
      {"nothing to do still adds an empty list", json(), json(), {}, {}, R"({
  "unknown_labels": []
})"},
      {"repository label beats organisation label", {"bug"}, json(), {1}, {}, R"({
  "unknown_labels": []
})"},
      {"first of equal names wins", {"dup"}, json(), {2}, {}, R"({
  "unknown_labels": []
})"},
      {"organisation labels count", {"org-only"}, json(), {21}, {}, R"({
  "unknown_labels": []
})"},
      {"case counts and unknown names are reported in order with repeats",
       {"Bug", "bug", "nope", "Bug", "bug"}, json(), {1, 1}, {}, R"({
  "unknown_labels": [
    "Bug",
    "nope",
    "Bug"
  ]
})"},
      // The removal endpoint takes ids: a label named "12" is removed by its own id (4),
      // never as the label whose id is 12.
      {"removal by id of the named label", json(), {"12", "org-only", "dup"}, {}, {del(4), del(21), del(2)}, R"({
  "unknown_labels": []
})"},
      {"an unknown rm name sends nothing", json(), {"ghost", "bug"}, {}, {del(1)}, R"({
  "unknown_labels": []
})"},
      {"added first, then removed", {"bug"}, {"bug"}, {1}, {del(1)}, R"({
  "unknown_labels": []
})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The totals equal the number of labels in each listing, 4 and 2, so neither is asked for a
    // second page.
    LabelsHarness h(page(repo, 4), page(org, 2));
    auto r = h.set(c.add, c.rm);
    // On failure the error text takes the answer's place, so the mismatch shows why the call
    // failed.
    EXPECT_EQ(r.value_or(error_text(r)), c.answer);
    // The add request is expected in every case, even with an empty list; removals come after it
    // in the order of the rm names.
    std::vector<Sent> want = {{kRepoLabels, json()}, {kOrgLabels, json()}, {kAdd, add_body(c.added)}};
    want.insert(want.end(), c.removals.begin(), c.removals.end());
    EXPECT_EQ(sent(h.forge), want);
  }
}

TEST(SetIssueLabels, ReadsEveryPageBeforeResolving) {
  // The empty repository listing is only a placeholder that the script for the same route below
  // replaces; the empty organisation listing stays in use.
  LabelsHarness h(page("[]", 0), page("[]", 0));
  h.forge.script("GET", "/api/v1/repos/o/r/labels?page=2", {page(R"([{"id":2,"name":"b"}])", 3)});
  h.forge.script("GET", "/api/v1/repos/o/r/labels?page=3", {page(R"([{"id":3,"name":"c"}])", 3)});
  h.forge.script("GET", "/api/v1/repos/o/r/labels", {page(R"([{"id":1,"name":"a"}])", 3)});
  // "c" is found only on page 3, and asking for it before "a" shows that ids follow the order of
  // the names, {3, 1}, not the order of the pages.
  auto r = h.set({"c", "a"}, json());
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{kRepoLabels, kRepoLabels + "?page=2", kRepoLabels + "?page=3",
                                                       kOrgLabels, kAdd}));
  // Nothing is removed, so the last request is the add.
  EXPECT_EQ(json::parse(h.forge.requests().back().body), add_body({3, 1}));
}

// A failed organisation listing counts as empty and the add still goes out, whereas a failed
// repository listing ends the call with an error.
TEST(SetIssueLabels, OrganisationFailuresMeanNoOrganisationLabels) {
  for (auto org : {fake_forge::json(404, {{"message", "user, not org"}}),
                   fake_forge::json(200, json::parse(R"([{"id":21,"name":"org-only"}])")),  // no total
                   fake_forge::raw(500, "")}) {
    LabelsHarness h(page(R"([{"id":1,"name":"bug"}])", 1), org);
    auto r = h.set({"bug", "org-only"}, json());
    // "org-only" is unknown even when the answer did carry it: without a total the organisation
    // listing is discarded as a whole.
    EXPECT_EQ(r.value_or(error_text(r)), "{\n  \"unknown_labels\": [\n    \"org-only\"\n  ]\n}");
    EXPECT_EQ(json::parse(h.forge.requests().back().body), add_body({1}));
  }
}

TEST(SetIssueLabels, Failures) {
  // The label without an id does harm only when its name is asked for; the cases that add "a" or
  // remove "b" use the same listing and get past it.
  const char* repo = R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"},{"name":"idless"}])";
  struct Case {
    std::string name;
    Answer repo_labels;
    json add, rm;
    std::vector<std::pair<std::string, Answer>> overrides;  // extra scripts by method+path
    std::string error;
    // The complete traffic, which shows where the tool stopped.
    std::vector<std::string> lines;
  } cases[] = {
      {"repository listing fails: nothing changes", fake_forge::json(404, {{"message", "no repo"}}), {"a"}, json(), {},
       "-32603 not found: no repo", {kRepoLabels}},
      {"repository listing without a total", fake_forge::json(200, json::parse(repo)), {"a"}, json(), {},
       "-32603 the response from rivozud was not properly structured", {kRepoLabels}},
      {"a matching label without id in add: nothing sent", page(repo, 4), {"a", "idless"}, json(), {},
       "-32603 label does not have id", {kRepoLabels, kOrgLabels}},
      {"a matching label without id in rm: nothing sent", page(repo, 4), {"a"}, {"idless"}, {},
       "-32603 label does not have id", {kRepoLabels, kOrgLabels}},
      {"adding fails: nothing removed", page(repo, 4), {"a"}, {"b"},
       {{"POST /api/v1/repos/o/r/issues/8/labels", fake_forge::json(403, {{"message", "locked"}})}},
       "-32603 access denied: locked", {kRepoLabels, kOrgLabels, kAdd}},
      {"second removal fails: the third is not tried", page(repo, 4), json(), {"a", "b", "c"},
       {{"DELETE /api/v1/repos/o/r/issues/8/labels/2", fake_forge::json(422, {{"message", "bad"}})}},
       "-32603 validation failed: bad",
       {kRepoLabels, kOrgLabels, kAdd, "DELETE /api/v1/repos/o/r/issues/8/labels/1",
        "DELETE /api/v1/repos/o/r/issues/8/labels/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LabelsHarness h(c.repo_labels, page("[]", 0));
    for (const auto& [route, answer] : c.overrides) {
      // Splits at the first space: "POST /api/..." gives the method "POST" and, from the character
      // after the space, the path.
      auto sp = route.find(' ');
      h.forge.script(route.substr(0, sp), route.substr(sp + 1), {answer});
    }
    EXPECT_EQ(error_text(h.set(c.add, c.rm)), c.error);
    EXPECT_EQ(lines(h.forge), c.lines);
  }
}

}  // namespace
