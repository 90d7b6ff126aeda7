// Forge operations on an organisation's teams, their members and repositories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::org::team {

// The members of CreateTeamOption / EditTeamOption; unset ones (and "units",
// "units_map") go out as null. `permission` is already one of the forge's names.
struct Option {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> permission;
  std::optional<bool> can_create_org_repo;
  std::optional<bool> includes_all_repositories;
};

// The page size of the team listings that read one page.
inline constexpr std::int64_t kPageSize = 20;

// GET /orgs/{org}/teams, every page.
rivozud::Result<rivozud::Json> list(const rivozud::Client& api, std::string_view org);
// POST /orgs/{org}/teams: the created `Team`.
rivozud::Result<rivozud::Json> create(const rivozud::Client& api, std::string_view org, const Option& option);
// PATCH /teams/{id}: the changed `Team`.
rivozud::Result<rivozud::Json> edit(const rivozud::Client& api, std::int64_t id, const Option& option);
// DELETE /teams/{id}.
rivozud::Result<void> remove(const rivozud::Client& api, std::int64_t id);

// GET /teams/{id}/repos and /teams/{id}/members: one page of kPageSize.
rivozud::Result<rivozud::Json> list_repos(const rivozud::Client& api, std::int64_t id, std::int64_t page);
rivozud::Result<rivozud::Json> list_members(const rivozud::Client& api, std::int64_t id, std::int64_t page);

// PUT / DELETE /teams/{id}/repos/{org}/{repo}: the repository itself stays.
rivozud::Result<void> add_repo(const rivozud::Client& api, std::int64_t id, std::string_view org,
                               std::string_view repo);
rivozud::Result<void> remove_repo(const rivozud::Client& api, std::int64_t id, std::string_view org,
                                  std::string_view repo);
// PUT / DELETE /teams/{id}/members/{username}.
rivozud::Result<void> add_member(const rivozud::Client& api, std::int64_t id, std::string_view username);
rivozud::Result<void> remove_member(const rivozud::Client& api, std::int64_t id, std::string_view username);

}  // namespace pallo_core::org::team
