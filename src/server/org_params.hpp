// Argument records of the organisation and team tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace org_text {
// Another name for the shared text, used by the records that take an organization only to locate
// something. EditOrgParams has its own wording, as there the organization is itself the thing
// being changed.
inline constexpr std::string_view kOrg = field_text::kOrgName;
inline constexpr std::string_view kMember = "Member username.";
inline constexpr std::string_view kLabelId = "Label id.";
inline constexpr std::string_view kTeamId = "Team id.";
}  // namespace org_text

// ---- organisations ----------------------------------------------------------------

struct CreateOrgParams {
  // The handle of the new organization, not of a user. It is declared with params::field, whereas
  // the `org` of the other records, which names an existing organization, is declared with
  // params::segment.
  std::string username;
  std::optional<std::string> full_name;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::string> location;
  std::optional<std::string> website;
  // Free text as far as this record goes: the accepted values appear only in the description, and
  // nothing here checks them. The same is true in EditOrgParams.
  std::optional<std::string> visibility;
  // Three states: unset, false and true. A plain bool could not tell a caller who said nothing
  // from one who asked for false.
  std::optional<bool> repo_admin_change_team_access;
  static constexpr auto record() {
    using P = CreateOrgParams;
    return params::record<P>(
        "CreateOrgParams",
        params::field("username", &P::username, "Organization username (the handle); required."),
        params::field("full_name", &P::full_name, "Display name; unset leaves it empty."),
        params::field("description", &P::description, "Description."),
        params::field("email", &P::email, "Contact email."),
        params::field("location", &P::location, "Location."),
        params::field("website", &P::website, "Website URL."),
        params::field("visibility", &P::visibility, "Visibility: `public` (default), `limited`, or `private`."),
        params::field("repo_admin_change_team_access", &P::repo_admin_change_team_access,
                      "Allow repo admins to change team access."));
  }
};

// `org` selects the organization and the optional members carry the changes. There is no member
// for a new handle, so `full_name` changes the display name only.
struct EditOrgParams {
  std::string org;
  std::optional<std::string> full_name;
  // Unset means keep the present text, while an empty string is a value in its own right. Code
  // that passes this on must keep the two apart.
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::string> location;
  std::optional<std::string> website;
  std::optional<std::string> visibility;
  std::optional<bool> repo_admin_change_team_access;
  static constexpr auto record() {
    using P = EditOrgParams;
    // The texts differ from those of CreateOrgParams on purpose: here a missing argument leaves
    // the value alone, while there it leaves the new organization without one or with the default.
    return params::record<P>(
        "EditOrgParams", params::segment("org", &P::org, "Organization name to edit."),
        params::field("full_name", &P::full_name, "New display name; unset leaves it unchanged."),
        params::field("description", &P::description, "New description; unset leaves it unchanged."),
        params::field("email", &P::email, "New contact email; unset leaves it unchanged."),
        params::field("location", &P::location, "New location; unset leaves it unchanged."),
        params::field("website", &P::website, "New website URL; unset leaves it unchanged."),
        params::field("visibility", &P::visibility,
                      "New visibility (`public`, `limited`, or `private`); unset leaves it unchanged."),
        params::field("repo_admin_change_team_access", &P::repo_admin_change_team_access,
                      "Allow repo admins to change team access; unset leaves it unchanged."));
  }
};

// PageParams with an organization added. The records are flat structs without a common base, so a
// change to the paging argument has to be repeated in PageParams and TeamPageParams.
struct OrgPageParams {
  std::string org;
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<OrgPageParams>(
        "OrgPageParams", params::segment("org", &OrgPageParams::org, org_text::kOrg),
        params::field("page", &OrgPageParams::page, "Page number (1-based). Defaults to 1."));
  }
};

// Names one user in one organization. Both values are declared as segments, like the owner and
// repository in RepoParams.
struct OrgMemberParams {
  std::string org;
  std::string username;
  static constexpr auto record() {
    return params::record<OrgMemberParams>(
        "OrgMemberParams", params::segment("org", &OrgMemberParams::org, org_text::kOrg),
        params::segment("username", &OrgMemberParams::username, org_text::kMember));
  }
};

// ---- organisation labels ------------------------------------------------------------

struct CreateOrgLabelParams {
  std::string org;
  std::string name;
  // Text with a leading hash as in the example, not a number. The record does not check its form.
  std::string color;
  std::optional<std::string> description;
  // Optional, so a request can leave the flag out instead of sending false.
  std::optional<bool> exclusive;
  static constexpr auto record() {
    using P = CreateOrgLabelParams;
    return params::record<P>(
        "CreateOrgLabelParams", params::segment("org", &P::org, org_text::kOrg),
        params::field("name", &P::name, "Label name."),
        params::field("color", &P::color, "Label color as a hex string (e.g. `#00aabb`)."),
        params::field("description", &P::description, "Label description."),
        params::field("exclusive", &P::exclusive, "`true` makes the label exclusive within its scope."));
  }
};

