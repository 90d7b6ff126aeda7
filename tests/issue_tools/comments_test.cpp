// Issue comments: listing with an optional time window, creation, editing.
#include "issue_tools/fixture.hpp"

namespace {

using namespace issue_tools;

// Drives the issue comment tools against a scripted fake forge and checks both the request that
// goes out and the text or error that comes back. Table rows run in a fresh Harness, so one row's
// recorded requests cannot show up in the next row's comparison. The forge reply is scripted
// before the tool is called, and an empty request log shows that a call was refused locally.
const std::string kComments = "GET /api/v1/repos/o/r/issues/3/comments";

TEST(ListIssueComments, TimeWindow) {
  const std::string bad = "-32600 invalid RFC 3339 timestamp: ";
  // The expected targets pin how timestamps are rewritten: "10:00:00.50+02:00" keeps its offset
  // but goes out as "10%3A00%3A00.5%2B02%3A00", and lower-case "t" and "z" become upper case. A
  // null "since" counts as not given.
  struct Case {
    json window;
    std::string result;  // a target sent, or the refusal
  } cases[] = {
      {json::object(), kComments},
      {{{"since", nullptr}, {"page", 2}}, kComments},  // unknown arguments are ignored
      {{{"since", "2024-05-01T10:00:00Z"}}, kComments + "?since=2024-05-01T10%3A00%3A00Z"},
      {{{"since", "2024-05-01T10:00:00.50+02:00"}, {"before", "2024-04-01t00:00:00z"}},
       kComments + "?since=2024-05-01T10%3A00%3A00.5%2B02%3A00&before=2024-04-01T00%3A00%3A00Z"},
      {{{"since", "2024-05-01"}}, bad + "a character literal was not valid"},
      {{{"since", "2024-05-01"}, {"before", "soon"}}, bad + "a character literal was not valid"},
      {{{"since", "2024-05-01T10:00:00Z"}, {"before", ""}}, bad},
  };
  for (const auto& c : cases) {
    Harness h;
    // The reply is scripted for the bare path, without the query, so one script serves the rows
    // with and without a window.
    h.forge.script("GET", "/api/v1/repos/o/r/issues/3/comments", {fake_forge::json(200, json::array())});
    json args = c.window;
    args.update({{"owner", "o"}, {"repo", "r"}, {"index", 3}});
    auto r = h.call("list_issue_comments", args);
    if (c.result.starts_with("-32600")) {
      // A prefix match lets the row with an empty "before" pin just the start of the message.
      EXPECT_TRUE(error_text(r).starts_with(c.result)) << error_text(r);
      // One bad bound is enough to stop the request, even when "since" is valid.
      EXPECT_TRUE(h.forge.requests().empty());
    } else {
      EXPECT_EQ(r.value_or(error_text(r)), "[]") << c.window;
      EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.result.substr(4)}) << c.window;
    }
  }
}

TEST(ListIssueComments, CommentsAndFailures) {
  Harness h;
  // The ids run 2 then 1, so a tool that sorted the comments would fail the check on the first
  // element.
  h.forge.script("GET", "/api/v1/repos/o/r/issues/3/comments",
                 {fake_forge::json(200, json::parse(R"([{"id":2,"body":"x"},{"id":1,"body":"y"}])"))});
  h.forge.script("GET", "/api/v1/repos/o/r/issues/4/comments", {fake_forge::json(404, json::object())});
  auto got = h.ok("list_issue_comments", {{"owner", "o"}, {"repo", "r"}, {"index", 3}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], 2);
  // The scripted comments carry no "user"; a missing key and an explicit null both pass here.
  EXPECT_TRUE(got[0]["user"].is_null());
  EXPECT_EQ(error_text(h.call("list_issue_comments", {{"owner", "o"}, {"repo", "r"}, {"index", 4}})), "-32603 not found");
}

TEST(IssueCommentWrites, RequestsAndAnswers) {
  struct Case {
    const char* tool;
    json args;
    std::string method, path;
    Answer answer;
    // Expected request body: "updated_at" is sent as null although no row passes it.
    json body;
    std::string result;  // exact success text, or "-326xx message"
  } cases[] = {
      {"create_issue_comment", {{"index", 3}, {"body", ""}}, "POST", "/api/v1/repos/o/r/issues/3/comments",
       fake_forge::json(201, {{"id", 9}, {"body", ""}}), {{"body", ""}, {"updated_at", nullptr}}, ""},
      {"create_issue_comment", {{"index", 3}, {"body", "hi"}}, "POST", "/api/v1/repos/o/r/issues/3/comments",
       fake_forge::json(423, {{"message", "locked"}}), {{"body", "hi"}, {"updated_at", nullptr}},
       "-32603 repo archived: locked"},
      {"edit_issue_comment", {{"id", 77}, {"body", "new"}, {"index", 1}}, "PATCH", "/api/v1/repos/o/r/issues/comments/77",
       fake_forge::json(200, {{"id", 77}, {"body", "new"}}), {{"body", "new"}, {"updated_at", nullptr}}, ""},
      {"edit_issue_comment", {{"id", 77}, {"body", "new"}}, "PATCH", "/api/v1/repos/o/r/issues/comments/77",
       fake_forge::raw(204, ""), {{"body", "new"}, {"updated_at", nullptr}}, "null"},
      {"edit_issue_comment", {{"id", 77}, {"body", "new"}}, "PATCH", "/api/v1/repos/o/r/issues/comments/77",
       fake_forge::raw(200, "not json"), {{"body", "new"}, {"updated_at", nullptr}},
       "-32603 the response from rivozud was not properly structured"},
      {"edit_issue_comment", {{"id", -1}, {"body", "new"}}, "PATCH", "/api/v1/repos/o/r/issues/comments/-1",
       fake_forge::json(404, {{"message", "no comment"}}), {{"body", "new"}, {"updated_at", nullptr}},
       "-32603 not found: no comment"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script(c.method, c.path, {c.answer});
    json args = c.args;
    args.update({{"owner", "o"}, {"repo", "r"}});
    auto r = h.call(c.tool, args);
    if (c.result.empty()) {
      // Must stop here on an error, since the next line dereferences the result.
      ASSERT_TRUE(r.has_value()) << error_text(r);
      EXPECT_EQ(json::parse(*r)["id"], c.answer.body.empty() ? json() : json::parse(c.answer.body)["id"]);
    } else if (c.result.starts_with("-326")) {
      EXPECT_EQ(error_text(r), c.result);
    } else {
      EXPECT_EQ(r.value_or(error_text(r)), c.result);
    }
    // Also checked for failed calls: id -1 still reaches the forge, and the stray "index" of the
    // first edit row appears in neither path nor body.
    EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{c.method + " " + c.path, c.body}})) << c.tool << " " << c.args;
  }
}

}  // namespace
