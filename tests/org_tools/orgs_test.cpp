// Organisations: reading, listing pages, creation and editing with the visibility check.
#include "org_tools/fixture.hpp"

namespace {

using namespace org_tools;

// Checks the organisation tools from arguments to request and from the forge's answer back to the
// tool's text. Read cases script one GET route and compare the request line received, then the
// shape of the answer. Write cases compare the request body as text, because key order and
// explicit nulls are part of what is tested. Visibility values are checked before sending, so a
// refused value must leave the forge without a request.
TEST(OrgReads, RequestsAndAnswers) {
  // The `unknown` key is not a field of the record. Its absence from the answers shows that they
  // are rebuilt from known fields and not passed through.
  const json org = {{"id", 3}, {"username", "o"}, {"unknown", "dropped"}};
  const json repo = {{"id", 9}, {"name", "r"}};
  // The page is 1 when unset or null, but 0 is sent as given. `list_my_orgs` takes no page, so the
  // 5 leaves no trace in its request. 4294967295 is the largest unsigned 32-bit value and must
  // arrive without wrapping. In `a/b` the slash becomes `%2F`, or it would split the name into two
  // path segments.
  struct Case {
    const char* tool;
    json args;
    // The route has no query, so a wrong page would still get its answer and be caught by the
    // comparison with the target.
    std::string route;   // scripted path
    Answer answer;
    std::string target;  // what the forge must have received
  } cases[] = {
      {"get_org", {{"org", "o"}}, "/api/v1/orgs/o", fake_forge::json(200, org), "GET /api/v1/orgs/o"},
      {"get_org", {{"org", ""}}, "/api/v1/orgs/", fake_forge::json(200, org), "GET /api/v1/orgs/"},
      {"list_orgs", json::object(), "/api/v1/orgs", fake_forge::json(200, json::array({org})),
       "GET /api/v1/orgs?page=1"},
      {"list_orgs", {{"page", 0u}}, "/api/v1/orgs", fake_forge::json(200, json::array({org})),
       "GET /api/v1/orgs?page=0"},
      {"list_orgs", {{"page", nullptr}}, "/api/v1/orgs", fake_forge::json(200, json::array({org})),
       "GET /api/v1/orgs?page=1"},
      {"list_my_orgs", {{"page", 5}}, "/api/v1/user/orgs", fake_forge::json(200, json::array({org})),
       "GET /api/v1/user/orgs"},
      {"list_org_repos", {{"org", "a/b"}, {"page", 4294967295u}}, "/api/v1/orgs/a%2Fb/repos",
       fake_forge::json(200, json::array({repo})), "GET /api/v1/orgs/a%2Fb/repos?page=4294967295"},
      {"list_org_members", {{"org", "o"}}, "/api/v1/orgs/o/members", fake_forge::json(200, json::array()),
       "GET /api/v1/orgs/o/members?page=1"},
      {"list_org_public_members", {{"org", "o"}, {"page", 2u}}, "/api/v1/orgs/o/public_members",
       fake_forge::json(200, json::array({{{"login", "al"}}})), "GET /api/v1/orgs/o/public_members?page=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Harness h;
    h.forge.script("GET", c.route, {c.answer});
    auto got = h.ok(c.tool, c.args);
    EXPECT_EQ(lines(h.forge), std::vector<std::string>{c.target});
    // The scripted body decides which checks apply: an array for listings, an object for a single
    // organisation.
    const json& sent_back = json::parse(c.answer.body);
    if (sent_back.is_array()) {
      // Stops the test on a length mismatch, before the first element is looked at. The member
      // listing is scripted empty and ends here.
      ASSERT_EQ(got.size(), sent_back.size());
      if (!got.empty()) EXPECT_FALSE(got[0].contains("unknown"));
    } else {
      EXPECT_EQ(got["username"], "o");
      EXPECT_TRUE(got.contains("full_name"));  // the record's fields, absent ones null
      EXPECT_TRUE(got["full_name"].is_null());
      EXPECT_FALSE(got.contains("unknown"));
    }
  }
}

// The raw text is searched, because parsing it into a sorted json object would lose the order. The
// forge sends two fields in another order, which must not influence the answer.
TEST(OrgReads, RecordKeepsTheForgeOrder) {
  Harness h;
  h.forge.script("GET", "/api/v1/orgs/o", {fake_forge::json(200, {{"username", "o"}, {"id", 3}})});
  auto text = h.call("get_org", {{"org", "o"}});
  ASSERT_TRUE(text.has_value()) << error_text(text);
  // Organization's fields in the description's order: avatar_url first, website last.
  EXPECT_EQ(text->rfind("{\n  \"avatar_url\": null,", 0), 0u) << *text;
  // The closing brace in the pattern pins `website` to the end of the record.
  EXPECT_NE(text->find("\"website\": null\n}"), std::string::npos) << *text;
}

// An object answered with a list and a list answered with an object give the same error. The
// forge's message is appended for the 404 and the 401 that carry one. The `..` name is refused
// with -32600, the code for an invalid request, not with the -32603 used for failures at the
// forge.
TEST(OrgReads, Failures) {
  struct Case {
    const char* tool;
    json args;
    std::string route;
    Answer answer;
    std::string error;
  } cases[] = {
      {"get_org", {{"org", "o"}}, "/api/v1/orgs/o", fake_forge::json(404, {{"message", "no such org"}}),
       "-32603 not found: no such org"},
      {"get_org", {{"org", "o"}}, "/api/v1/orgs/o", fake_forge::json(500, json::object()),
       "-32603 unexpected status code 500 Internal Server Error"},
      {"get_org", {{"org", "o"}}, "/api/v1/orgs/o", fake_forge::json(200, json::array()),
       "-32603 the response from rivozud was not properly structured"},
      {"list_my_orgs", json::object(), "/api/v1/user/orgs", fake_forge::json(401, {{"message", "token expired"}}),
       "-32603 unauthorized: token expired"},
      {"list_org_repos", {{"org", "o"}}, "/api/v1/orgs/o/repos", fake_forge::json(200, {{"id", 1}}),
       "-32603 the response from rivozud was not properly structured"},
      {"get_org", {{"org", ".."}}, "/api/v1/orgs/o", fake_forge::json(200, json::object()),
       "-32600 path segment `..` is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Harness h;
    h.forge.script("GET", c.route, {c.answer});
    EXPECT_EQ(error_text(h.call(c.tool, c.args)), c.error);
  }
}

const json kNullOrgOption = {{"description", nullptr}, {"email", nullptr},      {"full_name", nullptr},
                             {"location", nullptr},    {"repo_admin_change_team_access", nullptr},
                             {"visibility", nullptr},  {"website", nullptr}};

// Options that are not set are sent as null, so the key set is fixed for each tool; the edit body
// lacks `username`, as the organisation is named in the path. Visibility is sent in lower case:
// `Private` becomes `private` and `LIMITED` becomes `limited`. A false flag stays false and is not
// mistaken for unset.
TEST(OrgWrites, BodiesCarryEveryMember) {
  struct Case {
    const char* tool;
    json args;
    std::string line;
    std::string body;  // byte for byte
  } cases[] = {
      {"create_org", {{"username", "neworg"}}, "POST /api/v1/orgs",
       R"({"description":null,"email":null,"full_name":null,"location":null,"repo_admin_change_team_access":null,"username":"neworg","visibility":null,"website":null})"},
      {"create_org",
       {{"username", "n"}, {"full_name", "N Org"}, {"description", ""}, {"email", "e@x"}, {"location", "L"},
        {"website", "https://w"}, {"visibility", "Private"}, {"repo_admin_change_team_access", false}},
       "POST /api/v1/orgs",
       R"({"description":"","email":"e@x","full_name":"N Org","location":"L","repo_admin_change_team_access":false,"username":"n","visibility":"private","website":"https://w"})"},
      {"edit_org", {{"org", "o"}}, "PATCH /api/v1/orgs/o",
       R"({"description":null,"email":null,"full_name":null,"location":null,"repo_admin_change_team_access":null,"visibility":null,"website":null})"},
      {"edit_org", {{"org", "a b"}, {"visibility", "LIMITED"}, {"repo_admin_change_team_access", true}},
       "PATCH /api/v1/orgs/a%20b",
       R"({"description":null,"email":null,"full_name":null,"location":null,"repo_admin_change_team_access":true,"visibility":"limited","website":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.args.dump());
    Harness h;
    // The routes for all cases are scripted each time; the request line check below decides
    // whether the right one was used.
    h.forge.script("POST", "/api/v1/orgs", {fake_forge::json(201, {{"id", 5}, {"username", "neworg"}})});
    h.forge.script("PATCH", "/api/v1/orgs/o", {fake_forge::json(200, {{"id", 5}, {"username", "o"}})});
    h.forge.script("PATCH", "/api/v1/orgs/a%20b", {fake_forge::json(200, {{"id", 5}, {"username", "a b"}})});
    // The id 5 exists only in the scripted answers, so it shows that the result comes from the
    // forge's response.
    EXPECT_EQ(h.ok(c.tool, c.args)["id"], 5);
    expect_only_request(h.forge, c.line, c.body);
  }
}

TEST(OrgWrites, VisibilityChoices) {
  const std::string choices = "; expected one of public|limited|private";
  struct Case {
    json visibility;
    std::string sent;   // the body member, when accepted
    std::string error;  // the refusal otherwise
  } cases[] = {
      {"PUBLIC", "public", ""},
      {"Public", "public", ""},
      {"limited", "limited", ""},
      {" public", "", "-32600 unknown visibility ` public`" + choices},
      {"public ", "", "-32600 unknown visibility `public `" + choices},
      {"PUBL\xC4\xB0" "C", "", "-32600 unknown visibility `PUBL\xC4\xB0" "C`" + choices},  // dotted capital I
      {"", "", "-32600 unknown visibility ``" + choices},
      {"Hidden", "", "-32600 unknown visibility `Hidden`" + choices},
  };
  for (const char* tool : {"create_org", "edit_org"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + " " + c.visibility.dump());
      Harness h;
      h.forge.script("POST", "/api/v1/orgs", {fake_forge::json(201, json::object())});
      h.forge.script("PATCH", "/api/v1/orgs/o", {fake_forge::json(200, json::object())});
      // Holds the required argument of both tools, so one object serves either; the key a tool
      // does not need must not disturb it.
      json args = {{"username", "u"}, {"org", "o"}, {"visibility", c.visibility}};
      auto r = h.call(tool, args);
      if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << error_text(r);
        // Stops the test here if nothing was sent, as the next line reads the first request.
        ASSERT_EQ(h.forge.requests().size(), 1u);
        EXPECT_EQ(json::parse(h.forge.requests()[0].body)["visibility"], c.sent);
      } else {
        EXPECT_EQ(error_text(r), c.error);
        // The value is checked before the request is made, so the forge sees nothing of a refused
        // one.
        EXPECT_TRUE(h.forge.requests().empty());
      }
    }
  }
}

// A message from the forge is appended to the error, as in `name taken`; an empty object leaves
// the bare `not found`.
TEST(OrgWrites, ForgeRefusals) {
  Harness h;
  h.forge.script("POST", "/api/v1/orgs", {fake_forge::json(422, {{"message", "name taken"}})});
  h.forge.script("PATCH", "/api/v1/orgs/o", {fake_forge::json(404, json::object())});
  EXPECT_EQ(error_text(h.call("create_org", {{"username", "u"}})), "-32603 validation failed: name taken");
  EXPECT_EQ(error_text(h.call("edit_org", {{"org", "o"}})), "-32603 not found");
}

}  // namespace
