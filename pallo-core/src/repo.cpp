/*
 * Builds the HTTP requests behind repository operations and turns the answers into results. Each
 * public function picks a verb and a path template on the client, fills the placeholders by
 * position, adds a body or query where needed, and finishes with a call that fixes the result
 * type: record, list, bytes or none. That finishing call has to come last, because it yields the
 * result and no longer the request. No state is kept here between calls, and errors go back to the
 * caller as the client reports them.
 */
#include "pallo-core/src/repo.hpp"

namespace pallo_core::repo {

using rivozud::nullable;

namespace {

// Shared by both creation calls, so a new member added here reaches organisation and user
// repositories alike. The name is a plain string and is passed as it is, while the optional
// members go through nullable. Its Result is handed to body as it stands, without being unpacked
// here.
Result<Json> create_option(const CreateOption& o) {
  return rivozud::option("CreateRepoOption", {{"name", o.name},
                                              {"description", nullable(o.description)},
                                              {"private", nullable(o.is_private)},
                                              {"auto_init", nullable(o.auto_init)},
                                              {"default_branch", nullable(o.default_branch)},
                                              {"readme", nullable(o.readme)},
                                              {"license", nullable(o.license)},
                                              {"gitignores", nullable(o.gitignores)}});
}

}  // namespace

Result<Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.get("/repos/{owner}/{repo}", {owner, repo}).record("Repository");
}

Result<Json> edit(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                  const EditOption& o) {
  // The path carries the current name and o.name the new one: renaming "a" to "b" patches
  // /repos/{owner}/a with "name": "b". For the flags, an unset optional and false differ: archived
  // = false goes out as false and asks for a change.
  return api.patch("/repos/{owner}/{repo}", {owner, repo})
      .body(rivozud::option("EditRepoOption", {{"name", nullable(o.name)},
                                               {"description", nullable(o.description)},
                                               {"website", nullable(o.website)},
                                               {"private", nullable(o.is_private)},
                                               {"archived", nullable(o.archived)},
                                               {"default_branch", nullable(o.default_branch)},
                                               {"has_issues", nullable(o.has_issues)},
                                               {"has_wiki", nullable(o.has_wiki)},
                                               {"has_pull_requests", nullable(o.has_pull_requests)}}))
      .record("Repository");
}

Result<Json> create_org_repo(const rivozud::Client& api, std::string_view org, const CreateOption& option) {
  return api.post("/orgs/{org}/repos", {org}).body(create_option(option)).record("Repository");
}

Result<Json> create_current_user_repo(const rivozud::Client& api, const CreateOption& option) {
  return api.post("/user/repos").body(create_option(option)).record("Repository");
}

Result<Json> fork(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                  const std::optional<std::string>& name, const std::optional<std::string>& organization) {
  // Owner and repo name the source of the fork. Where the fork goes and what it is called travel
  // in the body, which is sent with two nulls when neither is given.
  return api.post("/repos/{owner}/{repo}/forks", {owner, repo})
      .body(rivozud::option("CreateForkOption",
                            {{"name", nullable(name)}, {"organization", nullable(organization)}}))
      .record("Repository");
}

Result<Json> migrate(const rivozud::Client& api, const MigrateOption& o) {
  // The path has no owner or repository placeholder, so the destination is named in the body by
  // repo_name and repo_owner.
  return api.post("/repos/migrate")
      .body(rivozud::option("MigrateRepoOptions", {{"clone_addr", o.clone_addr},
                                                   {"repo_name", o.repo_name},
                                                   {"repo_owner", nullable(o.repo_owner)},
                                                   {"description", nullable(o.description)},
                                                   {"private", nullable(o.is_private)},
                                                   {"mirror", nullable(o.mirror)},
                                                   {"auth_username", nullable(o.auth_username)},
                                                   {"auth_password", nullable(o.auth_password)},
                                                   {"auth_token", nullable(o.auth_token)}}))
      .record("Repository");
}

Result<void> remove(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.del("/repos/{owner}/{repo}", {owner, repo}).none();
}

Result<void> star(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  // Shares its path with unstar; the verb alone tells the two apart.
  return api.put("/user/starred/{owner}/{repo}", {owner, repo}).none();
}

Result<void> unstar(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.del("/user/starred/{owner}/{repo}", {owner, repo}).none();
}

Result<Json> get_contents_list(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                               const std::optional<std::string>& ref) {
  // The request is held in a variable and query changes it in place, so the ref must be added
  // before list is called.
  auto req = api.get("/repos/{owner}/{repo}/contents", {owner, repo});
  req.query("ref", ref);
  return req.list("ContentsResponse");
}

Result<std::string> get_raw_file(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                 std::string_view filepath, const std::optional<std::string>& ref) {
  auto req = api.get("/repos/{owner}/{repo}/raw/{filepath}", {owner, repo, filepath});
  req.query("ref", ref);
  // Returns the body as a string through bytes, with no record decoding, so the file need not be
  // JSON.
  return req.bytes();
}

}  // namespace pallo_core::repo
