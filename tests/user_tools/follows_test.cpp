// Follows and blocks: the two collecting listings, the two single-request ones and the
// four relation changes with their hand-built answers.
#include "user_tools/fixture.hpp"

namespace {

using namespace user_tools;

// Checks the follow and block tools against scripted pages and statuses. The two following
// listings request page after page until they hold as many records as `x-total-count` says or a
// page comes back empty, while the follower listings stop after one request. The relation changes
// send a request without a body and build their answer from the given username. `users` makes
// records with consecutive ids, so a lost, repeated or misplaced record shows up as a wrong id,
// and `total` makes the header that drives the paging.
json users(int from, int to) { return numbered(from, to, "login", "u"); }

// The count is passed as text, as header values are; "0" and a missing header are different cases
// for the collecting listings.
fake_forge::Headers total(const char* n) { return {{"x-total-count", n}}; }

// Pages of 30 and 15 records add up to the total of 45, so collecting stops there and no page 3 is
// requested.
TEST(Following, CollectsEveryPage) {
  struct Case {
    const char* tool;
    json args;
    std::string path;
  } cases[] = {
      {"list_user_following", {{"username", "a b"}}, "/api/v1/users/a%20b/following"},
      {"list_my_following", json::object(), "/api/v1/user/following"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Harness h;
    // The first request carries no `page` parameter; numbering starts with `?page=2`.
    h.forge.script("GET", c.path, {fake_forge::json(200, users(1, 30), total("45"))});
    h.forge.script("GET", c.path + "?page=2", {fake_forge::json(200, users(31, 45), total("45"))});
    auto got = h.ok(c.tool, c.args);
    ASSERT_EQ(got.size(), 45u);
    // Position 30 must hold id 31, the first record of the second page, which proves that pages
    // are appended in order.
    for (int i = 0; i < 45; ++i) EXPECT_EQ(got[i]["id"], i + 1);
    EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET " + c.path, "GET " + c.path + "?page=2"}));
  }
}

TEST(Following, EndsAndFailures) {
  const std::string path = "/api/v1/users/u/following";
  struct Case {
    const char* name;
    // An empty `second` means that no second page is scripted, for cases that must end after one
    // request.
    std::vector<Answer> first, second;
    std::string expected;  // answer text or error
    // Tells apart endings with the same kind of answer: collecting on to an empty page costs a
    // second request, a total of zero does not.
    std::size_t requests;
  } cases[] = {
      {"total zero", {fake_forge::json(200, json::array(), total("0"))}, {}, "[]", 1},
      {"empty page below the total",
       {fake_forge::json(200, users(1, 2), total("10"))},
       {fake_forge::json(200, json::array(), total("10"))},
       "ids 1,2",
       2},
      {"no total", {fake_forge::json(200, users(1, 2))}, {}, "-32603 the response from rivozud was not properly structured", 1},
      {"later page fails",
       {fake_forge::json(200, users(1, 2), total("4"))},
       {fake_forge::json(404, {{"message", "gone"}})},
       "-32603 not found: gone",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.forge.script("GET", path, c.first);
    if (!c.second.empty()) h.forge.script("GET", path + "?page=2", c.second);
    auto r = h.call("list_user_following", {{"username", "u"}});
    // Taken for every outcome and replaced below when the call succeeded, so one string serves for
    // both answers and errors.
    std::string got = error_text(r);
    if (r) {
      auto list = json::parse(*r);
      got = list.empty() ? "[]" : "ids";
      // Ids 1 and 2 turn "ids" into "ids 1" and then "ids 1,2". For an empty list the loop does
      // not run and "[]" stands.
      for (std::size_t i = 0; i < list.size(); ++i) got += (i ? "," : " ") + list[i]["id"].dump();
    }
    // When a later page fails, the error replaces the whole answer; the two users already
    // collected are not returned.
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(h.forge.requests().size(), c.requests);
  }
}

// The header promises 100 followers, yet the answer holds the 30 of the first page. The second
// listing gets no total at all and still succeeds, unlike the following listings.
TEST(Followers, OnlyTheFirstPage) {
  Harness h;
  h.forge.script("GET", "/api/v1/users/u/followers", {fake_forge::json(200, users(1, 30), total("100"))});
  h.forge.script("GET", "/api/v1/user/followers", {fake_forge::json(200, json::array())});
  EXPECT_EQ(h.ok("list_user_followers", {{"username", "u"}}).size(), 30u);
  EXPECT_EQ(h.call("list_my_followers", json::object()).value_or("<error>"), "[]");
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/users/u/followers", "GET /api/v1/user/followers"}));
}

// Unfollowing is a DELETE on the path used for following, but unblocking is a PUT on a path of its
// own. The slash is escaped in the request, while the answer repeats the username as given.
TEST(Relations, RequestsAndAnswers) {
  struct Case {
    const char* tool;
    std::string request;
    std::string answer;
  } cases[] = {
      {"follow_user", "PUT /api/v1/user/following/Al%2Fx", "{\n  \"followed\": true,\n  \"username\": \"Al/x\"\n}"},
      {"unfollow_user", "DELETE /api/v1/user/following/Al%2Fx",
       "{\n  \"followed\": false,\n  \"username\": \"Al/x\"\n}"},
      {"block_user", "PUT /api/v1/user/block/Al%2Fx", "{\n  \"blocked\": true,\n  \"username\": \"Al/x\"\n}"},
      {"unblock_user", "PUT /api/v1/user/unblock/Al%2Fx", "{\n  \"blocked\": false,\n  \"username\": \"Al/x\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Harness h;
    // Splits the expected request into method and path: in "PUT /api/..." the space is at 3, so
    // the method is the first three characters and the path starts at 4.
    auto space = c.request.find(' ');
    // The 204 has an empty body, so the answer's members cannot come from the forge.
    h.forge.script(c.request.substr(0, space), c.request.substr(space + 1), {fake_forge::raw(204, "")});
    EXPECT_EQ(h.call(c.tool, {{"username", "Al/x"}}).value_or("<error>"), c.answer);
    ASSERT_EQ(sent(h.forge), (std::vector<Sent>{{c.request, json()}}));
  }
}

// A message in the error body is appended after the status text; the 404 with an empty object
// gives plain "not found". A 200 on unfollow is an error too, although it is a success status,
// since the tool expects the 204 used above.
TEST(Relations, ForgeRefusals) {
  Harness h;
  h.forge.script("PUT", "/api/v1/user/block/me", {fake_forge::json(422, {{"message", "cannot block yourself"}})});
  h.forge.script("PUT", "/api/v1/user/following/ghost", {fake_forge::json(404, json::object())});
  h.forge.script("DELETE", "/api/v1/user/following/x", {fake_forge::json(200, json::object())});
  EXPECT_EQ(error_text(h.call("block_user", {{"username", "me"}})), "-32603 validation failed: cannot block yourself");
  EXPECT_EQ(error_text(h.call("follow_user", {{"username", "ghost"}})), "-32603 not found");
  EXPECT_EQ(error_text(h.call("unfollow_user", {{"username", "x"}})), "-32603 unexpected status code 200 OK");
}

}  // namespace
