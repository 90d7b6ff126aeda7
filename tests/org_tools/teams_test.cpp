// Teams: the every-page listing, one-page listings of 20, full option bodies with the
// permission check, and the hand-built answers of grants, removals and deletion.
#include "org_tools/fixture.hpp"

namespace {

using namespace org_tools;

TEST(Teams, ListingsAndPages) {
  const json team = {{"id", 4}, {"name", "core"}};
  struct Case {
    const char* tool;
    json args;
    std::string route;
    std::vector<Answer> answers;
    std::vector<std::string> sent;
    std::size_t items;
  } cases[] = {
      {"list_teams", {{"org", "o"}}, "/api/v1/orgs/o/teams",
       {fake_forge::json(200, json::array(), {{"x-total-count", "0"}})}, {"GET /api/v1/orgs/o/teams"}, 0},
      {"list_teams", {{"org", "o"}}, "/api/v1/orgs/o/teams",
       {fake_forge::json(200, json::array({team, team}), {{"x-total-count", "3"}}),
        fake_forge::json(200, json::array({team}), {{"x-total-count", "3"}})},
       {"GET /api/v1/orgs/o/teams", "GET /api/v1/orgs/o/teams?page=2"}, 3},
      {"list_team_repos", {{"id", 4}}, "/api/v1/teams/4/repos", {fake_forge::json(200, json::array({{{"id", 1}}}))},
       {"GET /api/v1/teams/4/repos?page=1&limit=20"}, 1},
      {"list_team_repos", {{"id", 4}, {"page", 3u}}, "/api/v1/teams/4/repos", {fake_forge::json(200, json::array())},
       {"GET /api/v1/teams/4/repos?page=3&limit=20"}, 0},
      {"list_team_repos", {{"id", 4}, {"page", 0u}}, "/api/v1/teams/4/repos", {fake_forge::json(200, json::array())},
       {"GET /api/v1/teams/4/repos?page=0&limit=20"}, 0},
      {"list_team_members", {{"id", -4}}, "/api/v1/teams/-4/members",
       {fake_forge::json(200, json::array({{{"login", "al"}}}))}, {"GET /api/v1/teams/-4/members?page=1&limit=20"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.back());
    Harness h;
    h.forge.script("GET", c.route, c.answers);
    EXPECT_EQ(h.ok(c.tool, c.args).size(), c.items);
    EXPECT_EQ(lines(h.forge), c.sent);
  }
}

TEST(Teams, ListingFailures) {
  struct Case {
    const char* tool;
    json args;
    std::string route;
    std::vector<Answer> answers;
    std::string error;
  } cases[] = {
      {"list_teams", {{"org", "o"}}, "/api/v1/orgs/o/teams", {fake_forge::json(200, json::array())},
       "-32603 the response from rivozud was not properly structured"},
      {"list_teams", {{"org", "o"}}, "/api/v1/orgs/o/teams",
       {fake_forge::json(200, json::array({{{"id", 1}}}), {{"x-total-count", "2"}}),
        fake_forge::json(500, json::object())},
       "-32603 unexpected status code 500 Internal Server Error"},
      {"list_team_members", {{"id", 4}}, "/api/v1/teams/4/members",
       {fake_forge::json(404, {{"message", "no team"}})}, "-32603 not found: no team"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("GET", c.route, c.answers);
    EXPECT_EQ(error_text(h.call(c.tool, c.args)), c.error);
  }
}

TEST(Teams, CreateAndEditBodies) {
  const json team = {{"id", 4}, {"name", "core"}, {"permission", "write"}};
  struct Case {
    const char* tool;
    json args;
    std::string line;
    std::string body;
  } cases[] = {
      {"create_team", {{"org", "o"}, {"name", "core"}}, "POST /api/v1/orgs/o/teams",
       R"({"can_create_org_repo":null,"description":null,"includes_all_repositories":null,"name":"core","permission":null,"units":null,"units_map":null})"},
      {"create_team",
       {{"org", "o"}, {"name", "core"}, {"description", "d"}, {"permission", "WRITE"},
        {"can_create_org_repo", false}, {"includes_all_repositories", true}},
       "POST /api/v1/orgs/o/teams",
       R"({"can_create_org_repo":false,"description":"d","includes_all_repositories":true,"name":"core","permission":"write","units":null,"units_map":null})"},
      {"edit_team", {{"id", 4}, {"name", "core"}}, "PATCH /api/v1/teams/4",
       R"({"can_create_org_repo":null,"description":null,"includes_all_repositories":null,"name":"core","permission":null,"units":null,"units_map":null})"},
      {"edit_team", {{"id", 4}, {"name", "core"}, {"permission", "Admin"}, {"units", {"x"}}}, "PATCH /api/v1/teams/4",
       R"({"can_create_org_repo":null,"description":null,"includes_all_repositories":null,"name":"core","permission":"admin","units":null,"units_map":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.args.dump());
    Harness h;
    h.forge.script("POST", "/api/v1/orgs/o/teams", {fake_forge::json(201, team)});
    h.forge.script("PATCH", "/api/v1/teams/4", {fake_forge::json(200, team)});
    auto got = h.ok(c.tool, c.args);
    EXPECT_EQ(got["id"], 4);
    EXPECT_TRUE(got["units_map"].is_null());
    expect_only_request(h.forge, c.line, c.body);
  }
}

TEST(Teams, PermissionRefusals) {
  const std::string choices = "; expected one of read|write|admin";
  struct Case {
    const char* tool;
    json args;
    std::string error;
  } cases[] = {
      {"create_team", {{"org", "o"}, {"name", "n"}, {"permission", "owner"}},
       "-32600 unknown permission `owner`" + choices},
      {"edit_team", {{"id", 1}, {"name", "n"}, {"permission", "Write "}}, "-32600 unknown permission `Write `" + choices},
      {"edit_team", {{"id", 1}, {"name", "n"}, {"permission", ""}}, "-32600 unknown permission ``" + choices},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(error_text(h.call(c.tool, c.args)), c.error);
    EXPECT_TRUE(h.forge.requests().empty());
  }
}

TEST(Teams, CreateFailure) {
  Harness h;
  h.forge.script("POST", "/api/v1/orgs/o/teams", {fake_forge::json(422, {{"message", "team exists"}})});
  EXPECT_EQ(error_text(h.call("create_team", {{"org", "o"}, {"name", "n"}})), "-32603 validation failed: team exists");
}

TEST(Teams, HandBuiltAnswers) {
  struct Case {
    const char* tool;
    json args;
    std::string method, path;
    std::string answer;  // exact text
  } cases[] = {
      {"delete_team", {{"id", 7}}, "DELETE", "/api/v1/teams/7", "{\n  \"deleted\": true,\n  \"id\": 7\n}"},
      {"delete_team", {{"id", -7}}, "DELETE", "/api/v1/teams/-7", "{\n  \"deleted\": true,\n  \"id\": -7\n}"},
      {"add_team_repo", {{"id", 7}, {"org", "my org"}, {"repo", "a/b"}}, "PUT", "/api/v1/teams/7/repos/my%20org/a%2Fb",
       "{\n  \"added\": true,\n  \"id\": 7,\n  \"org\": \"my org\",\n  \"repo\": \"a/b\"\n}"},
      {"remove_team_repo", {{"id", 7}, {"org", "o"}, {"repo", "r"}}, "DELETE", "/api/v1/teams/7/repos/o/r",
       "{\n  \"id\": 7,\n  \"org\": \"o\",\n  \"removed\": true,\n  \"repo\": \"r\"\n}"},
      {"add_team_member", {{"id", 7}, {"username", "Al"}}, "PUT", "/api/v1/teams/7/members/Al",
       "{\n  \"added\": true,\n  \"id\": 7,\n  \"username\": \"Al\"\n}"},
      {"remove_team_member", {{"id", 7}, {"username", "al"}}, "DELETE", "/api/v1/teams/7/members/al",
       "{\n  \"id\": 7,\n  \"removed\": true,\n  \"username\": \"al\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Harness h;
    h.server = make_server(h.forge, true, true);
    h.forge.script(c.method, c.path, {fake_forge::raw(204, "")});
    auto r = h.call(c.tool, c.args);
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(*r, c.answer);
    EXPECT_EQ(sent(h.forge), (std::vector<Sent>{{c.method + " " + c.path, json()}}));
  }
}

TEST(Teams, FailedChangesAnswerNoObject) {
  struct Case {
    const char* tool;
    json args;
    std::string method, path;
    Answer answer;
    std::string error;
  } cases[] = {
      {"add_team_repo", {{"id", 7}, {"org", "o"}, {"repo", "r"}}, "PUT", "/api/v1/teams/7/repos/o/r",
       fake_forge::json(403, {{"message", "not an org repo"}}), "-32603 access denied: not an org repo"},
      {"remove_team_repo", {{"id", 7}, {"org", "o"}, {"repo", "r"}}, "DELETE", "/api/v1/teams/7/repos/o/r",
       fake_forge::json(404, json::object()), "-32603 not found"},
      {"add_team_member", {{"id", 7}, {"username", "u"}}, "PUT", "/api/v1/teams/7/members/u",
       fake_forge::json(200, json::object()), "-32603 unexpected status code 200 OK"},
      {"delete_team", {{"id", 7}}, "DELETE", "/api/v1/teams/7", fake_forge::json(404, {{"message", "gone"}}),
       "-32603 not found: gone"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.server = make_server(h.forge, true, true);
    h.forge.script(c.method, c.path, {c.answer});
    EXPECT_EQ(error_text(h.call(c.tool, c.args)), c.error);
  }
}

}  // namespace
