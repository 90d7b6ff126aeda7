// The repository settings tools as the table holds them: descriptors, schemas, and the
// order of decoding, tier gate and the tools' own checks.
#include "repo_settings_tools/fixture.hpp"

#include "pallo_client/temp_home.hpp"

namespace {

using namespace repo_settings_tools;

// Checks each tool's published name, tier, parameter record, description and required arguments
// against one hand-written row. Changing the wording, tier or parameters of a tool means changing
// its row in the same edit.
TEST(RepoSettingsRegistration, DescriptorsAndSchemas) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  using T = server::Tier;
  struct Case {
    const char* name;
    // The tier also shows in the description: edit rows say "EDIT tier", destructive rows say
    // "DELETE tier", and read rows name no tier.
    T tier;
    const char* record;
    const char* description;
    // Lists just the arguments a call can't leave out, `owner` and `repo` first. `edit_hook`
    // therefore has `id` but not `url`, which is optional there, while `create_hook` needs `url`
    // too.
    std::vector<std::string> required;
  } cases[] = {
      {"list_repo_labels", T::read, "RepoParams", "List a repository's issue labels.", {"owner", "repo"}},
      {"create_repo_label", T::edit, "CreateLabelParams", "Create a new issue label. EDIT tier. `color` is a hex string.",
       {"owner", "repo", "name", "color"}},
      {"edit_repo_label", T::edit, "EditLabelParams",
       "Edit an issue label by id. EDIT tier. Only the fields you set change.", {"owner", "repo", "id"}},
      {"delete_repo_label", T::destructive, "LabelIdParams", "Delete an issue label by id. DELETE tier.",
       {"owner", "repo", "id"}},
      {"list_deploy_keys", T::read, "RepoParams", "List a repository's deploy keys.", {"owner", "repo"}},
      {"get_deploy_key", T::read, "DeployKeyIdParams", "Fetch a single deploy key by id.", {"owner", "repo", "id"}},
      {"create_deploy_key", T::edit, "CreateDeployKeyParams",
       "Add a deploy key. EDIT tier. Set `read_only` for read-only access.", {"owner", "repo", "title", "key"}},
      {"delete_deploy_key", T::destructive, "DeployKeyIdParams", "Delete a deploy key by id. DELETE tier.",
       {"owner", "repo", "id"}},
      {"list_branch_protections", T::read, "RepoParams", "List a repository's branch protection rules.",
       {"owner", "repo"}},
      {"get_branch_protection", T::read, "BranchProtectionNameParams",
       "Fetch a branch protection rule by its rule name.", {"owner", "repo", "name"}},
      {"create_branch_protection", T::edit, "CreateBranchProtectionParams",
       "Create a branch protection rule. EDIT tier. `rule_name` is the branch/glob to protect.",
       {"owner", "repo", "rule_name"}},
      {"edit_branch_protection", T::edit, "EditBranchProtectionParams",
       "Edit a branch protection rule by name. EDIT tier. Only the fields you set change.", {"owner", "repo", "name"}},
      {"delete_branch_protection", T::destructive, "BranchProtectionNameParams",
       "Delete a branch protection rule by name. DELETE tier.", {"owner", "repo", "name"}},
      {"list_collaborators", T::read, "RepoParams", "List a repository's collaborators.", {"owner", "repo"}},
      {"get_collaborator_permission", T::read, "CollaboratorParams",
       "Get a collaborator's effective permission on a repository.", {"owner", "repo", "collaborator"}},
      {"add_collaborator", T::edit, "AddCollaboratorParams",
       "Add a collaborator or update their permission. EDIT tier. `permission` is read|write|admin (default write).",
       {"owner", "repo", "collaborator"}},
      {"remove_collaborator", T::destructive, "CollaboratorParams",
       "Remove a collaborator from a repository. DELETE tier.", {"owner", "repo", "collaborator"}},
      {"list_hooks", T::read, "RepoParams", "List a repository's webhooks.", {"owner", "repo"}},
      {"get_hook", T::read, "HookIdParams", "Fetch a single repository webhook by id.", {"owner", "repo", "id"}},
      {"create_hook", T::edit, "CreateHookParams",
       "Create a repository webhook. EDIT tier. `type` is rivozud|gitea|slack|discord|... and `url` is the delivery "
       "target.",
       {"owner", "repo", "type", "url"}},
      {"edit_hook", T::edit, "EditHookParams",
       "Edit a repository webhook by id. EDIT tier. Set `url` (with optional `content_type`) to change the delivery "
       "target.",
       {"owner", "repo", "id"}},
      {"test_hook", T::edit, "TestHookParams", "Trigger a test delivery for a repository webhook. EDIT tier.",
       {"owner", "repo", "id"}},
      {"delete_hook", T::destructive, "HookIdParams", "Delete a repository webhook by id. DELETE tier.",
       {"owner", "repo", "id"}},
      {"list_tags", T::read, "ListTagsParams",
       "List a repository's tags, one page of 20. `page` is 1-based (default 1).", {"owner", "repo"}},
      {"get_tag", T::read, "TagNameParams", "Fetch a single tag by its name.", {"owner", "repo", "name"}},
      {"create_tag", T::edit, "CreateTagParams",
       "Create a git tag. EDIT tier. `target` is the commit-ish (default branch if unset); a `message` makes it an "
       "annotated tag.",
       {"owner", "repo", "tag_name"}},
      {"delete_tag", T::destructive, "TagNameParams", "Delete a tag by its name. DELETE tier.",
       {"owner", "repo", "name"}},
  };
  expect_descriptors(s, cases);
}

