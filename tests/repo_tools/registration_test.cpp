// The repository tools as the table holds them: descriptors and published schemas, the
// tier gates before any own check or request, and argument refusals before the gates.
#include "repo_tools/fixture.hpp"

namespace {

using namespace repo_tools;

TEST(RepoToolRegistration, Descriptors) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  struct Case {
    const char* name;
    server::Tier tier;
    const char* record;
    const char* description;
    std::vector<std::string> required;
  } cases[] = {
      {"get_wiki_repo", server::Tier::read, "RepoParams", "Fetch a repository's metadata, used to derive the wiki clone URL.",
       {"owner", "repo"}},
      {"edit_repo", server::Tier::edit, "EditRepoParams",
       "Edit a repository's properties. EDIT tier. Only the fields you set change.", {"owner", "repo"}},
      {"create_org_repo", server::Tier::edit, "CreateRepoParams",
       "Create a repository owned by an organization. EDIT tier. `org` is required.", {"name"}},
      {"create_user_repo", server::Tier::edit, "CreateRepoParams",
       "Create a repository owned by the authenticated user. EDIT tier.", {"name"}},
      {"fork_repo", server::Tier::edit, "ForkRepoParams",
       "Fork a repository. EDIT tier. Optional `name`/`organization` for the fork.", {"owner", "repo"}},
      {"migrate_repo", server::Tier::edit, "MigrateRepoParams",
       "Migrate or mirror an external repository. EDIT tier. `clone_addr` and `repo_name` are required; set `mirror` "
       "to keep it synced.",
       {"clone_addr", "repo_name"}},
      {"delete_repo", server::Tier::destructive, "RepoParams", "Delete a repository. DELETE tier. This is irreversible.",
       {"owner", "repo"}},
      {"star_repo", server::Tier::edit, "RepoParams", "Star a repository as the authenticated user. EDIT tier.",
       {"owner", "repo"}},
      {"unstar_repo", server::Tier::edit, "RepoParams",
       "Remove the authenticated user's star from a repository. EDIT tier.", {"owner", "repo"}},
      {"list_repo_contents", server::Tier::read, "RepoContentsParams",
       "List a repository's top-level contents. Optional `ref` selects a branch/tag/commit.", {"owner", "repo"}},
      {"get_raw_file", server::Tier::read, "RawFileParams",
       "Fetch a single file's raw contents, decoded as UTF-8 text. Optional `ref` selects a branch/tag/commit. Binary "
       "(non-UTF-8) files return a note instead of text.",
       {"owner", "repo", "filepath"}},
      {"list_wiki_pages", server::Tier::read, "RepoParams", "List the metadata of every wiki page in a repository.",
       {"owner", "repo"}},
      {"get_wiki_page", server::Tier::read, "WikiPageParams", "Fetch a single wiki page by name.",
       {"owner", "repo", "page"}},
  };
  expect_descriptors(s, cases);
}

TEST(RepoToolRegistration, Schemas) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  auto schema = [&](const char* tool) { return input_schema(s, tool); };

  auto edit = schema("edit_repo");
  std::vector<std::string> keys;
  for (const auto& [k, v] : edit["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"archived", "default_branch", "description", "has_issues",
                                            "has_pull_requests", "has_wiki", "name", "owner", "private", "repo",
                                            "website"}));
  EXPECT_EQ(edit["properties"]["private"],
            json::parse(R"({"default":null,"description":"`true` makes the repo private, `false` public; unset leaves it unchanged.","type":["boolean","null"]})"));
  EXPECT_EQ(edit["properties"]["owner"],
            json::parse(R"({"description":"Repository owner (user or organization).","type":"string"})"));

  // The whole published text of a small record, key order included.
  EXPECT_EQ(input_schema(s, "fork_repo").dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{)"
            R"("name":{"default":null,"description":"Name for the fork; unset keeps the source name.","type":["string","null"]},)"
            R"("organization":{"default":null,"description":"Organization to fork into; unset forks onto the current user.","type":["string","null"]},)"
            R"("owner":{"description":"Source repository owner.","type":"string"},)"
            R"("repo":{"description":"Source repository name.","type":"string"}},)"
            R"("required":["owner","repo"],"title":"ForkRepoParams","type":"object"})");

  EXPECT_EQ(schema("get_raw_file")["properties"]["ref"],
            json::parse(R"({"default":null,"description":"Commit/branch/tag to read from; unset uses the default branch.","type":["string","null"]})"));
  EXPECT_EQ(schema("migrate_repo")["properties"]["auth_token"]["description"],
            "Token for authenticating against the source.");
  EXPECT_EQ(schema("get_wiki_page")["properties"]["page"],
            json::parse(R"({"description":"Wiki page name.","type":"string"})"));
}

