// The organisation and team tools as the table holds them: descriptors and schemas,
// decoding before the tier gates, the gates before any credential or request.
#include "org_tools/fixture.hpp"

namespace {

using namespace org_tools;

// Pins down how the organisation and team tools are registered and in what order a call is
// checked. The table of descriptors is compared with a server's registered tools, and a few
// argument schemas are compared in full. The gate tests then call tools with several things wrong
// at once, so the error that comes back shows which check ran first. No request may reach the
// forge in those cases.
struct Descriptor {
  const char* name;
  const char* record;  // "" for a tool without arguments
  const char* description;
  // Names of the arguments that must be given. Optional ones are left out: `list_orgs` takes a
  // page but requires nothing.
  std::vector<std::string> required;
};

// Tools with the same arguments share a record: OrgNameParams stands behind `get_org`,
// `list_org_labels` and `list_teams`. Descriptions of writing tools name their tier, EDIT or
// DELETE, and the gate cases further down expect the same split. A tool that changes tier
// therefore needs both its entry here and its gate case changed.
const Descriptor kTools[] = {
    {"list_orgs", "PageParams", "List one page of all organizations. `page` is 1-based (default 1).", {}},
    {"list_my_orgs", "", "List the organizations the authenticated user belongs to.", {}},
    {"get_org", "OrgNameParams", "Fetch an organization by name.", {"org"}},
    {"get_org_member_count", "OrgNameParams", "Count an organization's members (falls back to the public count).",
     {"org"}},
    {"get_org_team_count", "OrgNameParams", "Count an organization's teams.", {"org"}},
    {"list_org_members", "OrgPageParams",
     "List one page of an organization's members. `page` is 1-based (default 1).", {"org"}},
    {"list_org_public_members", "OrgPageParams",
     "List one page of an organization's public members. `page` is 1-based (default 1).", {"org"}},
    {"is_org_member", "OrgMemberParams", "Whether a user is a (visible) member of an organization.",
     {"org", "username"}},
    {"is_org_public_member", "OrgMemberParams", "Whether a user is a public member of an organization.",
     {"org", "username"}},
    {"list_org_repos", "OrgPageParams",
     "List one page of an organization's repositories. `page` is 1-based (default 1).", {"org"}},
    {"list_org_labels", "OrgNameParams", "List an organization's issue labels.", {"org"}},
    {"create_org", "CreateOrgParams",
     "Create an organization. EDIT tier. `visibility` is public|limited|private (default public).", {"username"}},
    {"edit_org", "EditOrgParams", "Edit an organization. EDIT tier. Only the fields you set change.", {"org"}},
    {"conceal_org_member", "OrgMemberParams", "Conceal a user's membership in an organization. EDIT tier.",
     {"org", "username"}},
    {"create_org_label", "CreateOrgLabelParams",
     "Create an organization issue label. EDIT tier. `color` is a hex string.", {"org", "name", "color"}},
    {"edit_org_label", "EditOrgLabelParams",
     "Edit an organization issue label by id. EDIT tier. Only the fields you set change.", {"org", "id"}},
    {"delete_org_label", "OrgLabelIdParams", "Delete an organization issue label by id. DELETE tier.",
     {"org", "id"}},
    {"list_teams", "OrgNameParams", "List all teams in an organization, following pagination.", {"org"}},
    {"list_team_repos", "TeamPageParams", "List one page (20) of the repos a team can access. `page` is 1-based.",
     {"id"}},
    {"list_team_members", "TeamPageParams", "List one page (20) of a team's members. `page` is 1-based.", {"id"}},
    {"create_team", "CreateTeamParams",
     "Create a team in an organization. EDIT tier. `permission` is read|write|admin.", {"org", "name"}},
    {"edit_team", "EditTeamParams",
     "Edit a team by id. EDIT tier. `name` is required by the API even when unchanged; `permission` is "
     "read|write|admin.",
     {"id", "name"}},
    {"add_team_repo", "TeamRepoParams", "Grant a team access to a repo. EDIT tier.", {"id", "org", "repo"}},
    {"add_team_member", "TeamMemberParams", "Add a user to a team. EDIT tier.", {"id", "username"}},
    {"delete_team", "TeamIdParams", "Delete a team by id. DELETE tier.", {"id"}},
    {"remove_team_repo", "TeamRepoParams",
     "Revoke a team's access to a repo (does not delete the repo). DELETE tier.", {"id", "org", "repo"}},
    {"remove_team_member", "TeamMemberParams", "Remove a user from a team. DELETE tier.", {"id", "username"}},
};

TEST(OrgToolRegistration, DescriptorsAndSchemas) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  expect_descriptors(s, kTools);
}

