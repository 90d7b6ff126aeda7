// Reading users: lookup, search, repositories, stars and organisations.
#include "user_tools/fixture.hpp"

namespace {

using namespace user_tools;

// Checks the tools that read users, repositories, stars and organisations, mostly by comparing the
// answer and the exact request target. Arguments are validated and normalised first, then placed
// in the path or query, and the forge's JSON is decoded into known fields before it is answered.
// Fields the record type does not know disappear and missing ones become null. Path values are
// escaped so that a slash or space stays inside one segment. These tools send a single request per
// call, even where the forge announces more records.
TEST(GetUser, NameIsOnePathSegment) {
  Harness h;
  h.forge.script("GET", "/api/v1/users/a%2Fb%20c", {fake_forge::json(200, {{"id", 7}, {"login", "a/b c"}, {"x", 1}})});
  h.forge.script("GET", "/api/v1/users/ghost", {fake_forge::json(404, {{"message", "user does not exist"}})});
  auto got = h.ok("get_user", {{"username", "a/b c"}});
  EXPECT_EQ(got["login"], "a/b c");
  EXPECT_FALSE(got.contains("x"));
  EXPECT_TRUE(got["email"].is_null());
  EXPECT_EQ(error_text(h.call("get_user", {{"username", "ghost"}})), "-32603 not found: user does not exist");
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/users/a%2Fb%20c", "GET /api/v1/users/ghost"}));
}

// The status supplies "unauthorized" and the forge's own message follows it unchanged.
TEST(Whoami, AnonymousRefusalIsTheForgesText) {
  Harness h;
  h.forge.script("GET", "/api/v1/user", {fake_forge::json(401, {{"message", "token is required"}})});
  EXPECT_EQ(error_text(h.call("whoami", json::object())), "-32603 unauthorized: token is required");
}

// `sort` is matched without regard to case and sent in lower case; q, uid and sort keep that order
// however they were given. A null argument is left out, but an empty `q` is sent as `q=`. In the
// query a space becomes '+', not the %20 used in paths.
TEST(SearchUsers, QueryOrderAndSortNames) {
  struct Case {
    json args;
    std::string target;
  } cases[] = {
      {json::object(), "/api/v1/users/search"},
      {{{"sort", "Newest"}}, "/api/v1/users/search?sort=newest"},
      {{{"sort", "REVERSEALPHABETICALLY"}, {"uid", -3}, {"q", "a b&c"}},
       "/api/v1/users/search?q=a+b%26c&uid=-3&sort=reversealphabetically"},
      {{{"q", ""}, {"sort", nullptr}}, "/api/v1/users/search?q="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Harness h;
    // Scripted without a query, so one script fits all cases; the query is checked at the end.
    h.forge.script("GET", "/api/v1/users/search",
                   {fake_forge::json(200, {{"ok", true}, {"data", {{{"login", "al"}, {"id", 1}}}}, {"extra", 1}})});
    auto r = h.call("search_users", c.args);
    // Must hold before `*r` is read; the error text is shown if it does not.
    ASSERT_TRUE(r.has_value()) << error_text(r);
    auto got = json::parse(*r);
    // Exactly `data` and `ok` remain of the three members sent.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["data"][0]["login"], "al");
    // "data" before "ok", as the forge's result object declares them.
    EXPECT_LT(r->find("\"data\""), r->find("\"ok\""));
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target});
  }
}

// Missing members are allowed and become null, but a member of the wrong type spoils the whole
// answer, even deep inside: a numeric `login` fails the search. Broken JSON and a list in place of
// the object give the same error. For the 500 the status is reported and the unreadable body does
// not matter.
TEST(SearchUsers, ResultShapes) {
  struct Case {
    Answer answer;
    std::string expected;  // the answer text, or the error
  } cases[] = {
      {fake_forge::json(200, json::object()), "{\n  \"data\": null,\n  \"ok\": null\n}"},
      {fake_forge::json(200, {{"ok", false}, {"data", json::array()}}), "{\n  \"data\": [],\n  \"ok\": false\n}"},
      {fake_forge::json(200, {{"ok", "yes"}}), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::json(200, {{"data", {{"login", 5}}}}), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::json(200, json::array()), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::raw(200, "{"), "-32603 the response from rivozud was not properly structured"},
      {fake_forge::raw(500, "oops"), "-32603 unexpected status code 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", "/api/v1/users/search", {c.answer});
    auto r = h.call("search_users", json::object());
    // Reduces success and failure to one text; the scripted body identifies the case when the
    // check fails.
    EXPECT_EQ(r ? *r : error_text(r), c.expected) << c.answer.body;
  }
}

