// The user tools as the table holds them: descriptors and schemas, the tier gates
// before any request, and decoding failures before the gates.
#include "user_tools/fixture.hpp"

namespace {

using namespace user_tools;

// Checks the registered user tools from the outside: their names, argument records, schemas and
// descriptions, and the order of the steps in a call. Arguments are decoded first, then the tier
// gate is asked, and the forge client is needed after that; each step has its own error, so the
// text shows how far a call got. The tests make the later steps fail on purpose, with closed tiers
// or a host whose scheme is refused. A change in that order would turn one expected error into
// another.
TEST(UserToolRegistration, DescriptorsAndRecords) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  struct Case {
    const char* name;
    // Several tools share a record, such as `UserNameParams`, so a change to one record alters the
    // schema of all of them.
    const char* record;  // "" for a tool without arguments
    // The fields without which decoding fails; optional ones are not listed, so `search_users` has
    // an empty list although it takes arguments.
    std::vector<std::string> required;
  } cases[] = {
      {"whoami", "", {}},
      {"get_user", "UserNameParams", {"username"}},
      {"search_users", "SearchUsersParams", {}},
      {"list_user_repos", "UserPageParams", {"username"}},
      {"list_my_repos", "MyReposParams", {}},
      {"list_user_starred", "UserPageParams", {"username"}},
      {"list_my_starred", "PageParams", {}},
      {"list_user_orgs", "UserNameParams", {"username"}},
      {"list_my_orgs_for_user", "", {}},
      {"list_user_following", "UserNameParams", {"username"}},
      {"list_my_following", "", {}},
      {"list_user_followers", "UserNameParams", {"username"}},
      {"list_my_followers", "", {}},
      {"follow_user", "UserNameParams", {"username"}},
      {"unfollow_user", "UserNameParams", {"username"}},
      {"block_user", "UserNameParams", {"username"}},
      {"unblock_user", "UserNameParams", {"username"}},
      {"list_my_ssh_keys", "", {}},
      {"get_ssh_key", "KeyIdParams", {"id"}},
      {"upload_ssh_key", "UploadSshKeyParams", {"title", "key"}},
      {"delete_ssh_key", "KeyIdParams", {"id"}},
      {"list_my_gpg_keys", "", {}},
      {"get_gpg_key", "KeyIdParams", {"id"}},
      {"get_gpg_verification_token", "", {}},
      {"upload_gpg_key", "UploadGpgKeyParams", {"armored_public_key"}},
      {"verify_gpg_key", "VerifyGpgKeyParams", {"key_id"}},
      {"delete_gpg_key", "KeyIdParams", {"id"}},
      {"add_email", "EmailsParams", {"emails"}},
      {"delete_email", "EmailsParams", {"emails"}},
      {"update_user_settings", "UpdateUserSettingsParams", {}},
      {"list_org_activity", "OrgActivityParams", {"org"}},
      {"list_user_activity", "UserActivityParams", {"username"}},
  };
  expect_descriptors(s, cases);
}

// Texts are compared character for character, because clients see them as they stand. For fields
// with a type worth checking, the whole schema object is compared, so an added or lost member
// fails as well.
TEST(UserToolRegistration, DescriptionsThatAreEasyToGetWrong) {
  fake_forge::FakeForge forge;
  auto s = make_server(forge);
  // The result of `find` is used without a check, so the name must be a registered tool.
  auto desc = [&](const char* tool) { return s.tool_table().find(tool)->description; };
  auto field = [&](const char* tool, const char* key) {
    return input_schema(s, tool)["properties"][key];
  };
  EXPECT_EQ(desc("search_users"),
            "Search for users. Optional `q` (keyword), `uid`, and `sort` "
            "(oldest|newest|alphabetically|reversealphabetically|recentupdate|leastupdate).");
  EXPECT_EQ(desc("list_user_activity"),
            "Fetch a user's activity feed. Optional `date` (`YYYY-MM-DD`) limits it to a single day; "
            "`only_performed_by` shows only the user's own actions.");
  EXPECT_EQ(desc("delete_email"), "Remove email addresses from the authenticated user's account. DELETE tier.");
  // Multi-line field descriptions: one line feed between the lines.
  EXPECT_EQ(field("search_users", "sort")["description"],
            "Sort order: `oldest`, `newest`, `alphabetically`, `reversealphabetically`,\n"
            "`recentupdate`, or `leastupdate`.");
  EXPECT_EQ(field("list_my_repos", "order_by")["description"],
            "Order: `name`, `id`, `newest`, `oldest`, `recentupdate`, `leastupdate`,\n"
            "`alphabetically`, `reversealphabetically`, `size`, `reversesize`,\n"
            "`moststars`, `feweststars`, `mostforks`, or `fewestforks`.");
  // Optional fields have a null default and allow null beside their own type. `page` is unsigned
  // and has a minimum of 0, while the signed `uid` below has none.
  EXPECT_EQ(field("list_user_repos", "page"),
            json::parse(R"({"default":null,"description":"Page number (1-based); each page holds 50 entries. Defaults to 1.","format":"uint32","minimum":0,"type":["integer","null"]})"));
  EXPECT_EQ(field("search_users", "uid"),
            json::parse(R"({"default":null,"description":"Restrict to the user with this id.","format":"int64","type":["integer","null"]})"));
  EXPECT_EQ(field("upload_ssh_key", "read_only"),
            json::parse(R"({"default":null,"description":"`true` grants read-only access.","type":["boolean","null"]})"));
  // A required field: no default, and null is not among its types.
  EXPECT_EQ(field("add_email", "emails"),
            json::parse(R"({"description":"Email addresses.","items":{"type":"string"},"type":"array"})"));
  EXPECT_EQ(field("list_org_activity", "date"),
            json::parse(R"({"default":null,"description":"Only activity on this date (`YYYY-MM-DD`); unset returns the recent feed.","type":["string","null"]})"));
  auto settings = input_schema(s, "update_user_settings")["properties"];
  // Pins the number of settings, so adding or removing one means changing this test too.
  EXPECT_EQ(settings.size(), 12u);
  EXPECT_EQ(settings["enable_repo_unit_hints"]["description"], "Enable repo unit hints; unset leaves it unchanged.");
}