// An optional argument has a null default and accepts null as a type, so leaving it out and
// sending null are both valid. A required one, such as the label id, has a plain type and no
// default.
TEST(OrgToolRegistration, FieldSchemas) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  // Looks up one argument in a tool's input schema, so the checks below can name just the tool and
  // the field.
  auto prop = [&](const char* tool, const char* field) {
    return input_schema(s, tool)["properties"][field];
  };
  // Enumerated arguments are plain text: the choices live in the description only.
  EXPECT_EQ(prop("create_org", "visibility"), json::parse(R"({"default":null,
    "description":"Visibility: `public` (default), `limited`, or `private`.","type":["string","null"]})"));
  EXPECT_EQ(prop("edit_team", "permission"), json::parse(R"({"default":null,
    "description":"New permission level (`read`, `write`, or `admin`); unset leaves it unchanged.",
    "type":["string","null"]})"));
  // The minimum is 0 although pages count from 1: it follows from the unsigned type, so a page of
  // 0 fits the schema.
  EXPECT_EQ(prop("list_team_repos", "page"), json::parse(R"({"default":null,
    "description":"Page number (1-based); each page holds 20 entries. Defaults to 1.","format":"uint32",
    "minimum":0,"type":["integer","null"]})"));
  EXPECT_EQ(prop("edit_org_label", "id"),
            json::parse(R"({"description":"Label id.","format":"int64","type":"integer"})"));
  EXPECT_EQ(prop("create_team", "includes_all_repositories"), json::parse(R"({"default":null,
    "description":"Grant the team access to all org repositories.","type":["boolean","null"]})"));
  // The argument name `org` is shared, but its description belongs to the record: the owner of the
  // repository here, the organisation to edit below.
  EXPECT_EQ(prop("add_team_repo", "org")["description"], "Repository owner (the organization).");
  EXPECT_EQ(prop("edit_org", "org")["description"], "Organization name to edit.");
}

