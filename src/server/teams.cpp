// The team tools: an organisation's teams, their members and repositories.
#include "pallo-core/src/org/team.hpp"
#include "server/choice.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/org_params.hpp"
#include "server/rivozud_server.hpp"

namespace server {
namespace {

namespace team = pallo_core::org::team;

// Handed to parse_choice as the accepted values; the tool descriptions below repeat the list and
// have to follow any change.
constexpr std::string_view kPermissions = "read|write|admin";

// Both option records carry the same members.
template <class P>
std::expected<team::Option, McpError> team_option(P& p) {
  // The permission is parsed before anything is moved out, so a refusal leaves the name and
  // description intact.
  auto permission = parse_choice("permission", p.permission, kPermissions);
  if (!permission) return std::unexpected(permission.error());
  // The initializers are positional and must follow the member order of team::Option. Name and
  // description are moved from, so afterwards the callers use only p.org or p.id, which this
  // function doesn't touch.
  return team::Option{std::move(p.name), std::move(p.description), std::move(*permission), p.can_create_org_repo,
                      p.includes_all_repositories};
}

// Takes no page, unlike the two listings below, which fetch one page per call.
ToolResult list_teams(const rivozud::Client& api, OrgNameParams p) { return answer(team::list(api, p.org)); }

ToolResult list_team_repos(const rivozud::Client& api, TeamPageParams p) {
  // Pages count from 1, so a call without `page` gets the first one. A given number is passed on
  // unchecked, and list_team_members treats it the same way.
  return answer(team::list_repos(api, p.id, p.page.value_or(1)));
}

ToolResult list_team_members(const rivozud::Client& api, TeamPageParams p) {
  return answer(team::list_members(api, p.id, p.page.value_or(1)));
}

ToolResult create_team(const rivozud::Client& api, CreateTeamParams p) {
  // A bad permission ends the call here, before any request goes to the forge, although the table
  // has already obtained the client.
  auto option = team_option(p);
  if (!option) return std::unexpected(option.error());
  return answer(team::create(api, p.org, *option));
}

// The team is found by id alone, so no organisation is needed. The option is built just as for
// creation, which means the name is sent with every edit, even one that only changes the
// permission.
ToolResult edit_team(const rivozud::Client& api, EditTeamParams p) {
  auto option = team_option(p);
  if (!option) return std::unexpected(option.error());
  return answer(team::edit(api, p.id, *option));
}

ToolResult delete_team(const rivozud::Client& api, TeamIdParams p) {
  // The confirmation repeats the id from the call, as the other changes to a team below repeat
  // their parameters.
  return answer(team::remove(api, p.id), nlohmann::json{{"deleted", true}, {"id", p.id}});
}

// Two things are named here: the id picks the team, while org and repo together pick the
// repository.
ToolResult add_team_repo(const rivozud::Client& api, TeamRepoParams p) {
  return answer(team::add_repo(api, p.id, p.org, p.repo),
                nlohmann::json{{"added", true}, {"id", p.id}, {"org", p.org}, {"repo", p.repo}});
}

// Takes the same record as add_team_repo and undoes it. The reply says `removed` where the other
// says `added`, so a client can tell the two apart.
ToolResult remove_team_repo(const rivozud::Client& api, TeamRepoParams p) {
  return answer(team::remove_repo(api, p.id, p.org, p.repo),
                nlohmann::json{{"id", p.id}, {"org", p.org}, {"removed", true}, {"repo", p.repo}});
}

// The user is named by username but the team by its number, and both come back in the reply.
ToolResult add_team_member(const rivozud::Client& api, TeamMemberParams p) {
  return answer(team::add_member(api, p.id, p.username),
                nlohmann::json{{"added", true}, {"id", p.id}, {"username", p.username}});
}

ToolResult remove_team_member(const rivozud::Client& api, TeamMemberParams p) {
  return answer(team::remove_member(api, p.id, p.username),
                nlohmann::json{{"id", p.id}, {"removed", true}, {"username", p.username}});
}

}  // namespace

// Listing needs no permission and adding or editing needs the edit tier. Deleting a team and
// taking away a repository or member sit in the destructive tier, so a server that allows only
// edits can grant access but not withdraw it.
void register_team_tools(ToolTable& table) {
  table.add<OrgNameParams>("list_teams", Tier::read, "List all teams in an organization, following pagination.",
                           &list_teams);
  table.add<TeamPageParams>("list_team_repos", Tier::read,
                            "List one page (20) of the repos a team can access. `page` is 1-based.",
                            &list_team_repos);
  table.add<TeamPageParams>("list_team_members", Tier::read,
                            "List one page (20) of a team's members. `page` is 1-based.", &list_team_members);
  table.add<CreateTeamParams>("create_team", Tier::edit,
                              "Create a team in an organization. EDIT tier. `permission` is read|write|admin.",
                              &create_team);
  // The description warns about `name` because an edit sends the whole option, not just the
  // changed parts.
  table.add<EditTeamParams>("edit_team", Tier::edit,
                            "Edit a team by id. EDIT tier. `name` is required by the API even when unchanged; "
                            "`permission` is read|write|admin.",
                            &edit_team);
  table.add<TeamRepoParams>("add_team_repo", Tier::edit, "Grant a team access to a repo. EDIT tier.",
                            &add_team_repo);
  table.add<TeamMemberParams>("add_team_member", Tier::edit, "Add a user to a team. EDIT tier.", &add_team_member);
  table.add<TeamIdParams>("delete_team", Tier::destructive, "Delete a team by id. DELETE tier.", &delete_team);
  // Though the repository itself survives, revoking access is gated by allow_delete like the
  // deletion of a team.
  table.add<TeamRepoParams>("remove_team_repo", Tier::destructive,
                            "Revoke a team's access to a repo (does not delete the repo). DELETE tier.",
                            &remove_team_repo);
  table.add<TeamMemberParams>("remove_team_member", Tier::destructive, "Remove a user from a team. DELETE tier.",
                              &remove_team_member);
}

}  // namespace server
