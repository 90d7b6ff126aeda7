// Repository lifecycle: reading, editing, creating, forking, migrating, deleting and
// starring; each request byte for byte and each answer.
#include "repo_tools/fixture.hpp"

namespace {

using namespace repo_tools;

// Every member of an option body, unset ones null, then the members the tool sets.
json option_body(std::initializer_list<const char*> members, const json& set) {
  json body;
  for (const char* k : members) body[k] = nullptr;
  if (!set.is_null()) body.update(set);
  return body;
}
json edit_body(const json& set) {
  return option_body(
      {"allow_fast_forward_only_merge", "allow_manual_merge", "allow_merge_commits", "allow_rebase",
       "allow_rebase_explicit", "allow_rebase_update", "allow_squash_merge", "archived", "autodetect_manual_merge",
       "default_allow_maintainer_edit", "default_branch", "default_delete_branch_after_merge", "default_merge_style",
       "default_update_style", "description", "enable_prune", "external_tracker", "external_wiki",
       "globally_editable_wiki", "has_actions", "has_issues", "has_packages", "has_projects", "has_pull_requests",
       "has_releases", "has_wiki", "ignore_whitespace_conflicts", "internal_tracker", "mirror_interval", "name",
       "private", "template", "website", "wiki_branch"},
      set);
}
json create_body(const json& set) {
  return option_body({"auto_init", "default_branch", "description", "gitignores", "issue_labels", "license", "name",
                      "object_format_name", "private", "readme", "template", "trust_model"},
                     set);
}
json migrate_body(const json& set) {
  return option_body({"auth_password", "auth_token", "auth_username", "clone_addr", "description", "issues", "labels",
                      "lfs", "lfs_endpoint", "milestones", "mirror", "mirror_interval", "private", "pull_requests",
                      "releases", "repo_name", "repo_owner", "service", "uid", "wiki"},
                     set);
}

TEST(RepoLifecycle, RequestsAndAnswers) {
  const json o_r = {{"owner", "o"}, {"repo", "r"}};
  struct Case {
    const char* tool;
    json args;
    std::string method, target;
    fake_forge::Answer answer;
    json body;           // the request body (compact, keys sorted); null: none
    std::string result;  // "full_name" of the answered record, the exact text, or "-326xx message"
  } cases[] = {
      {"get_repo", o_r, "GET", "/api/v1/repos/o/r", fake_forge::json(200, repository("o/r")), nullptr, "o/r"},
      {"get_repo", {{"owner", "a/b"}, {"repo", "c d"}}, "GET", "/api/v1/repos/a%2Fb/c%20d",
       fake_forge::json(404, {{"message", "repo missing"}}), nullptr, "-32603 not found: repo missing"},
      {"edit_repo", {{"owner", "o"}, {"repo", "r"}, {"private", false}}, "PATCH", "/api/v1/repos/o/r",
       fake_forge::json(200, repository("o/r")), edit_body({{"private", false}}), "o/r"},
      {"edit_repo", {{"owner", "o"}, {"repo", "r"}, {"has_wiki", nullptr}}, "PATCH", "/api/v1/repos/o/r",
       fake_forge::json(200, repository("o/r")), edit_body({}), "o/r"},
      {"edit_repo",
       {{"owner", "o"}, {"repo", "r"}, {"name", "n"}, {"description", ""}, {"website", "not a url"}, {"archived", true},
        {"default_branch", "dev"}, {"has_issues", false}, {"has_wiki", true}, {"has_pull_requests", false}},
       "PATCH", "/api/v1/repos/o/r", fake_forge::json(422, {{"message", "bad website"}}),
       edit_body({{"name", "n"}, {"description", ""}, {"website", "not a url"}, {"archived", true},
                  {"default_branch", "dev"}, {"has_issues", false}, {"has_wiki", true}, {"has_pull_requests", false}}),
       "-32603 validation failed: bad website"},
      {"create_user_repo", {{"name", "n"}}, "POST", "/api/v1/user/repos", fake_forge::json(201, repository("me/n")),
       create_body({{"name", "n"}}), "me/n"},
      // `org` goes nowhere for the user's own repository.
      {"create_user_repo",
       {{"org", "acme"}, {"name", "n"}, {"description", "d"}, {"private", true}, {"auto_init", true},
        {"default_branch", "main"}, {"readme", "Default"}, {"license", "MIT"}, {"gitignores", "Go,C"}},
       "POST", "/api/v1/user/repos", fake_forge::json(201, repository("me/n")),
       create_body({{"name", "n"}, {"description", "d"}, {"private", true}, {"auto_init", true},
                    {"default_branch", "main"}, {"readme", "Default"}, {"license", "MIT"}, {"gitignores", "Go,C"}}),
       "me/n"},
      {"create_user_repo", {{"name", "n"}}, "POST", "/api/v1/user/repos", fake_forge::json(409, {{"message", "taken"}}),
       create_body({{"name", "n"}}), "-32603 status code 409: taken"},
      {"create_org_repo", {{"org", "acme"}, {"name", "n"}}, "POST", "/api/v1/orgs/acme/repos",
       fake_forge::json(201, repository("acme/n")), create_body({{"name", "n"}}), "acme/n"},
      // An empty organisation passes the check and becomes an empty segment.
      {"create_org_repo", {{"org", ""}, {"name", "n"}}, "POST", "/api/v1/orgs//repos",
       fake_forge::json(404, json::object()), create_body({{"name", "n"}}), "-32603 not found"},
      // The forge answers a fork with 202 Accepted.
      {"fork_repo", o_r, "POST", "/api/v1/repos/o/r/forks", fake_forge::json(202, repository("me/r")),
       {{"name", nullptr}, {"organization", nullptr}}, "me/r"},
      {"fork_repo", {{"owner", "o"}, {"repo", "r"}, {"name", "f"}, {"organization", "acme"}}, "POST",
       "/api/v1/repos/o/r/forks", fake_forge::json(202, repository("acme/f")),
       {{"name", "f"}, {"organization", "acme"}}, "acme/f"},
      {"fork_repo", o_r, "POST", "/api/v1/repos/o/r/forks", fake_forge::json(201, repository("me/r")),
       {{"name", nullptr}, {"organization", nullptr}}, "-32603 unexpected status code 201 Created"},
      {"migrate_repo",
       {{"clone_addr", "https://example.org/x.git"}, {"repo_name", "x"}, {"mirror", true}, {"auth_token", "tk"}},
       "POST", "/api/v1/repos/migrate", fake_forge::json(201, repository("me/x")),
       migrate_body({{"clone_addr", "https://example.org/x.git"}, {"repo_name", "x"}, {"mirror", true},
                     {"auth_token", "tk"}}),
       "me/x"},
      {"migrate_repo",
       {{"clone_addr", "c"}, {"repo_name", "x"}, {"repo_owner", "acme"}, {"description", "d"}, {"private", false},
        {"auth_username", "u"}, {"auth_password", "pw"}},
       "POST", "/api/v1/repos/migrate", fake_forge::json(201, repository("acme/x")),
       migrate_body({{"clone_addr", "c"}, {"repo_name", "x"}, {"repo_owner", "acme"}, {"description", "d"},
                     {"private", false}, {"auth_username", "u"}, {"auth_password", "pw"}}),
       "acme/x"},
      // The answer repeats the arguments as given, whatever the forge's letter case.
      {"delete_repo", {{"owner", "Ow"}, {"repo", "Re"}}, "DELETE", "/api/v1/repos/Ow/Re", fake_forge::raw(204, ""),
       nullptr, "{\n  \"deleted\": true,\n  \"owner\": \"Ow\",\n  \"repo\": \"Re\"\n}"},
      {"delete_repo", o_r, "DELETE", "/api/v1/repos/o/r", fake_forge::json(404, {{"message", "gone"}}), nullptr,
       "-32603 not found: gone"},
      {"star_repo", o_r, "PUT", "/api/v1/user/starred/o/r", fake_forge::raw(204, ""), nullptr,
       "{\n  \"owner\": \"o\",\n  \"repo\": \"r\",\n  \"starred\": true\n}"},
      {"star_repo", o_r, "PUT", "/api/v1/user/starred/o/r", fake_forge::raw(401, ""), nullptr, "-32603 unauthorized"},
      {"unstar_repo", o_r, "DELETE", "/api/v1/user/starred/o/r", fake_forge::raw(204, ""), nullptr,
       "{\n  \"owner\": \"o\",\n  \"repo\": \"r\",\n  \"starred\": false\n}"},
      {"unstar_repo", o_r, "DELETE", "/api/v1/user/starred/o/r", fake_forge::raw(500, "boom"), nullptr,
       "-32603 unexpected status code 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    fake_forge::FakeForge forge;
    forge.script(c.method, c.target.substr(0, c.target.find('?')), {c.answer});
    auto s = make_server(forge, /*allow_edit=*/true, /*allow_delete=*/true);
    auto r = s.tool_table().call(s, c.tool, c.args);
    if (c.result.starts_with("-326") || c.result.starts_with("{")) {
      EXPECT_EQ(r.value_or(error_text(r)), c.result);
    } else {
      ASSERT_TRUE(r.has_value()) << error_text(r);
      auto got = json::parse(*r);
      EXPECT_EQ(got["full_name"], c.result);
      EXPECT_FALSE(got.contains("unknown_field"));
    }
    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, c.method + " " + c.target);
    EXPECT_EQ(reqs[0].body, c.body.is_null() ? "" : c.body.dump());
  }
}

TEST(RepoLifecycle, CreateOrgRepoNeedsOrg) {
  for (const json& args : {json{{"name", "n"}}, json{{"name", "n"}, {"org", nullptr}}}) {
    Harness h;
    EXPECT_EQ(error_text(h.call("create_org_repo", args)), "-32600 `org` is required for create_org_repo");
    EXPECT_TRUE(h.forge.requests().empty());
  }
}

TEST(RepoLifecycle, WikiRepoAnswersLikeGetRepo) {
  Harness h;
  h.forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, repository("o/r"))});
  auto repo = h.call("get_repo", {{"owner", "o"}, {"repo", "r"}});
  auto wiki = h.call("get_wiki_repo", {{"owner", "o"}, {"repo", "r"}});
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(wiki.value_or(error_text(wiki)), *repo);
  EXPECT_EQ(lines(h.forge), (std::vector<std::string>{"GET /api/v1/repos/o/r", "GET /api/v1/repos/o/r"}));
}