// Each gate answers before any credential is read: the server has no usable client.
TEST(UserToolRegistration, TierGatesRefuseBeforeTheClient) {
  struct Case {
    const char* tool;
    json args;
    // Picks the tier that guards the tool: true for deletion, false for editing. Both policies and
    // the expected refusal below follow from it.
    bool needs_delete;
  } cases[] = {
      {"follow_user", {{"username", "u"}}, false},
      {"unfollow_user", {{"username", "u"}}, false},
      {"block_user", {{"username", "u"}}, false},
      {"unblock_user", {{"username", "u"}}, false},
      {"upload_ssh_key", {{"title", "t"}, {"key", "k"}}, false},
      {"upload_gpg_key", {{"armored_public_key", "k"}}, false},
      {"verify_gpg_key", {{"key_id", "k"}}, false},
      {"add_email", {{"emails", {"a@x"}}}, false},
      {"update_user_settings", json::object(), false},
      {"delete_ssh_key", {{"id", 1}}, true},
      {"delete_gpg_key", {{"id", 1}}, true},
      {"delete_email", {{"emails", {"a@x"}}}, true},
  };
  // The address parses, so the dereference is valid; the scheme is refused later, when the client
  // is built.
  const auto ftp = *support::Url::parse("ftp://127.0.0.1/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Only the other tier open: the gate of the tool's own tier refuses.
    server::RivozudServer s(ftp, std::string("t0ken"), server::WritePolicy{c.needs_delete, !c.needs_delete});
    // The policy holds the edit flag first and the delete flag second. For `delete_ssh_key` it is
    // {true, false}, so editing is open and the delete refusal must come; for `follow_user` it is
    // {false, true} and the edit refusal must come.
    auto refusal = std::string(c.needs_delete ? server::kDeleteRefusal : server::kEditRefusal);
    EXPECT_EQ(error_text(call(s, c.tool, c.args)), "-32600 " + refusal);
    // Its own tier open: it gets as far as the client.
    server::RivozudServer open(ftp, std::string("t0ken"), server::WritePolicy{!c.needs_delete, c.needs_delete});
    // The same arguments now pass the gate and meet the client's failure, which has the code
    // -32603 instead of -32600. This also shows that the other tier need not be open.
    EXPECT_EQ(error_text(call(open, c.tool, c.args)), "-32603 scheme must be http or https");
  }
}

// Both tiers are closed, so a write tool with good arguments would be refused by its gate; here
// the -32602 of decoding must come first. Field names are case-sensitive: "ID" does not count as
// `id`. With both fields missing, `title` is reported before `key`. Values are not converted: the
// string "7" is no number, 1.5 no page and "false" no boolean.
TEST(UserToolRegistration, DecodingFailsBeforeTheGate) {
  fake_forge::FakeForge forge;
  auto closed = make_server(forge, /*allow_edit=*/false, /*allow_delete=*/false);
  struct Case {
    const char* tool;
    json args;
    std::string error;
  } cases[] = {
      {"delete_ssh_key", json::object(), "missing field `id`"},
      {"get_gpg_key", {{"ID", 3}}, "missing field `id`"},
      {"upload_ssh_key", json::object(), "missing field `title`"},
      {"upload_ssh_key", {{"title", "t"}}, "missing field `key`"},
      {"delete_email", {{"emails", "a@x"}}, "invalid type: string \"a@x\", expected a sequence"},
      {"search_users", {{"uid", "7"}}, "invalid type: string \"7\", expected i64"},
      {"list_my_repos", {{"page", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {"list_user_activity", {{"username", "u"}, {"only_performed_by", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {"update_user_settings", {{"hide_email", "false"}}, "invalid type: string \"false\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(error_text(closed.tool_table().call(closed, c.tool, c.args)),
              "-32602 failed to deserialize parameters: " + c.error);
  }
  // Checked once after the loop, as all cases share one forge; reading tools sent nothing either.
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
