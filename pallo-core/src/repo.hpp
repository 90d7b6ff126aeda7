// Forge operations on repositories: metadata, creation, editing, forking, migration,
// deletion, stars, contents and raw files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::repo {

using rivozud::Json;
using rivozud::Result;

// The members of EditRepoOption the tools set; unset ones leave the repository unchanged.
struct EditOption {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> website;
  std::optional<bool> is_private;
  std::optional<bool> archived;
  std::optional<std::string> default_branch;
  std::optional<bool> has_issues;
  std::optional<bool> has_wiki;
  std::optional<bool> has_pull_requests;
};

// The members of CreateRepoOption the tools set; the others go out as null.
struct CreateOption {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> is_private;
  std::optional<bool> auto_init;
  std::optional<std::string> default_branch;
  std::optional<std::string> readme;
  std::optional<std::string> license;
  std::optional<std::string> gitignores;
};

// The members of MigrateRepoOptions the tools set. No source service is named, so the
// forge's default applies. The credentials travel in the request body only.
struct MigrateOption {
  std::string clone_addr;
  std::string repo_name;
  std::optional<std::string> repo_owner;
  std::optional<std::string> description;
  std::optional<bool> is_private;
  std::optional<bool> mirror;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  std::optional<std::string> auth_token;
};

// GET /repos/{owner}/{repo}: the forge's `Repository` record.
Result<Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo);
// PATCH /repos/{owner}/{repo}: the changed `Repository`.
Result<Json> edit(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                  const EditOption& option);
// POST /orgs/{org}/repos: the created `Repository`.
Result<Json> create_org_repo(const rivozud::Client& api, std::string_view org, const CreateOption& option);
// POST /user/repos: the created `Repository`, owned by the authenticated user.
Result<Json> create_current_user_repo(const rivozud::Client& api, const CreateOption& option);
// POST /repos/{owner}/{repo}/forks: the fork's `Repository` (the forge answers 202).
Result<Json> fork(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                  const std::optional<std::string>& name, const std::optional<std::string>& organization);
// POST /repos/migrate: the `Repository` the migration created.
Result<Json> migrate(const rivozud::Client& api, const MigrateOption& option);
// DELETE /repos/{owner}/{repo}.
Result<void> remove(const rivozud::Client& api, std::string_view owner, std::string_view repo);
// PUT and DELETE /user/starred/{owner}/{repo}.
Result<void> star(const rivozud::Client& api, std::string_view owner, std::string_view repo);
Result<void> unstar(const rivozud::Client& api, std::string_view owner, std::string_view repo);

// GET /repos/{owner}/{repo}/contents (`ref` only when given): the top-level entries as
// a list of `ContentsResponse`.
Result<Json> get_contents_list(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                               const std::optional<std::string>& ref);
// GET /repos/{owner}/{repo}/raw/{filepath} (`ref` only when given): the whole body,
// byte for byte. The file path is one segment: "a/b" travels as a%2Fb.
Result<std::string> get_raw_file(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                 std::string_view filepath, const std::optional<std::string>& ref);

}  // namespace pallo_core::repo