// The source's credentials go into the request body and nowhere else, even when the
// forge's error message repeats them.
TEST(RepoLifecycle, MigrationCredentialsStayOutOfErrors) {
  const json args = {{"clone_addr", "https://bob:url-secret@example.org/x.git"},
                     {"repo_name", "x"},
                     {"auth_username", "bob"},
                     {"auth_password", "pass-secret"},
                     {"auth_token", "token-secret"}};
  struct Case {
    fake_forge::Answer answer;
    std::string error;
  } cases[] = {
      {fake_forge::json(422, {{"message", "clone https://bob:url-secret@example.org/x.git with pass-secret / "
                                          "token-secret refused"}}),
       "-32603 validation failed: clone https://bob:[redacted]@example.org/x.git with [redacted] / [redacted] refused"},
      {fake_forge::json(403, {{"message", "no"}}), "-32603 access denied: no"},
      {fake_forge::raw(201, "not json"), "-32603 the response from rivozud was not properly structured"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.forge.script("POST", "/api/v1/repos/migrate", {c.answer});
    EXPECT_EQ(error_text(h.call("migrate_repo", args)), c.error);
    auto reqs = h.forge.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto body = json::parse(reqs[0].body);
    EXPECT_EQ(body["auth_password"], "pass-secret");
    EXPECT_EQ(body["auth_token"], "token-secret");
    EXPECT_EQ(reqs[0].header("Authorization"), "token t0ken");
  }
}

}  // namespace