// Decoding first, then the gate: nothing reaches the forge and, behind a closed
// gate, not even a bad value or a broken credential is looked at.
TEST(OrgToolRegistration, DecodingThenGateThenClientThenValue) {
  // The refusal texts are taken from the server's constants, so rewording them there needs no
  // change here.
  const std::string edit = "-32600 " + std::string(server::kEditRefusal);
  const std::string del = "-32600 " + std::string(server::kDeleteRefusal);
  // The order can be read from the cases. `delete_team` without an id fails on the missing field
  // with both gates closed, so decoding comes first. `create_org` with a bad visibility, a closed
  // gate and an unusable client gives the gate's refusal. Open the gate and the same call reports
  // the client, so the value is checked last.
  struct Case {
    const char* tool;
    json args;
    // In the gate cases the other tier is open, so `edit_org` is refused with deletion allowed and
    // `delete_team` with editing allowed. Neither tier stands in for the other.
    bool allow_edit, allow_delete;
    // False builds the server with a token that holds a non-ASCII letter.
    bool usable_client;
    std::string error;
  } cases[] = {
      {"delete_team", json::object(), false, false, true,
       "-32602 failed to deserialize parameters: missing field `id`"},
      {"create_team", {{"org", "o"}}, false, false, true,
       "-32602 failed to deserialize parameters: missing field `name`"},
      {"add_team_repo", {{"id", 1}, {"org", "o"}}, true, true, true,
       "-32602 failed to deserialize parameters: missing field `repo`"},
      {"create_org_label", {{"org", "o"}, {"name", "n"}}, true, true, true,
       "-32602 failed to deserialize parameters: missing field `color`"},
      {"edit_team", {{"id", 1}}, true, true, true, "-32602 failed to deserialize parameters: missing field `name`"},
      {"create_org", {{"username", "u"}, {"visibility", "secretive"}}, false, true, false, edit},
      {"create_team", {{"org", "o"}, {"name", "n"}, {"permission", "owner"}}, false, true, false, edit},
      {"edit_org", {{"org", "o"}}, false, true, true, edit},
      {"conceal_org_member", {{"org", "o"}, {"username", "u"}}, false, true, true, edit},
      {"create_org_label", {{"org", "o"}, {"name", "n"}, {"color", "c"}}, false, true, true, edit},
      {"edit_org_label", {{"org", "o"}, {"id", 1}}, false, true, true, edit},
      {"edit_team", {{"id", 1}, {"name", "n"}}, false, true, true, edit},
      {"add_team_repo", {{"id", 1}, {"org", "o"}, {"repo", "r"}}, false, true, true, edit},
      {"add_team_member", {{"id", 1}, {"username", "u"}}, false, true, true, edit},
      {"delete_org_label", {{"org", "o"}, {"id", 1}}, true, false, true, del},
      {"delete_team", {{"id", 1}}, true, false, true, del},
      {"remove_team_repo", {{"id", 1}, {"org", "o"}, {"repo", "r"}}, true, false, true, del},
      {"remove_team_member", {{"id", 1}, {"username", "u"}}, true, false, false, del},
      // An open gate but no usable client: the client's failure, not the bad value.
      {"create_org", {{"username", "u"}, {"visibility", "secretive"}}, true, false, false,
       "-32603 API key should be ascii"},
      {"edit_team", {{"id", 1}, {"name", "n"}, {"permission", "owner"}}, true, false, false,
       "-32603 API key should be ascii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    fake_forge::FakeForge forge;
    // The server is built by hand, because both the token and the write policy vary from case to
    // case.
    auto host = support::Url::parse(forge.base_url());
    // Constructing the server with the bad token must succeed: the complaint about the key is
    // expected from the call, after the gate. The `\xc3\xb6` bytes are one letter in UTF-8, and
    // neither byte is ASCII.
    server::RivozudServer s(*host, std::string(c.usable_client ? "t0ken" : "t\xc3\xb6ken"),
                            server::WritePolicy{c.allow_edit, c.allow_delete});
    EXPECT_EQ(error_text(s.tool_table().call(s, c.tool, c.args)), c.error);
    // Holds for the cases with open gates too, as those stop at decoding or at the client.
    EXPECT_TRUE(forge.requests().empty());
  }
}

// The DELETE tier alone opens the DELETE tools.
TEST(OrgToolRegistration, DeleteTierAloneSuffices) {
  Harness h;
  h.server = make_server(h.forge, /*allow_edit=*/false, /*allow_delete=*/true);
  h.forge.script("DELETE", "/api/v1/orgs/o/labels/7", {fake_forge::raw(204, "")});
  // Compared as parsed json, so indentation does not matter here. The scripted 204 has no body;
  // the id and the organisation come from the arguments.
  EXPECT_EQ(h.ok("delete_org_label", {{"org", "o"}, {"id", 7}}), json::parse(R"({"deleted":true,"id":7,"org":"o"})"));
  // The same server still refuses an edit, so permission to delete does not include permission to
  // edit.
  EXPECT_EQ(error_text(h.call("edit_org_label", {{"org", "o"}, {"id", 7}})),
            "-32600 " + std::string(server::kEditRefusal));
}

}  // namespace
