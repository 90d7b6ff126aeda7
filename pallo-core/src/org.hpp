// Forge operations on organisations: the organisations themselves, their members,
// counts and issue labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::org {

// The members of CreateOrgOption / EditOrgOption besides the handle; unset ones go
// out as null. `visibility` is already one of the forge's names.
struct Option {
  std::optional<std::string> full_name;
  std::optional<std::string> description;
  std::optional<std::string> email;
  std::optional<std::string> location;
  std::optional<std::string> website;
  std::optional<std::string> visibility;
  std::optional<bool> repo_admin_change_team_access;
};

// GET /orgs/{org}: one `Organization`.
rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view org);
// POST /orgs: the created `Organization`.
rivozud::Result<rivozud::Json> create(const rivozud::Client& api, std::string_view username, const Option& option);
// PATCH /orgs/{org}: the changed `Organization`.
rivozud::Result<rivozud::Json> edit(const rivozud::Client& api, std::string_view org, const Option& option);

// GET /orgs?page=N: one page of every organisation, at the forge's page size.
rivozud::Result<rivozud::Json> list_all(const rivozud::Client& api, std::int64_t page);
// GET /user/orgs: the forge's first page of the authenticated user's organisations.
rivozud::Result<rivozud::Json> list_mine(const rivozud::Client& api);
// GET /orgs/{org}/repos?page=N: one page of `Repository`.
rivozud::Result<rivozud::Json> list_repos(const rivozud::Client& api, std::string_view org, std::int64_t page);

// ---- members and counts ---------------------------------------------------------------

// GET /orgs/{org}/members?page=N and its public twin: one page of `User`.
rivozud::Result<rivozud::Json> list_members(const rivozud::Client& api, std::string_view org, std::int64_t page);
rivozud::Result<rivozud::Json> list_public_members(const rivozud::Client& api, std::string_view org,
                                                   std::int64_t page);

// The total of the member listing. Where the forge refuses it or answers something
// unreadable, the public-member total stands in; a transport failure is reported.
rivozud::Result<std::int64_t> member_count(const rivozud::Client& api, std::string_view org);
// The total of the team listing.
rivozud::Result<std::int64_t> team_count(const rivozud::Client& api, std::string_view org);

// Membership tests: true on 204, false on 404. The member test follows one 303 when
// it points at the forge itself (scheme, host and port), never elsewhere: the
// redirected request carries the token. Every other outcome is an error.
rivozud::Result<bool> is_member(const rivozud::Client& api, std::string_view org, std::string_view username);
rivozud::Result<bool> is_public_member(const rivozud::Client& api, std::string_view org,
                                       std::string_view username);

// DELETE /orgs/{org}/public_members/{username}.
rivozud::Result<void> conceal_member(const rivozud::Client& api, std::string_view org, std::string_view username);

// ---- labels ---------------------------------------------------------------------------

// The members of CreateLabelOption / EditLabelOption; unset ones (and "is_archived")
// go out as null. The colour travels exactly as given.
struct LabelOption {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<bool> exclusive;
};

// GET /orgs/{org}/labels, every page.
rivozud::Result<rivozud::Json> list_labels(const rivozud::Client& api, std::string_view org);
// POST /orgs/{org}/labels: the created `Label`.
rivozud::Result<rivozud::Json> create_label(const rivozud::Client& api, std::string_view org,
                                            const LabelOption& option);
// PATCH /orgs/{org}/labels/{id}: the changed `Label`.
rivozud::Result<rivozud::Json> edit_label(const rivozud::Client& api, std::string_view org, std::int64_t id,
                                          const LabelOption& option);
// DELETE /orgs/{org}/labels/{id}.
rivozud::Result<void> delete_label(const rivozud::Client& api, std::string_view org, std::int64_t id);

}  // namespace pallo_core::org
