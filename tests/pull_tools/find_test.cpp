// The search for a pull request by its head branch.
#include "common/tool_harness.hpp"

namespace {

using namespace tool_test;

// Calls find_pull_request_by_branch against a scripted forge and checks both its answer and the
// exact order of its requests. Each table row gives the pages of the branch listing and the
// lookups that differ from "no pull request"; the loop scripts them, calls the tool once and
// reduces the result to a short string. The order counts because the tool tries the branches as
// listed, one lookup per base, and asks for the second page once the first gave no match.
const std::string kBranches = "/api/v1/repos/o/r/branches";

json branches(std::initializer_list<const char*> names) {
  json out = json::array();
  for (const char* n : names) out.push_back({{"name", n}, {"protected", false}});
  return out;
}

// The base must already be escaped: the branch feat/x is passed as feat%2Fx. The leading "GET "
// fits the request log; the loop below cuts those four characters off to get the target to script.
std::string lookup(const std::string& base) { return "GET /api/v1/repos/o/r/pulls/" + base + "/feat%2Fx"; }

TEST(FindPullRequestByBranch, Search) {
  const Answer missing = fake_forge::json(404, {{"message", "pull request does not exist"}});
  const Answer refused = fake_forge::json(403, {{"message", "forbidden"}});
  const Answer broken = fake_forge::raw(500, "oops");
  const Answer pr = fake_forge::json(200, {{"number", 11}, {"state", "closed"}});
  // The total covers the whole listing, not one page. With two branches on page one, 4 means a
  // second page exists, so a row can show whether it is asked for.
  const fake_forge::Headers total4{{"x-total-count", "4"}};
  struct Case {
    std::string name;
    std::vector<Answer> pages;                         // of the branch listing, page 1 then 2
    std::vector<std::pair<std::string, Answer>> pulls;  // base -> lookup answer (else 404)
    std::string answer;                                 // "#<number>", "null" or the error text
    std::vector<std::string> sent;
  } cases[] = {
      {"no branches", {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})}, {}, "null", {"GET " + kBranches}},
      {"no pair matches: every branch tried",
       {fake_forge::json(200, branches({"main", "feat/x"}), {{"x-total-count", "2"}})}, {}, "null",
       {"GET " + kBranches, lookup("main"), lookup("feat%2Fx")}},
      {"first match wins, later branches and pages not asked, state not examined",
       {fake_forge::json(200, branches({"main", "dev"}), total4)}, {{"main", pr}, {"dev", pr}}, "#11",
       {"GET " + kBranches, lookup("main")}},
      {"a match on the second page",
       {fake_forge::json(200, branches({"main", "dev"}), total4), fake_forge::json(200, branches({"rel", "old"}), total4)},
       {{"rel", pr}}, "#11",
       {"GET " + kBranches, lookup("main"), lookup("dev"), "GET " + kBranches + "?page=2", lookup("rel")}},
      {"a failed lookup does not stop the search when a later one matches",
       {fake_forge::json(200, branches({"main", "dev"}), {{"x-total-count", "2"}})}, {{"main", broken}, {"dev", pr}},
       "#11", {"GET " + kBranches, lookup("main"), lookup("dev")}},
      // Nothing matched, but not every pair was answered "no pull request": the first
      // other failure is the answer, not "null".
      {"lookups refused and none matched",
       {fake_forge::json(200, branches({"main", "dev", "rel"}), {{"x-total-count", "3"}})},
       {{"dev", refused}, {"rel", broken}}, "-32603 unexpected status code 403 Forbidden",
       {"GET " + kBranches, lookup("main"), lookup("dev"), lookup("rel")}},
      {"a branch without a name ends the search",
       {fake_forge::json(200, json::parse(R"([{"name":"main"},{"protected":true},{"name":"dev"}])"),
                         {{"x-total-count", "3"}})},
       {{"dev", pr}}, "-32603 remote branch does not have name", {"GET " + kBranches, lookup("main")}},
      {"the listing fails on its second page",
       {fake_forge::json(200, branches({"main"}), total4), fake_forge::json(500, {{"message", "db"}})}, {},
       "-32603 unexpected status code 500 Internal Server Error",
       {"GET " + kBranches, lookup("main"), "GET " + kBranches + "?page=2"}},
      {"a listing without a total",
       {fake_forge::json(200, branches({"main"}))}, {{"main", pr}},
       "-32603 the response from rivozud was not properly structured", {"GET " + kBranches}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.forge.script("GET", kBranches, {c.pages[0]});
    if (c.pages.size() > 1) h.forge.script("GET", kBranches + "?page=2", {c.pages[1]});
    // Each base first gets the 404 that stands for no pull request, so a row names just its
    // exceptions. This has to run before the next loop, whose answers take the place of these.
    for (const char* base : {"main", "dev", "rel", "old", "feat%2Fx"})
      h.forge.script("GET", lookup(base).substr(4), {missing});
    for (const auto& [base, answer] : c.pulls) h.forge.script("GET", lookup(base).substr(4), {answer});
    auto r = h.call("find_pull_request_by_branch", {{"owner", "o"}, {"repo", "r"}, {"head", "feat/x"}});
    // This value stands when the call failed. On success one of the next two lines replaces it: a
    // record with number 11 becomes "#11", a literal null stays "null".
    std::string got = error_text(r);
    if (r && *r != "null") got = "#" + json::parse(*r)["number"].dump();
    if (r && *r == "null") got = "null";
    EXPECT_EQ(got, c.answer);
    // The log is compared in order, so a needless lookup after a match fails the row even when the
    // answer is right.
    EXPECT_EQ(lines(h.forge), c.sent);
  }
}

}  // namespace
