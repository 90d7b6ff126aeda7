// Reading tools: one pull request, its listings, review comments and the comparison.
#include "common/tool_harness.hpp"

namespace {

using namespace tool_test;

// Checks the tools that read a pull request, from the path they build to the text they answer.
// Single reads must send one request with the path segments escaped, drop members the record does
// not know and turn forge failures into error texts. Listings must follow the total in the
// response headers from page to page and join the records in order. This helper feeds them: it
// makes one record for each number from `from` to `to`, both included, with the number as a
// string, so a lost, repeated or misplaced record shows up as a wrong value.
json numbered(const char* key, int from, int to) {
  json out = json::array();
  for (int i = from; i <= to; ++i) out.push_back({{key, std::to_string(i)}});
  return out;
}

TEST(PullReads, OneRequestToTheRightPath) {
  struct Case {
    const char* tool;
    json args;  // merged into owner/repo
    std::string target;
    Answer answer;
    std::string first_key;  // of the answer: records keep their definition's order
  } cases[] = {
      {"get_pull_request", {{"index", 7}}, "/api/v1/repos/o/r/pulls/7",
       fake_forge::json(200, {{"number", 7}, {"unknown", 1}}), "additions"},
      // The head stays one path segment.
      {"get_pull_request_by_base_head", {{"base", "main"}, {"head", "feature/x"}},
       "/api/v1/repos/o/r/pulls/main/feature%2Fx", fake_forge::json(200, {{"number", 3}}), "additions"},
      {"get_pull_request_review_comments", {{"index", 2}, {"review_id", -4}},
       "/api/v1/repos/o/r/pulls/2/reviews/-4/comments", fake_forge::json(200, json::array({{{"id", 1}}})), ""},
      // The dots stay, the slash is escaped; no check on the form.
      {"compare_refs", {{"basehead", "main...feature/x"}}, "/api/v1/repos/o/r/compare/main...feature%2Fx",
       fake_forge::json(200, {{"total_commits", 2}}), "commits"},
      {"compare_refs", {{"basehead", "main"}}, "/api/v1/repos/o/r/compare/main",
       fake_forge::json(200, json::object()), "commits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Harness h;
    h.forge.script("GET", c.target, {c.answer});
    // The extra argument belongs to no tool and must be neither refused nor sent on. The row's own
    // arguments are merged in next.
    json args = {{"owner", "o"}, {"repo", "r"}, {"ignored", true}};
    args.update(c.args);
    auto r = h.call(c.tool, args);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    // The empty json stands for a request without a body. Comparing the whole list also proves
    // that a single request was enough.
    EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{"GET " + c.target, json()}}));
    // Parsing the text and dumping it again must give the same bytes, which fixes whitespace and
    // member order together.
    EXPECT_EQ(*r, json::parse(*r).dump(2)) << "pretty, two-space indentation";
    // The scripted answers do not contain additions or commits, so finding such a key first shows
    // that absent members are still written out.
    if (!c.first_key.empty()) EXPECT_EQ(json::parse(*r).begin().key(), c.first_key);
    // The first row's forge answer has a member called unknown; the search runs over the raw text,
    // so it would be found at any depth.
    EXPECT_EQ(r->find("unknown"), std::string::npos);
  }
}

TEST(PullReads, ForgeFailuresPassThrough) {
  struct Case {
    const char* tool;
    json args;
    Answer answer;
    // The code in front tells whose fault it was: -32603 for what the forge answered, -32600 for
    // an argument that was refused. A 404 with a message has it appended after a colon, one
    // without a message gives the bare "not found".
    std::string error;
  } cases[] = {
      {"get_pull_request", {{"index", 7}}, fake_forge::json(404, {{"message", "pull request does not exist"}}),
       "-32603 not found: pull request does not exist"},
      {"get_pull_request_review_comments", {{"index", 7}, {"review_id", 9}}, fake_forge::json(404, json::object()),
       "-32603 not found"},
      {"compare_refs", {{"basehead", "a...b"}}, fake_forge::json(200, {{"total_commits", "many"}}),
       "-32603 the response from rivozud was not properly structured"},
      {"get_pull_request_by_base_head", {{"base", "a"}, {"head", "b"}}, fake_forge::raw(502, "bad gateway"),
       "-32603 unexpected status code 502 Bad Gateway"},
      // "." and ".." cannot travel as a path segment: the caller's argument is refused.
      {"get_pull_request_by_base_head", {{"base", ".."}, {"head", "b"}}, fake_forge::json(200, json::object()),
       "-32600 path segment `..` is not allowed"},
  };
  // All four targets get the row's answer, so the table needs no path of its own; the tool and its
  // arguments decide which one is used.
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/repos/o/r/pulls/7", {c.answer});
    h.forge.script("GET", "/api/v1/repos/o/r/pulls/7/reviews/9/comments", {c.answer});
    h.forge.script("GET", "/api/v1/repos/o/r/compare/a...b", {c.answer});
    h.forge.script("GET", "/api/v1/repos/o/r/pulls/a/b", {c.answer});
    json args = {{"owner", "o"}, {"repo", "r"}};
    args.update(c.args);
    EXPECT_EQ(error_text(h.call(c.tool, args)), c.error) << c.tool;
  }
}

