// Commit statuses: the own page loop, the lenient reading of each page and the order.
#include "common/tool_harness.hpp"

#include "pallo-core/src/prs.hpp"

namespace {

using namespace tool_test;
using pallo_core::prs::CombinedStatusLenient;
using pallo_core::prs::CommitStatusLenient;

// Checks how the commit status tool gathers pages, reads their bodies and orders the result. The
// page loop numbers its requests from page=1, goes by the total in the header and gives up
// everything when one page fails. The statuses are then sorted by context and written with a fixed
// set of members. The last test skips server and forge and hands bodies straight to the reader, to
// fix which JSON shapes it takes and which it refuses.
const std::string kPage = "/api/v1/repos/o/r/commits/abc/status?page=";

// The body claims a total_count of 9 whatever it holds. The loop must not follow it: a row without
// a total header ends after one page although 9 stands in the body.
json statuses(std::initializer_list<const char*> contexts) {
  json out = json::array();
  for (const char* c : contexts) out.push_back({{"context", c}, {"status", "success"}, {"id", 1}});
  return {{"state", "success"}, {"total_count", 9}, {"statuses", out}};
}

// Puts a space after each context, the last one too, which is why the expected strings end in one
// ("a b c "). A null context becomes "-", and a failed call gives its error text instead.
std::string contexts_of(const server::ToolResult& r) {
  if (!r) return error_text(r);
  std::string out;
  for (const auto& s : json::parse(*r)) out += (s["context"].is_null() ? std::string("-") : s["context"].get<std::string>()) + " ";
  return out;
}

TEST(CommitStatuses, PageLoopStops) {
  // With one status a page, a total of 3 takes exactly three requests: one, two, then three
  // collected. The same total with a null or empty page shows that such a page ends the loop
  // early.
  const fake_forge::Headers total3{{"x-total-count", "3"}};
  struct Case {
    std::string name;
    std::vector<Answer> pages;  // page=1, 2, 3
    std::string contexts;
    std::size_t requests;
  } cases[] = {
      {"no statuses", {fake_forge::json(200, {{"statuses", json::array()}})}, "", 1},
      {"statuses null", {fake_forge::json(200, {{"statuses", nullptr}}, total3)}, "", 1},
      {"three pages up to the total",
       {fake_forge::json(200, statuses({"a"}), total3), fake_forge::json(200, statuses({"b"}), total3),
        fake_forge::json(200, statuses({"c"}), total3)},
       "a b c ", 3},
      {"no total: the first page is all", {fake_forge::json(200, statuses({"a", "b"}))}, "a b ", 1},
      {"a total of zero or less", {fake_forge::json(200, statuses({"a"}), {{"x-total-count", "-1"}})}, "a ", 1},
      {"an empty page below the total",
       {fake_forge::json(200, statuses({"a"}), total3), fake_forge::json(200, json::object(), total3)}, "a ", 2},
      {"a failure on the second page drops the first",
       {fake_forge::json(200, statuses({"a"}), total3), fake_forge::json(404, {{"message", "gone"}})},
       "-32603 not found: gone", 2},
      {"a total that is no number",
       {fake_forge::json(200, statuses({"a"}), {{"x-total-count", "3x"}})},
       "-32603 the response from rivozud was not properly structured", 1},
      {"400 carries the forge's message", {fake_forge::json(400, {{"message", "bad ref"}})}, "-32603 api error: bad ref",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Pages count from 1 while the vector counts from 0, so pages[0] answers page=1.
    for (std::size_t i = 0; i < c.pages.size(); ++i) h.forge.script("GET", kPage + std::to_string(i + 1), {c.pages[i]});
    auto r = h.call("get_pull_request_commit_statuses", {{"owner", "o"}, {"repo", "r"}, {"sha", "abc"}});
    EXPECT_EQ(contexts_of(r), c.contexts);
    // Builds the expected log from the count: 2 means page=1 and then page=2, so a repeated or
    // skipped page is caught as well.
    std::vector<std::string> want;
    for (std::size_t i = 1; i <= c.requests; ++i) want.push_back("GET " + kPage + std::to_string(i));
    EXPECT_EQ(lines(h.forge), want);
  }
}

TEST(CommitStatuses, SortedStablyByContextAndRendered) {
  Harness h;
  // The two entries with context a differ in status, which makes their order visible: they must
  // stay as sent. The entry without a context sorts before the named ones, and "a" comes before
  // "ab".
  h.forge.script("GET", kPage + "1", {fake_forge::json(200, json::parse(R"({"statuses": [
    {"context": "b", "status": "failure"},
    {"status": "pending", "description": "no context"},
    {"context": "a", "status": null, "target_url": "http://ci/1"},
    {"context": "ab", "status": "warning"},
    {"context": "a", "status": "error", "description": "second a", "creator": {"id": 1}}
  ]})"))});
  auto r = h.call("get_pull_request_commit_statuses", {{"owner", "o"}, {"repo", "r"}, {"sha", "abc"}});
  ASSERT_TRUE(r.has_value()) << error_text(r);
  // Absent members appear as null, while id and creator are left out of the answer.
  EXPECT_EQ(json::parse(*r), json::parse(R"([
    {"context": null, "description": "no context", "status": "pending", "target_url": null},
    {"context": "a", "description": null, "status": null, "target_url": "http://ci/1"},
    {"context": "a", "description": "second a", "status": "error", "target_url": null},
    {"context": "ab", "description": null, "status": "warning", "target_url": null},
    {"context": "b", "description": null, "status": "failure", "target_url": null}
  ])"));
  // The comparison above ignores whitespace, so the two-space layout is checked on the raw text
  // here.
  EXPECT_TRUE(r->starts_with("[\n  {\n    \"context\": null,\n")) << *r;
}

TEST(CombinedStatusLenientReading, AcceptsAndRefuses) {
  auto read = [](std::string body) {
    rivozud::Response r;
    r.status = 200;
    r.body = std::move(body);
    return CombinedStatusLenient::from_response(r);
  };
  using Statuses = std::optional<std::vector<CommitStatusLenient>>;
  // An absent or null list is kept apart from an empty one: the first two give no value, [] gives
  // an empty vector. Records may also come as arrays, read by position, where missing trailing
  // members stay empty. A status may be a string or an object with the name as its single key, so
  // {"success": null} reads as success.
  struct Accepted {
    std::string body;
    Statuses statuses;
  } accepted[] = {
      {"{}", std::nullopt},
      {R"({"statuses": null})", std::nullopt},
      {R"({"statuses": []})", std::vector<CommitStatusLenient>{}},
      {"[]", std::nullopt},
      {R"([[{"context": "c"}]])", std::vector<CommitStatusLenient>{{"c", {}, {}, {}}}},
      {R"({"x": {"statuses": 1}, "statuses": [{"status": {"success": null}, "n": [1, {"a": 2}]}]}  )",
       std::vector<CommitStatusLenient>{{{}, {}, "success", {}}}},
      {R"({"statuses": [["c", "d", "error"]]})", std::vector<CommitStatusLenient>{{"c", "d", "error", {}}}},
  };
  for (const auto& c : accepted) {
    auto got = read(c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->statuses, c.statuses) << c.body;
  }
  // Lenient has limits: status names must match exactly, in case and without spaces, a known
  // member may not appear twice, an array may not have more elements than the record has members,
  // and nothing but whitespace may follow the value.
  for (std::string body : {
           "",
           R"({"statuses": [{"status": "Success"}]})",
           R"({"statuses": [{"status": "cancelled"}]})",
           R"({"statuses": [{"status": " success"}]})",
           R"({"statuses": [{"context": 5}]})",
           R"({"statuses": [{"context": "a", "context": "b"}]})",
           R"({"statuses": [], "statuses": []})",
           R"({"statuses": {}})",
           R"([null, null])",
           R"({"statuses": [["a", "b", "success", "u", "extra"]]})",
           R"({} x)",
           "\"text\"",
       }) {
    auto got = read(body);
    ASSERT_FALSE(got.has_value()) << body;
    // Each refusal gives the same general text, so the caller does not learn which part of the
    // body was wrong.
    EXPECT_EQ(got.error().display(), "the response from rivozud was not properly structured") << body;
  }
}

}  // namespace
