/*
 * Maps team operations onto forge requests. Listing and creating teams go through the
 * organisation's name, while everything done to an existing team goes through its numeric id, so a
 * caller must first have that id from a `Team` record. Changes to members and repositories expect
 * no record back and report only success or an error.
 */
#include "pallo-core/src/org/team.hpp"

namespace pallo_core::org::team {
namespace {

using rivozud::Json;

using rivozud::nullable;

// `name` is a plain string and is sent even on an edit. A caller who changes only the permission
// must therefore still fill in the current name, or an empty one goes out.
rivozud::Result<Json> option(std::string_view definition, const Option& o) {
  return rivozud::option(definition, {{"can_create_org_repo", nullable(o.can_create_org_repo)},
                                      {"description", nullable(o.description)},
                                      {"includes_all_repositories", nullable(o.includes_all_repositories)},
                                      {"name", o.name},
                                      {"permission", nullable(o.permission)}});
}

}  // namespace

rivozud::Result<Json> list(const rivozud::Client& api, std::string_view org) {
  return api.get("/orgs/{org}/teams", {org}).all("Team");
}

rivozud::Result<Json> create(const rivozud::Client& api, std::string_view org, const Option& o) {
  return api.post("/orgs/{org}/teams", {org}).body(option("CreateTeamOption", o)).record("Team");
}

rivozud::Result<Json> edit(const rivozud::Client& api, std::int64_t id, const Option& o) {
  return api.patch("/teams/{id}", {id}).body(option("EditTeamOption", o)).record("Team");
}

rivozud::Result<void> remove(const rivozud::Client& api, std::int64_t id) {
  return api.del("/teams/{id}", {id}).none();
}

rivozud::Result<Json> list_repos(const rivozud::Client& api, std::int64_t id, std::int64_t page) {
  // The limit is sent along with the page so that page numbers keep a fixed meaning: counting from
  // 1, page 3 covers entries 41 to 60.
  return api.get("/teams/{id}/repos", {id}).page(page).limit(kPageSize).list("Repository");
}

rivozud::Result<Json> list_members(const rivozud::Client& api, std::int64_t id, std::int64_t page) {
  return api.get("/teams/{id}/members", {id}).page(page).limit(kPageSize).list("User");
}

rivozud::Result<void> add_repo(const rivozud::Client& api, std::int64_t id, std::string_view org,
                               std::string_view repo) {
  // The values fill the placeholders in order. Both `org` and `repo` are string views, so swapping
  // them would still compile but address another repository.
  return api.put("/teams/{id}/repos/{org}/{repo}", {id, org, repo}).none();
}

rivozud::Result<void> remove_repo(const rivozud::Client& api, std::int64_t id, std::string_view org,
                                  std::string_view repo) {
  return api.del("/teams/{id}/repos/{org}/{repo}", {id, org, repo}).none();
}

rivozud::Result<void> add_member(const rivozud::Client& api, std::int64_t id, std::string_view username) {
  return api.put("/teams/{id}/members/{username}", {id, username}).none();
}

rivozud::Result<void> remove_member(const rivozud::Client& api, std::int64_t id, std::string_view username) {
  return api.del("/teams/{id}/members/{username}", {id, username}).none();
}

}  // namespace pallo_core::org::team