// The label is found by `org` and `id` together; `name` is the new name, not a way to look the
// label up. To rename label 7, a caller sends id 7 with the new name and leaves out the rest.
struct EditOrgLabelParams {
  std::string org;
  // Starts at zero so that a default-initialized record has a definite value; zero has no special
  // meaning in this record.
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<bool> exclusive;
  static constexpr auto record() {
    using P = EditOrgLabelParams;
    return params::record<P>(
        "EditOrgLabelParams", params::segment("org", &P::org, org_text::kOrg),
        params::field("id", &P::id, org_text::kLabelId),
        params::field("name", &P::name, "New name; unset leaves it unchanged."),
        params::field("color", &P::color, "New color (hex string); unset leaves it unchanged."),
        params::field("description", &P::description, "New description; unset leaves it unchanged."),
        params::field("exclusive", &P::exclusive, "New exclusive flag; unset leaves it unchanged."));
  }
};

// Carries just enough to point at one label, for use where there is nothing to change.
// EditOrgLabelParams starts with the same two members, and both take the id's description from
// org_text.
struct OrgLabelIdParams {
  std::string org;
  std::int64_t id = 0;
  static constexpr auto record() {
    return params::record<OrgLabelIdParams>("OrgLabelIdParams",
                                            params::segment("org", &OrgLabelIdParams::org, org_text::kOrg),
                                            params::field("id", &OrgLabelIdParams::id, org_text::kLabelId));
  }
};

// ---- teams ----------------------------------------------------------------------------

struct TeamIdParams {
  // The id alone identifies a team, so this record and the other records for existing teams need
  // no organization to find it.
  std::int64_t id = 0;
  static constexpr auto record() {
    return params::record<TeamIdParams>("TeamIdParams", params::field("id", &TeamIdParams::id, org_text::kTeamId));
  }
};

struct TeamPageParams {
  std::int64_t id = 0;
  // With the 20 entries a page stated in the description, page 1 holds entries 1 to 20 and page 3
  // holds entries 41 to 60. The size is only described: there is no member for changing it.
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<TeamPageParams>(
        "TeamPageParams", params::field("id", &TeamPageParams::id, org_text::kTeamId),
        params::field("page", &TeamPageParams::page,
                      "Page number (1-based); each page holds 20 entries. Defaults to 1."));
  }
};

// The team comes from `id`, while `org` and `repo` together name the repository. `org` is thus the
// repository's owner, not a second way to pick the team, and its description says so.
struct TeamRepoParams {
  std::int64_t id = 0;
  std::string org;
  std::string repo;
  static constexpr auto record() {
    return params::record<TeamRepoParams>(
        "TeamRepoParams", params::field("id", &TeamRepoParams::id, org_text::kTeamId),
        params::segment("org", &TeamRepoParams::org, "Repository owner (the organization)."),
        params::segment("repo", &TeamRepoParams::repo, field_text::kRepoName));
  }
};

// The counterpart of OrgMemberParams for teams: the same username text, with a numeric team id in
// place of the organization's name.
struct TeamMemberParams {
  std::int64_t id = 0;
  std::string username;
  static constexpr auto record() {
    return params::record<TeamMemberParams>(
        "TeamMemberParams", params::field("id", &TeamMemberParams::id, org_text::kTeamId),
        params::segment("username", &TeamMemberParams::username, org_text::kMember));
  }
};

// Needs the organization because a new team has no id yet; EditTeamParams takes the id instead.
struct CreateTeamParams {
  std::string org;
  std::string name;
  std::optional<std::string> description;
  // One of three words listed in the description. It is kept as text and not checked in this
  // record.
  std::optional<std::string> permission;
  std::optional<bool> can_create_org_repo;
  // Separate from `permission`: this one decides which repositories the team reaches, the other
  // what it may do in them.
  std::optional<bool> includes_all_repositories;
  static constexpr auto record() {
    using P = CreateTeamParams;
    return params::record<P>(
        "CreateTeamParams", params::segment("org", &P::org, org_text::kOrg),
        params::field("name", &P::name, "Team name."),
        params::field("description", &P::description, "Team description."),
        params::field("permission", &P::permission, "Permission level: `read`, `write`, or `admin`."),
        params::field("can_create_org_repo", &P::can_create_org_repo,
                      "Allow team members to create org repositories."),
        params::field("includes_all_repositories", &P::includes_all_repositories,
                      "Grant the team access to all org repositories."));
  }
};

struct EditTeamParams {
  std::int64_t id = 0;
  // The one changeable member that isn't optional, since the API wants a name with each edit. To
  // change just the description of team 5, a caller sends id 5, the present name and the new
  // description. Making this optional would let a request go out without it.
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> permission;
  // Unset leaves the present setting alone and false turns it off, so the two must not be merged
  // on the way to the request.
  std::optional<bool> can_create_org_repo;
  std::optional<bool> includes_all_repositories;
  static constexpr auto record() {
    using P = EditTeamParams;
    // `id` is declared as a field and not a segment, as are the numeric ids in the other records;
    // the segments here are all strings.
    return params::record<P>(
        "EditTeamParams", params::field("id", &P::id, org_text::kTeamId),
        params::field("name", &P::name, "Team name (required by the API even when unchanged)."),
        params::field("description", &P::description, "New description; unset leaves it unchanged."),
        params::field("permission", &P::permission,
                      "New permission level (`read`, `write`, or `admin`); unset leaves it unchanged."),
        params::field("can_create_org_repo", &P::can_create_org_repo,
                      "Allow team members to create org repositories; unset leaves it unchanged."),
        params::field("includes_all_repositories", &P::includes_all_repositories,
                      "Grant the team access to all org repositories; unset leaves it unchanged."));
  }
};

}  // namespace server
