// The organisation tools: organisations, their members and counts, their issue labels.
#include "pallo-core/src/org.hpp"
#include "server/choice.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/org_params.hpp"
#include "server/rivozud_server.hpp"

namespace server {
namespace {

namespace org = pallo_core::org;

// Each tool body here takes a decoded argument record and a ready forge client, makes one call
// into pallo_core's org functions and hands the result to answer or answer_with, which make it a
// ToolResult. Creating and editing first go through org_option, which can stop the call over a bad
// visibility. register_org_tools ties each body to its tool name, tier and help text. No state is
// kept between calls, and the order of registration does not affect the bodies.
constexpr std::string_view kVisibilities = "public|limited|private";

// A forge value turned into the tool's own object, or the forge's error.
template <class T, class Build>
ToolResult answer_with(const rivozud::Result<T>& r, Build build) {
  // This tests whether the forge call worked, not the value it carries: a successful result
  // holding false or 0 still goes to build, which therefore runs only on success.
  if (!r) return std::unexpected(forge_error(r.error()));
  return json(build(*r));
}

// ---- organisations -------------------------------------------------------------------

ToolResult get_org(const rivozud::Client& api, OrgNameParams p) { return answer(org::get(api, p.org)); }

// Both option records carry the same members besides the handle.
template <class P>
std::expected<org::Option, McpError> org_option(P& p) {
  // Both tools share this check, so they accept the same visibilities and reject others with the
  // same error.
  auto visibility = parse_choice("visibility", p.visibility, kVisibilities);
  if (!visibility) return std::unexpected(visibility.error());
  // The values are positional, so their order must match the members of org::Option; swapping two
  // of the texts could still compile. The texts are moved out of p, but the handle (username or
  // org) is left alone because the callers read it afterwards.
  return org::Option{std::move(p.full_name), std::move(p.description), std::move(p.email),
                     std::move(p.location),  std::move(p.website),     std::move(*visibility),
                     p.repo_admin_change_team_access};
}

// The new organisation's handle arrives in username here, while edit_org has it in org; that
// difference is why org_option leaves the handle to its callers.
ToolResult create_org(const rivozud::Client& api, CreateOrgParams p) {
  auto option = org_option(p);
  // A rejected visibility returns here, before the create request is made.
  if (!option) return std::unexpected(option.error());
  return answer(org::create(api, p.username, *option));
}

ToolResult edit_org(const rivozud::Client& api, EditOrgParams p) {
  auto option = org_option(p);
  if (!option) return std::unexpected(option.error());
  // p.org is still intact at this point, since org_option moved only the option texts.
  return answer(org::edit(api, p.org, *option));
}

ToolResult list_orgs(const rivozud::Client& api, PageParams p) {
  // Only an absent page becomes 1; a given number is passed on unchanged, so 3 asks for page 3 and
  // 0 is not turned into 1.
  return answer(org::list_all(api, p.page.value_or(1)));
}

// With no argument record to decode, this body is registered without a record type.
ToolResult list_my_orgs(const rivozud::Client& api) { return answer(org::list_mine(api)); }

ToolResult list_org_repos(const rivozud::Client& api, OrgPageParams p) {
  return answer(org::list_repos(api, p.org, p.page.value_or(1)));
}

// ---- members and counts ---------------------------------------------------------------

ToolResult list_org_members(const rivozud::Client& api, OrgPageParams p) {
  return answer(org::list_members(api, p.org, p.page.value_or(1)));
}

ToolResult list_org_public_members(const rivozud::Client& api, OrgPageParams p) {
  return answer(org::list_public_members(api, p.org, p.page.value_or(1)));
}

ToolResult get_org_member_count(const rivozud::Client& api, OrgNameParams p) {
  // The lambda borrows p by reference, which holds because answer_with calls it before returning
  // and keeps no copy. The same goes for the other lambdas below.
  return answer_with(org::member_count(api, p.org),
                     [&](std::int64_t n) { return nlohmann::json{{"member_count", n}, {"org", p.org}}; });
}

ToolResult get_org_team_count(const rivozud::Client& api, OrgNameParams p) {
  // The order of the pairs does not matter: nlohmann::json sorts object keys, so org comes out
  // before team_count either way.
  return answer_with(org::team_count(api, p.org),
                     [&](std::int64_t n) { return nlohmann::json{{"org", p.org}, {"team_count", n}}; });
}

ToolResult is_org_member(const rivozud::Client& api, OrgMemberParams p) {
  // Not being a member is an ordinary answer with is_member false; only a failed forge call gives
  // an error.
  return answer_with(org::is_member(api, p.org, p.username), [&](bool member) {
    return nlohmann::json{{"is_member", member}, {"org", p.org}, {"username", p.username}};
  });
}

ToolResult is_org_public_member(const rivozud::Client& api, OrgMemberParams p) {
  return answer_with(org::is_public_member(api, p.org, p.username), [&](bool member) {
    return nlohmann::json{{"is_public_member", member}, {"org", p.org}, {"username", p.username}};
  });
}

ToolResult conceal_org_member(const rivozud::Client& api, OrgMemberParams p) {
  // The confirmation object is built from the arguments, not from anything the forge sent back.
  return answer(org::conceal_member(api, p.org, p.username),
                nlohmann::json{{"concealed", true}, {"org", p.org}, {"username", p.username}});
}

// ---- labels ---------------------------------------------------------------------------

ToolResult list_org_labels(const rivozud::Client& api, OrgNameParams p) {
  return answer(org::list_labels(api, p.org));
}

ToolResult create_org_label(const rivozud::Client& api, CreateOrgLabelParams p) {
  // Name, color and description are moved out of p, so only org, and the id when editing, may be
  // read from it afterwards. The order must match org::LabelOption.
  org::LabelOption option{std::move(p.name), std::move(p.color), std::move(p.description), p.exclusive};
  return answer(org::create_label(api, p.org, option));
}

ToolResult edit_org_label(const rivozud::Client& api, EditOrgLabelParams p) {
  org::LabelOption option{std::move(p.name), std::move(p.color), std::move(p.description), p.exclusive};
  return answer(org::edit_label(api, p.org, p.id, option));
}

ToolResult delete_org_label(const rivozud::Client& api, OrgLabelIdParams p) {
  // The id is echoed back so that the caller can tell which label the answer is about.
  return answer(org::delete_label(api, p.org, p.id), nlohmann::json{{"deleted", true}, {"id", p.id}, {"org", p.org}});
}

}  // namespace

// The record type given to add must be the one the body takes, as it supplies both the decoder and
// the input schema. The bodies do not look at the tier themselves, so the Tier given here has to
// match what the body does.
void register_org_tools(ToolTable& table) {
  table.add<PageParams>("list_orgs", Tier::read,
                        "List one page of all organizations. `page` is 1-based (default 1).", &list_orgs);
  table.add("list_my_orgs", Tier::read, "List the organizations the authenticated user belongs to.",
            &list_my_orgs);
  table.add<OrgNameParams>("get_org", Tier::read, "Fetch an organization by name.", &get_org);
  table.add<OrgNameParams>("get_org_member_count", Tier::read,
                           "Count an organization's members (falls back to the public count).",
                           &get_org_member_count);
  table.add<OrgNameParams>("get_org_team_count", Tier::read, "Count an organization's teams.",
                           &get_org_team_count);
  table.add<OrgPageParams>("list_org_members", Tier::read,
                           "List one page of an organization's members. `page` is 1-based (default 1).",
                           &list_org_members);
  table.add<OrgPageParams>("list_org_public_members", Tier::read,
                           "List one page of an organization's public members. `page` is 1-based (default 1).",
                           &list_org_public_members);
  table.add<OrgMemberParams>("is_org_member", Tier::read,
                             "Whether a user is a (visible) member of an organization.", &is_org_member);
  table.add<OrgMemberParams>("is_org_public_member", Tier::read,
                             "Whether a user is a public member of an organization.", &is_org_public_member);
  table.add<OrgPageParams>("list_org_repos", Tier::read,
                           "List one page of an organization's repositories. `page` is 1-based (default 1).",
                           &list_org_repos);
  table.add<OrgNameParams>("list_org_labels", Tier::read, "List an organization's issue labels.",
                           &list_org_labels);
  // The visibility list in this text is written by hand; keep it in step with kVisibilities, which
  // is what the body checks against.
  table.add<CreateOrgParams>(
      "create_org", Tier::edit,
      "Create an organization. EDIT tier. `visibility` is public|limited|private (default public).", &create_org);
  table.add<EditOrgParams>("edit_org", Tier::edit, "Edit an organization. EDIT tier. Only the fields you set change.",
                           &edit_org);
  table.add<OrgMemberParams>("conceal_org_member", Tier::edit,
                             "Conceal a user's membership in an organization. EDIT tier.", &conceal_org_member);
  table.add<CreateOrgLabelParams>("create_org_label", Tier::edit,
                                  "Create an organization issue label. EDIT tier. `color` is a hex string.",
                                  &create_org_label);
  table.add<EditOrgLabelParams>(
      "edit_org_label", Tier::edit,
      "Edit an organization issue label by id. EDIT tier. Only the fields you set change.", &edit_org_label);
  // The one tool of this group in the destructive tier; concealing a member counts as an edit.
  table.add<OrgLabelIdParams>("delete_org_label", Tier::destructive,
                              "Delete an organization issue label by id. DELETE tier.", &delete_org_label);
}

}  // namespace server