// Each tier flag opens its own tier only; a refusal sends nothing.
TEST(RepoToolRegistration, TierGates) {
  const std::string edit = "-32600 " + std::string(server::kEditRefusal);
  const std::string del = "-32600 " + std::string(server::kDeleteRefusal);
  const json repo = {{"owner", "o"}, {"repo", "r"}};
  struct Case {
    bool allow_edit, allow_delete;
    const char* tool;
    json args;
    std::string refusal;  // empty: the tool runs
  } cases[] = {
      {false, false, "edit_repo", repo, edit},
      {false, true, "star_repo", repo, edit},
      {false, true, "unstar_repo", repo, edit},
      {false, false, "fork_repo", repo, edit},
      {false, false, "migrate_repo", {{"clone_addr", "https://x/y.git"}, {"repo_name", "y"}}, edit},
      {false, false, "create_user_repo", {{"name", "n"}}, edit},
      // The gate comes before the tool's own `org` check.
      {false, false, "create_org_repo", {{"name", "n"}}, edit},
      {true, false, "delete_repo", repo, del},
      {false, true, "delete_repo", repo, ""},
      {false, false, "get_repo", repo, ""},
      {false, false, "get_wiki_repo", repo, ""},
  };
  for (const auto& c : cases) {
    fake_forge::FakeForge forge;
    forge.script("GET", "/api/v1/repos/o/r", {fake_forge::json(200, repository("o/r"))});
    forge.script("DELETE", "/api/v1/repos/o/r", {fake_forge::raw(204, "")});
    auto s = make_server(forge, c.allow_edit, c.allow_delete);
    auto r = s.tool_table().call(s, c.tool, c.args);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.tool << " " << error_text(r);
      EXPECT_EQ(forge.requests().size(), 1u) << c.tool;
    } else {
      EXPECT_EQ(error_text(r), c.refusal) << c.tool;
      EXPECT_TRUE(forge.requests().empty()) << c.tool;
    }
  }
}

// No token and a HOME whose credential file cannot be read: the gate and the `org`
// check answer before any credential is looked at.
TEST(RepoToolRegistration, RefusalsComeBeforeCredentials) {
  fake_forge::FakeForge forge;
  auto host = support::Url::parse(forge.base_url());
  ASSERT_TRUE(host);
  server::RivozudServer closed(*host, std::nullopt, server::WritePolicy{false, false});
  server::RivozudServer open(*host, std::nullopt, server::WritePolicy{true, false});
  // Point the credential lookup at a place that cannot hold it (restored at the end).
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::setenv(name, "/dev/null/none", 1);
  }
  EXPECT_EQ(error_text(closed.tool_table().call(closed, "edit_repo", {{"owner", "o"}, {"repo", "r"}})),
            "-32600 " + std::string(server::kEditRefusal));
  EXPECT_EQ(error_text(open.tool_table().call(open, "create_org_repo", {{"name", "n"}, {"org", nullptr}})),
            "-32600 `org` is required for create_org_repo");
  auto no_client = open.tool_table().call(open, "create_org_repo", {{"name", "n"}, {"org", "acme"}});
  EXPECT_TRUE(error_text(no_client).starts_with("-32603 ")) << error_text(no_client);
  EXPECT_TRUE(forge.requests().empty());
  for (const auto& [name, value] : saved) value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
}

TEST(RepoToolRegistration, ArgumentRefusals) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge, /*allow_edit=*/false);  // decoding answers before the gate
  const std::string p = "-32602 failed to deserialize parameters: ";
  struct Case {
    const char* tool;
    json args;
    std::string error;
  } cases[] = {
      {"create_user_repo", json::object(), p + "missing field `name`"},
      {"create_org_repo", {{"org", "acme"}}, p + "missing field `name`"},
      {"create_user_repo", {{"name", "n"}, {"gitignores", {"Go", "C"}}}, p + "invalid type: sequence, expected a string"},
      {"migrate_repo", json::object(), p + "missing field `clone_addr`"},
      {"migrate_repo", {{"clone_addr", "x"}}, p + "missing field `repo_name`"},
      {"edit_repo", {{"owner", "o"}, {"repo", "r"}, {"private", "true"}},
       p + "invalid type: string \"true\", expected a boolean"},
      {"get_raw_file", {{"owner", "o"}, {"repo", "r"}, {"ref", "main"}}, p + "missing field `filepath`"},
      {"get_raw_file", {{"filepath", 7}, {"owner", 1}}, p + "invalid type: integer `7`, expected a string"},
      {"get_wiki_page", {{"owner", "o"}, {"repo", "r"}, {"page", 1}}, p + "invalid type: integer `1`, expected a string"},
      {"fork_repo", {{"Owner", "o"}, {"repo", "r"}}, p + "missing field `owner`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(s.tool_table().call(s, c.tool, c.args)), c.error) << c.tool << " " << c.args;
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