// An empty sort is an unknown value, not an unset one, and a leading space is not trimmed.
// Ignoring case does not help "Stars", as the list holds `moststars` and `feweststars` but no bare
// form. The message quotes the value as typed.
TEST(EnumeratedArguments, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* tool;
    json args;
    std::string error;
  } cases[] = {
      {"search_users", {{"sort", ""}},
       "unknown sort ``; expected one of oldest|newest|alphabetically|reversealphabetically|recentupdate|leastupdate"},
      {"search_users", {{"sort", " newest"}},
       "unknown sort ` newest`; expected one of oldest|newest|alphabetically|reversealphabetically|recentupdate|"
       "leastupdate"},
      {"list_my_repos", {{"order_by", "Stars"}},
       "unknown order_by `Stars`; expected one of name|id|newest|oldest|recentupdate|leastupdate|alphabetically|"
       "reversealphabetically|size|reversesize|gitsize|reversegitsize|lfssize|reverselfssize|moststars|"
       "feweststars|mostforks|fewestforks"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(error_text(h.call(c.tool, c.args)), "-32600 " + c.error) << c.tool;
    // Proves that the value is checked on this side and not left to the forge.
    EXPECT_TRUE(h.forge.requests().empty());
    // Without a forge client, its failure is reported instead.
    EXPECT_EQ(error_text(call(server_without_client(), c.tool, c.args)), "-32603 scheme must be http or https");
  }
}

// `page` and `limit=50` are sent even when no page is given, a null page counting as 1. Values are
// not corrected: 0 goes out as 0, and 4294967295, the largest 32-bit unsigned number, arrives
// without wrapping. `order_by` stands before both and is lowered, so "GitSize" becomes `gitsize`.
TEST(RepositoryListings, OnePageOfFifty) {
  struct Case {
    const char* tool;
    json args;
    std::string target;
  } cases[] = {
      {"list_user_repos", {{"username", "u"}}, "/api/v1/users/u/repos?page=1&limit=50"},
      {"list_user_repos", {{"username", "u"}, {"page", 0u}}, "/api/v1/users/u/repos?page=0&limit=50"},
      {"list_user_starred", {{"username", "u v"}, {"page", 4294967295u}},
       "/api/v1/users/u%20v/starred?page=4294967295&limit=50"},
      {"list_my_starred", {{"page", nullptr}}, "/api/v1/user/starred?page=1&limit=50"},
      {"list_my_starred", {{"page", 3u}}, "/api/v1/user/starred?page=3&limit=50"},
      {"list_my_repos", json::object(), "/api/v1/user/repos?page=1&limit=50"},
      // Accepted although the field description does not name it.
      {"list_my_repos", {{"order_by", "GitSize"}, {"page", 2u}}, "/api/v1/user/repos?order_by=gitsize&page=2&limit=50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Harness h;
    // Cuts the target at '?' to get the path for the script.
    h.forge.script("GET", c.target.substr(0, c.target.find('?')),
                   {fake_forge::json(200, {{{"id", 1}, {"full_name", "u/r"}, {"unknown", true}}})});
    auto got = h.ok(c.tool, c.args);
    // Guards the access to the first record below.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["full_name"], "u/r");
    EXPECT_FALSE(got[0].contains("unknown"));
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{"GET " + c.target});
  }
}

// The last script returns an object where a list is required, which is a malformed response and
// not an empty listing.
TEST(RepositoryListings, EmptyAndFailing) {
  Harness h;
  h.forge.script("GET", "/api/v1/users/none/repos", {fake_forge::json(200, json::array())});
  h.forge.script("GET", "/api/v1/users/gone/starred", {fake_forge::json(404, {{"message", "no such user"}})});
  h.forge.script("GET", "/api/v1/user/repos", {fake_forge::json(200, {{"not", "a list"}})});
  EXPECT_EQ(h.call("list_user_repos", {{"username", "none"}}).value_or("<error>"), "[]");
  EXPECT_EQ(error_text(h.call("list_user_starred", {{"username", "gone"}})), "-32603 not found: no such user");
  EXPECT_EQ(error_text(h.call("list_my_repos", json::object())),
            "-32603 the response from rivozud was not properly structured");
}

// The header claims 99 organisations, yet one request is made and one record answered. The `page`
// given to the first tool is ignored: its request has no query.
TEST(OrganisationListings, OneRequestEach) {
  Harness h;
  // The outer braces make a list, holding one object with two members.
  const json orgs = {{{"id", 2}, {"name", "acme"}}};
  h.forge.script("GET", "/api/v1/user/orgs", {fake_forge::json(200, orgs, {{"x-total-count", "99"}})});
  h.forge.script("GET", "/api/v1/users/a%2Fb/orgs", {fake_forge::json(200, orgs)});
  auto mine = h.ok("list_my_orgs_for_user", {{"page", 5}});
  EXPECT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["name"], "acme");
  // Both paths return the same body, so the two answers must be equal as a whole.
  EXPECT_EQ(h.ok("list_user_orgs", {{"username", "a/b"}}), mine);
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/user/orgs", "GET /api/v1/users/a%2Fb/orgs"}));
}

}  // namespace