// Samples one field for each shape a schema can take here: required string, optional boolean,
// optional unsigned number, optional list and required signed number.
TEST(RepoSettingsRegistration, FieldSchemas) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  // The lambda returns the `properties` object by value, so indexing its result doesn't reach into
  // the schema that was fetched for the call.
  auto props = [&](const char* tool) { return input_schema(s, tool)["properties"]; };
  // A required field has a plain `type` and no `default`. The line breaks within the description
  // are part of the expected text.
  EXPECT_EQ(props("create_hook")["type"],
            json({{"description",
                   "Webhook type: `rivozud`, `gitea`, `gogs`, `slack`, `discord`, `dingtalk`,\n"
                   "`msteams`, `telegram`, `feishu`, `wechatwork`, or `packagist`."},
                  {"type", "string"}}));
  // An optional field admits null beside its own type and gives null as its default. What the tool
  // really falls back to is told in the description alone.
  EXPECT_EQ(props("create_hook")["active"],
            json::parse(R"({"default":null,"description":"`true` activates the webhook. Defaults to active.","type":["boolean","null"]})"));
  // The minimum of 0 goes with the unsigned format, not with the 1-based numbering, so page 0
  // still decodes and is sent to the forge as page=0.
  EXPECT_EQ(props("list_tags")["page"],
            json::parse(R"({"default":null,"description":"Page number (1-based); each page holds 20 tags. Defaults to 1.","format":"uint32","minimum":0,"type":["integer","null"]})"));
  // Null and an empty list mean different things for this field: null leaves the contexts as they
  // are, and `[]` replaces them with nothing.
  EXPECT_EQ(props("edit_branch_protection")["status_check_contexts"],
            json::parse(R"({"default":null,"description":"Replacement status check contexts; unset leaves them unchanged.","items":{"type":"string"},"type":["array","null"]})"));
  // The schema says null even though an unset permission goes out as `write`; the fallback is
  // applied when the tool runs, after decoding.
  EXPECT_EQ(props("add_collaborator")["permission"]["default"], nullptr);
  // Neither `default` nor null appears because the id is required, and there is no minimum because
  // it is signed.
  EXPECT_EQ(props("delete_hook")["id"], json::parse(R"({"description":"Webhook id.","format":"int64","type":"integer"})"));
}

