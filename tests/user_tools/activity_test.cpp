// Activity feeds of organisations and users, and the checked `date`.
#include "user_tools/fixture.hpp"

namespace {

using namespace user_tools;

// Calls the two activity tools through a Harness with a scripted forge and compares three things:
// the answer's records, the error texts and the request lines the forge recorded. A valid `date`
// is parsed and written back into the query, while a bad one ends the call before a request is
// sent. The loops build a fresh Harness per case, so the recorded requests belong to that case
// alone. Query order is fixed: `only-performed-by` goes before `date`, and an unset or null
// argument leaves no trace in the target.
TEST(ActivityFeeds, QueryOrder) {
  struct Case {
    const char* tool;
    json args;
    std::string target;
  } cases[] = {
      {"list_org_activity", {{"org", "o/x"}}, "/api/v1/orgs/o%2Fx/activities/feeds"},
      {"list_org_activity", {{"org", "o"}, {"date", "2024-03-07"}}, "/api/v1/orgs/o/activities/feeds?date=2024-03-07"},
      {"list_user_activity", {{"username", "u"}, {"date", nullptr}}, "/api/v1/users/u/activities/feeds"},
      {"list_user_activity", {{"username", "u"}, {"only_performed_by", false}},
       "/api/v1/users/u/activities/feeds?only-performed-by=false"},
      {"list_user_activity", {{"username", "u"}, {"date", "+2024-01-05"}, {"only_performed_by", true}},
       "/api/v1/users/u/activities/feeds?only-performed-by=true&date=2024-01-05"},
      {"list_user_activity", {{"username", "u"}, {"date", "-0001-12-31"}},
       "/api/v1/users/u/activities/feeds?date=-0001-12-31"},
      {"list_user_activity", {{"username", "u"}, {"date", "0000-01-01"}},
       "/api/v1/users/u/activities/feeds?date=0000-01-01"},
      {"list_org_activity", {{"org", "o"}, {"date", "2000-02-29"}}, "/api/v1/orgs/o/activities/feeds?date=2000-02-29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Harness h;
    // The script is keyed by the path without its query; the full target is checked on the
    // recorded request below. For a target without '?', `find` gives npos and `substr` keeps the
    // whole string.
    h.forge.script("GET", c.target.substr(0, c.target.find('?')),
                   {fake_forge::json(200, {{{"id", 1}, {"op_type", "create_repo"}, {"extra", 0}}})});
    auto got = h.ok(c.tool, c.args);
    // Stops the test here if the list is empty, since the next lines index its first record.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["op_type"], "create_repo");
    // `act_user` is missing from the scripted record and comes out as null, while the unknown
    // `extra` is dropped.
    EXPECT_TRUE(got[0]["act_user"].is_null());
    EXPECT_FALSE(got[0].contains("extra"));
    // The date is sent as parsed, not as typed: "+2024-01-05" goes out without its plus sign,
    // "-0001-12-31" keeps its minus.
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target});
  }
}

// The text is read from left to right and the first problem names the reason. "20240105" yields
// the year 2024 and then finds '0' where a dash must stand; "2024-01-32" fails on the day itself,
// while "2024-04-31" reads well and fails only as a whole, as April has 30 days. 1900 has no leap
// day, unlike 2000 in the accepted dates above.
TEST(ActivityFeeds, BadDatesAreRefusedWithTheFirstProblem) {
  struct Case {
    const char* date;
    const char* reason;
  } cases[] = {
      {"2023-02-29", "day was not in range"},
      {"1900-02-29", "day was not in range"},
      {"2024-04-31", "day was not in range"},
      {"2024-01-32", "the 'day' component could not be parsed"},
      {"2024-00-10", "the 'month' component could not be parsed"},
      {"2024-1-05", "the 'month' component could not be parsed"},
      {"24-01-05", "the 'year' component could not be parsed"},
      {"", "the 'year' component could not be parsed"},
      {" 2024-01-05", "the 'year' component could not be parsed"},
      {"20240105", "a character literal was not valid"},
      {"12024-01-05", "a character literal was not valid"},
      {"2024", "a character literal was not valid"},
      {"2024/01/05", "a character literal was not valid"},
      {"2024-01-05T10:00:00", "unexpected trailing characters; the end of input was expected"},
      {"2024-01-05 ", "unexpected trailing characters; the end of input was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    Harness h;
    const std::string expected = std::string("-32600 invalid date (expected YYYY-MM-DD): ") + c.reason;
    EXPECT_EQ(error_text(h.call("list_org_activity", {{"org", "o"}, {"date", c.date}})), expected);
    EXPECT_EQ(error_text(h.call("list_user_activity", {{"username", "u"}, {"date", c.date}})), expected);
    // Covers both calls: neither tool reached the forge.
    EXPECT_TRUE(h.forge.requests().empty());
  }
  // The client comes first: its failure wins over a bad date.
  EXPECT_EQ(error_text(call(server_without_client(), "list_org_activity", {{"org", "o"}, {"date", "x"}})),
            "-32603 scheme must be http or https");
}

// The three paths differ, so one Harness can hold all the answers without one call taking
// another's.
TEST(ActivityFeeds, EmptyAndFailing) {
  Harness h;
  h.forge.script("GET", "/api/v1/orgs/o/activities/feeds", {fake_forge::json(200, json::array())});
  h.forge.script("GET", "/api/v1/users/ghost/activities/feeds", {fake_forge::json(404, {{"message", "user"}})});
  // One record with an `id` of the wrong type fails the whole answer; it is not skipped.
  h.forge.script("GET", "/api/v1/users/u/activities/feeds", {fake_forge::json(200, {{{"id", "not a number"}}})});
  // On a refusal `value_or` supplies a text that cannot equal "[]", so the check fails cleanly and
  // shows what came back.
  EXPECT_EQ(h.call("list_org_activity", {{"org", "o"}}).value_or("<error>"), "[]");
  EXPECT_EQ(error_text(h.call("list_user_activity", {{"username", "ghost"}})), "-32603 not found: user");
  EXPECT_EQ(error_text(h.call("list_user_activity", {{"username", "u"}})),
            "-32603 the response from rivozud was not properly structured");
}

}  // namespace