TEST(PullListings, CollectEveryPage) {
  struct Case {
    const char* tool;
    const char* path;
    const char* key;  // a string member of the listed record
  } cases[] = {
      {"list_pull_request_files", "/api/v1/repos/o/r/pulls/5/files", "filename"},
      {"list_pull_request_commits", "/api/v1/repos/o/r/pulls/5/commits", "sha"},
      {"list_pull_request_reviews", "/api/v1/repos/o/r/pulls/5/reviews", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Harness h;
    // Both pages carry the total 45. Page one brings 30 records, so 15 are outstanding and page
    // two is asked for; after it 45 of 45 are in and the loop must stop.
    const fake_forge::Headers total{{"x-total-count", "45"}};
    const std::string path = c.path;
    h.forge.script("GET", path, {fake_forge::json(200, numbered(c.key, 1, 30), total)});
    h.forge.script("GET", path + "?page=2", {fake_forge::json(200, numbered(c.key, 31, 45), total)});
    auto got = h.ok(c.tool, {{"owner", "o"}, {"repo", "r"}, {"index", 5}});
    ASSERT_EQ(got.size(), 45u);
    // Record i holds the number i + 1 across the page border: got[29] is "30" from page one and
    // got[30] is "31" from page two.
    for (int i = 0; i < 45; ++i) EXPECT_EQ(got[i][c.key], std::to_string(i + 1));
    // The first request goes out without a page parameter; just the later one names its page.
    EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET " + path, "GET " + path + "?page=2"}));
  }
}

TEST(PullListings, PagingEdges) {
  const std::string path = "/api/v1/repos/o/r/pulls/5/commits";
  // A missing total and one that cannot be read as a number share this text. Both fail the whole
  // call, even though the records themselves were readable.
  const std::string bad = "-32603 the response from rivozud was not properly structured";
  struct Case {
    std::string name;
    // An empty `second` means that page two is not scripted, because the row expects the tool to
    // stop after one request.
    std::vector<Answer> first, second;  // answers of the first request and of page=2
    std::string answer;                 // the shas, or the error text
    std::size_t requests;
  } cases[] = {
      {"no commits", {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})}, {}, "[]", 1},
      // The commit listing documents its total as X-Total.
      {"X-Total stands in for x-total-count",
       {fake_forge::json(200, numbered("sha", 1, 2), {{"X-Total", "3"}})},
       {fake_forge::json(200, numbered("sha", 3, 3), {{"X-Total", "3"}})}, "[\"1\",\"2\",\"3\"]", 2},
      {"x-total-count wins over X-Total",
       {fake_forge::json(200, numbered("sha", 1, 2), {{"X-Total", "9"}, {"x-total-count", "2"}})}, {},
       "[\"1\",\"2\"]", 1},
      {"no total at all fails although the page arrived", {fake_forge::json(200, numbered("sha", 1, 2))}, {}, bad, 1},
      {"a total that is no number fails", {fake_forge::json(200, numbered("sha", 1, 2), {{"X-Total", "lots"}})}, {},
       bad, 1},
      // An empty page below the total ends the collection instead of asking forever.
      {"an empty page ends it",
       {fake_forge::json(200, numbered("sha", 1, 2), {{"x-total-count", "50"}})},
       {fake_forge::json(200, json::array(), {{"x-total-count", "50"}})}, "[\"1\",\"2\"]", 2},
      {"a failing second page answers only the error",
       {fake_forge::json(200, numbered("sha", 1, 2), {{"x-total-count", "4"}})},
       {fake_forge::json(500, {{"message", "boom"}})}, "-32603 unexpected status code 500 Internal Server Error", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.forge.script("GET", path, c.first);
    if (!c.second.empty()) h.forge.script("GET", path + "?page=2", c.second);
    auto r = h.call("list_pull_request_commits", {{"owner", "o"}, {"repo", "r"}, {"index", 5}});
    // Kept when the call failed. On success it is replaced by the shas as compact JSON, such as
    // ["1","2"], so one string column serves both outcomes.
    std::string got = error_text(r);
    if (r) {
      json shas = json::array();
      for (const auto& commit : json::parse(*r)) shas.push_back(commit["sha"]);
      got = shas.dump();
    }
    EXPECT_EQ(got, c.answer);
    // The count shows what the shas alone cannot: had X-Total 9 won over x-total-count 2, a second
    // request would have followed the first two commits.
    EXPECT_EQ(h.forge.requests().size(), c.requests);
  }
}

}  // namespace