// Each closed tier refuses its own tools before anything is sent; the flags are
// independent, and decoding comes before either gate.
TEST(RepoSettingsRegistration, TierGates) {
  // Serves the tools whose only required argument beside owner and repo is an id. The arguments in
  // both lists have to decode, or the call would end with -32602 and never reach the gate under
  // test.
  const json id = with_repo({{"id", 7}});
  struct Call {
    const char* tool;
    json args;
  };
  // Holds all ten edit-tier tools of the descriptor table. The list is written out by hand, so a
  // new edit tool gets no gate coverage until a row is added.
  const std::vector<Call> edit = {
      {"create_repo_label", with_repo({{"name", "n"}, {"color", "c"}})},
      {"edit_repo_label", id},
      {"create_deploy_key", with_repo({{"title", "t"}, {"key", "k"}})},
      {"create_branch_protection", with_repo({{"rule_name", "main"}})},
      {"edit_branch_protection", with_repo({{"name", "main"}})},
      // The gate comes before the tools' own checks.
      {"add_collaborator", with_repo({{"collaborator", "c"}, {"permission", "owner"}})},
      {"create_hook", with_repo({{"type", "nope"}, {"url", ""}})},
      {"edit_hook", id},
      {"test_hook", id},
      {"create_tag", with_repo({{"tag_name", "v1"}})},
  };
  // The six destructive tools, again with just enough arguments to decode.
  const std::vector<Call> destructive = {
      {"delete_repo_label", id},
      {"delete_deploy_key", id},
      {"delete_branch_protection", with_repo({{"name", "main"}})},
      {"remove_collaborator", with_repo({{"collaborator", "c"}})},
      {"delete_hook", id},
      {"delete_tag", with_repo({{"name", "v1"}})},
  };
  fake_forge::FakeForge forge;
  // Each server closes one tier and leaves the other open. A tool tied to the wrong flag would
  // pass its gate here, and its answer would no longer match the refusal.
  auto only_delete = make_server(forge, /*allow_edit=*/false, /*allow_delete=*/true);
  auto only_edit = make_server(forge, /*allow_edit=*/true, /*allow_delete=*/false);
  // The expected text is the error code, a space and the message. -32600 is JSON-RPC's "invalid
  // request", as opposed to the -32602 of undecodable parameters.
  for (const auto& c : edit)
    EXPECT_EQ(error_text(only_delete.tool_table().call(only_delete, c.tool, c.args)),
              "-32600 " + std::string(server::kEditRefusal))
        << c.tool;
  for (const auto& c : destructive)
    EXPECT_EQ(error_text(only_edit.tool_table().call(only_edit, c.tool, c.args)),
              "-32600 " + std::string(server::kDeleteRefusal))
        << c.tool;
  // Both servers talk to the same forge, so this one check covers all sixteen refused calls.
  EXPECT_TRUE(forge.requests().empty());

  // With both tiers closed, a gate that ran first would answer -32600. Getting -32602 for empty
  // arguments shows that decoding has the first word.
  auto closed = make_server(forge, false, false);
  EXPECT_EQ(error_text(closed.tool_table().call(closed, "delete_tag", json::object())),
            "-32602 failed to deserialize parameters: missing field `owner`");
  // `type` is missing here as well, yet the answer is about `active`: a value of the wrong type is
  // reported ahead of a missing field.
  EXPECT_EQ(error_text(closed.tool_table().call(closed, "create_hook", with_repo({{"url", "u"}, {"active", "yes"}}))),
            "-32602 failed to deserialize parameters: invalid type: string \"yes\", expected a boolean");
}

