// Forge operations on a repository's settings: issue labels, deploy keys, branch
// protection rules, collaborators and webhooks. Each sends one request and hands back
// the forge client's answer or error as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivozud-api/client.hpp"

namespace pallo_core::repo {

// ---- labels -------------------------------------------------------------------------

// The members of CreateLabelOption / EditLabelOption the tools set; `is_archived` is
// never set, and unset members go out as null.
struct LabelOption {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<bool> exclusive;
};

// GET /repos/{owner}/{repo}/labels: the first page of `Label` (forge's default size).
rivozud::Result<rivozud::Json> list_labels(const rivozud::Client& api, std::string_view owner,
                                           std::string_view repo);
// POST /repos/{owner}/{repo}/labels: the created `Label`.
rivozud::Result<rivozud::Json> create_label(const rivozud::Client& api, std::string_view owner,
                                            std::string_view repo, const LabelOption& option);
// PATCH /repos/{owner}/{repo}/labels/{id}: the `Label` as the forge answers it.
rivozud::Result<rivozud::Json> edit_label(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo, std::int64_t id, const LabelOption& option);
// DELETE /repos/{owner}/{repo}/labels/{id}.
rivozud::Result<void> delete_label(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   std::int64_t id);

// ---- deploy keys ----------------------------------------------------------------------

// GET /repos/{owner}/{repo}/keys: the first page of `DeployKey`.
rivozud::Result<rivozud::Json> list_deploy_keys(const rivozud::Client& api, std::string_view owner,
                                                std::string_view repo);
// GET /repos/{owner}/{repo}/keys/{id}: one `DeployKey`.
rivozud::Result<rivozud::Json> get_deploy_key(const rivozud::Client& api, std::string_view owner,
                                              std::string_view repo, std::int64_t id);
// POST /repos/{owner}/{repo}/keys with a CreateKeyOption: the created `DeployKey`.
rivozud::Result<rivozud::Json> create_deploy_key(const rivozud::Client& api, std::string_view owner,
                                                 std::string_view repo, std::string_view title,
                                                 std::string_view key, std::optional<bool> read_only);
// DELETE /repos/{owner}/{repo}/keys/{id}.
rivozud::Result<void> delete_deploy_key(const rivozud::Client& api, std::string_view owner,
                                        std::string_view repo, std::int64_t id);

// ---- branch protections -------------------------------------------------------------------

// The rule settings the tools set; every other member of the option goes out as null.
// An empty list is sent as [] (clears), an unset one as null (unchanged).
struct ProtectionSettings {
  std::optional<bool> enable_push;
  std::optional<bool> enable_status_check;
  std::optional<std::vector<std::string>> status_check_contexts;
  std::optional<std::int64_t> required_approvals;
  std::optional<bool> block_on_outdated_branch;
  std::optional<bool> require_signed_commits;
};

// GET /repos/{owner}/{repo}/branch_protections: a list of `BranchProtection`.
rivozud::Result<rivozud::Json> list_branch_protections(const rivozud::Client& api, std::string_view owner,
                                                       std::string_view repo);
// GET /repos/{owner}/{repo}/branch_protections/{name}: one `BranchProtection`.
rivozud::Result<rivozud::Json> get_branch_protection(const rivozud::Client& api, std::string_view owner,
                                                     std::string_view repo, std::string_view name);
// POST /repos/{owner}/{repo}/branch_protections: the rule name goes into `rule_name`
// only (never `branch_name`). The created `BranchProtection`.
rivozud::Result<rivozud::Json> create_branch_protection(const rivozud::Client& api, std::string_view owner,
                                                        std::string_view repo, std::string_view rule_name,
                                                        const ProtectionSettings& settings);
// PATCH /repos/{owner}/{repo}/branch_protections/{name}: the path selects the rule.
rivozud::Result<rivozud::Json> edit_branch_protection(const rivozud::Client& api, std::string_view owner,
                                                      std::string_view repo, std::string_view name,
                                                      const ProtectionSettings& settings);
// DELETE /repos/{owner}/{repo}/branch_protections/{name}.
rivozud::Result<void> delete_branch_protection(const rivozud::Client& api, std::string_view owner,
                                               std::string_view repo, std::string_view name);

// ---- collaborators ----------------------------------------------------------------------------

// GET /repos/{owner}/{repo}/collaborators: the first page of `User`.
rivozud::Result<rivozud::Json> list_collaborators(const rivozud::Client& api, std::string_view owner,
                                                  std::string_view repo);
// GET /repos/{owner}/{repo}/collaborators/{collaborator}/permission.
rivozud::Result<rivozud::Json> get_collaborator_permission(const rivozud::Client& api, std::string_view owner,
                                                           std::string_view repo, std::string_view login);
// PUT /repos/{owner}/{repo}/collaborators/{collaborator} with {"permission": permission}
// ("read", "write" or "admin"; the caller checks it).
rivozud::Result<void> add_collaborator(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                       std::string_view login, std::string_view permission);
// DELETE /repos/{owner}/{repo}/collaborators/{collaborator}.
rivozud::Result<void> remove_collaborator(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo, std::string_view login);

// ---- webhooks ------------------------------------------------------------------------------------

// The hook's delivery settings, sent as `config` with "content_type" before "url".
struct HookConfig {
  std::string content_type;
  std::string url;
};

// A finished CreateHookOption; `authorization_header` is never set.
struct CreateHookOption {
  std::string type;
  HookConfig config;
  std::optional<std::vector<std::string>> events;
  bool active = true;
  std::optional<std::string> branch_filter;
};

// A finished EditHookOption; an absent config (and every unset member) goes out as null.
struct EditHookOption {
  std::optional<HookConfig> config;
  std::optional<std::vector<std::string>> events;
  std::optional<bool> active;
  std::optional<std::string> branch_filter;
};

// GET /repos/{owner}/{repo}/hooks: the first page of `Hook`.
rivozud::Result<rivozud::Json> list_hooks(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo);
// GET /repos/{owner}/{repo}/hooks/{id}: one `Hook`.
rivozud::Result<rivozud::Json> get_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                        std::int64_t id);
// POST /repos/{owner}/{repo}/hooks: the created `Hook`.
rivozud::Result<rivozud::Json> create_hook(const rivozud::Client& api, std::string_view owner,
                                           std::string_view repo, const CreateHookOption& option);
// PATCH /repos/{owner}/{repo}/hooks/{id}: the edited `Hook`.
rivozud::Result<rivozud::Json> edit_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                         std::int64_t id, const EditHookOption& option);
// POST /repos/{owner}/{repo}/hooks/{id}/tests, `ref` in the query only when given.
rivozud::Result<void> test_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                std::int64_t id, const std::optional<std::string>& ref);
// DELETE /repos/{owner}/{repo}/hooks/{id}.
rivozud::Result<void> delete_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                  std::int64_t id);

}  // namespace pallo_core::repo