// Shows how bad arguments are worded for the caller. One harness can serve all rows because none
// of them gets as far as a request.
TEST(RepoSettingsRegistration, DecodingRefusals) {
  Harness h;
  const std::string p = "-32602 failed to deserialize parameters: ";
  struct Case {
    const char* tool;
    json args;
    // Several rows give a near-miss name, such as `tag_name` to `get_tag`, which wants `name`. The
    // stray member isn't mentioned, just the missing one. For `page`, -1 is an "invalid value"
    // because it is an integer outside u32, while "2" is an "invalid type". A floating 1.0 isn't
    // taken for an i64 even though it is whole.
    std::string error;
  } cases[] = {
      {"create_repo_label", with_repo({{"name", "n"}}), p + "missing field `color`"},
      {"get_deploy_key", with_repo({{"id", "7"}}), p + "invalid type: string \"7\", expected i64"},
      {"create_deploy_key", with_repo({{"title", "t"}, {"key", "k"}, {"read_only", 1}}),
       p + "invalid type: integer `1`, expected a boolean"},
      {"get_tag", with_repo({{"tag_name", "v1"}}), p + "missing field `name`"},
      {"create_tag", with_repo({{"name", "v1"}}), p + "missing field `tag_name`"},
      {"add_collaborator", with_repo({{"username", "u"}}), p + "missing field `collaborator`"},
      {"edit_branch_protection", with_repo({{"rule_name", "main"}}), p + "missing field `name`"},
      {"create_hook", with_repo({{"type", "gitea"}, {"url", "u"}, {"events", "push"}}),
       p + "invalid type: string \"push\", expected a sequence"},
      {"create_hook", with_repo({{"type", "gitea"}, {"url", "u"}, {"events", {"push", 1}}}),
       p + "invalid type: integer `1`, expected a string"},
      {"delete_hook", kOwnerRepo, p + "missing field `id`"},
      {"list_tags", with_repo({{"page", -1}}), p + "invalid value: integer `-1`, expected u32"},
      {"list_tags", with_repo({{"page", "2"}}), p + "invalid type: string \"2\", expected u32"},
      {"edit_hook", with_repo({{"id", 1.0}}), p + "invalid type: floating point `1.0`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(h.call(c.tool, c.args)), c.error) << c.tool << " " << c.args;
  EXPECT_TRUE(h.forge.requests().empty());
}

// The own checks of add_collaborator and create_hook run before the credential file is
// read: a broken file changes nothing about their refusals, while every call that
// passes them fails on it.
TEST(RepoSettingsRegistration, OwnChecksComeBeforeTheCredentialFile) {
  // Declared before the forge and the server, so it is destroyed after both and the temporary home
  // outlasts them.
  test_support::TempHome home;
  // Well-formed JSON with a number under `hosts`; the calls further down that get as far as
  // reading it fail with -32603.
  test_support::TempHome::write(home.keys_file(), "{\"hosts\": 5}");
  fake_forge::FakeForge forge;
  auto url = support::Url::parse(forge.base_url());
  // Constructed directly instead of through `make_server`, with both flags set so that no tier
  // gate answers before the checks under test.
  server::RivozudServer s(*url, std::nullopt, {true, true});
  // Adds owner and repo to each call, so the rows below name just the arguments that matter.
  auto call = [&](const char* tool, json args) { return error_text(s.tool_table().call(s, tool, with_repo(args))); };

  // The comparison is case-sensitive: `Write` is refused although `write` is allowed.
  EXPECT_EQ(call("add_collaborator", {{"collaborator", "c"}, {"permission", "Write"}}),
            "-32600 permission must be read|write|admin, got `Write`");
  // Both arguments are bad, and the answer names the type, so the type is checked before the url.
  EXPECT_EQ(call("create_hook", {{"type", "Gitea"}, {"url", ""}}),
            "-32600 unknown webhook type `Gitea`; expected "
            "rivozud|dingtalk|discord|gitea|gogs|msteams|slack|telegram|feishu|wechatwork|packagist");
  // Without a scheme, `hooks.example/x` parses as a relative reference, and there is no base to
  // resolve it against.
  EXPECT_EQ(call("create_hook", {{"type", "gitea"}, {"url", "hooks.example/x"}}),
            "-32600 invalid webhook url: relative URL without a base");
  // These calls have nothing for an early check to refuse. `edit_hook` belongs here even with a
  // malformed url, because its url isn't looked at before the credential file is read.
  for (auto [tool, args] : std::vector<std::pair<const char*, json>>{
           {"add_collaborator", {{"collaborator", "c"}}},
           {"create_hook", {{"type", "gitea"}, {"url", "https://hooks.example/"}}},
           {"edit_hook", {{"id", 1}, {"url", "not a url"}}},
           {"list_hooks", json::object()}}) {
    auto text = call(tool, args);
    // Comparing just the code is enough to tell this failure from the -32600 refusals above.
    EXPECT_TRUE(text.starts_with("-32603 ")) << tool << ": " << text;
  }
  // The failing calls stopped at the file, so not even they reached the forge.
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
