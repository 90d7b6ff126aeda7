/*
 * Translates changes and lookups on a repository's labels, deploy keys, branch protections,
 * collaborators and webhooks into forge requests. The private helpers turn option structs into
 * JSON where creating and editing share members, and the public functions pass that JSON to body
 * before the finishing call. That last call decides what the caller gets: record for one object,
 * list for several, none for success or failure alone. Path values are matched to placeholders by
 * position, so their order must follow the template. Labels, keys and hooks are addressed by
 * numeric id, protections by rule name and collaborators by login.
 */
#include "pallo-core/src/repo_settings.hpp"

namespace pallo_core::repo {
namespace {

using rivozud::Json;
using rivozud::nullable;

// CreateLabelOption and EditLabelOption have the same members.
rivozud::Result<Json> label_body(std::string_view definition, const LabelOption& o) {
  // The caller supplies the record name, so create_label and edit_label use one member list. A
  // member that exists in just one of the two records would not fit here and would need a separate
  // body.
  return rivozud::option(definition, {{"color", nullable(o.color)},
                                      {"description", nullable(o.description)},
                                      {"exclusive", nullable(o.exclusive)},
                                      {"name", nullable(o.name)}});
}

// Builds the body for both creating and editing a rule. The rule_name argument is what separates
// them: create_branch_protection passes a name, edit_branch_protection passes nullopt because its
// path already selects the rule.
rivozud::Result<Json> protection_body(std::string_view definition, std::optional<std::string_view> rule_name,
                                      const ProtectionSettings& s) {
  // A vector is used instead of a braced list in the call because one more member may be appended
  // below. An engaged zero is still a value: required_approvals = 0 is sent as 0, while an unset
  // one is sent as null.
  std::vector<std::pair<std::string, Json>> members = {
      {"enable_push", nullable(s.enable_push)},
      {"enable_status_check", nullable(s.enable_status_check)},
      {"status_check_contexts", nullable(s.status_check_contexts)},
      {"required_approvals", nullable(s.required_approvals)},
      {"block_on_outdated_branch", nullable(s.block_on_outdated_branch)},
      {"require_signed_commits", nullable(s.require_signed_commits)},
  };
  // Tests whether a name was passed, not whether it has text, so an empty name is still added. The
  // view is copied into a string before it is stored as JSON.
  if (rule_name) members.emplace_back("rule_name", std::string(*rule_name));
  return rivozud::option(definition, members);
}

// Each inner pair begins with a string, so the braces build a JSON object and not an array. Both
// members are plain strings, so an edit that supplies a config sends the content type and the URL
// together; there is no way to send just one of them.
Json config_json(const HookConfig& c) { return Json{{"content_type", c.content_type}, {"url", c.url}}; }

}  // namespace

// ---- labels -------------------------------------------------------------------------

rivozud::Result<Json> list_labels(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  // No page or limit is set, so callers must not take the result for the full set of labels in a
  // large repository.
  return api.get("/repos/{owner}/{repo}/labels", {owner, repo}).list("Label");
}

rivozud::Result<Json> create_label(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   const LabelOption& o) {
  return api.post("/repos/{owner}/{repo}/labels", {owner, repo})
      .body(label_body("CreateLabelOption", o))
      .record("Label");
}

rivozud::Result<Json> edit_label(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                 std::int64_t id, const LabelOption& o) {
  // The id picks the label, which leaves o.name free to carry a new name. With id 7 and name
  // "bug", the request patches labels/7 and sends "bug" in the body.
  return api.patch("/repos/{owner}/{repo}/labels/{id}", {owner, repo, id})
      .body(label_body("EditLabelOption", o))
      .record("Label");
}

rivozud::Result<void> delete_label(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   std::int64_t id) {
  return api.del("/repos/{owner}/{repo}/labels/{id}", {owner, repo, id}).none();
}

// ---- deploy keys ----------------------------------------------------------------------

rivozud::Result<Json> list_deploy_keys(const rivozud::Client& api, std::string_view owner,
                                       std::string_view repo) {
  return api.get("/repos/{owner}/{repo}/keys", {owner, repo}).list("DeployKey");
}

rivozud::Result<Json> get_deploy_key(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                     std::int64_t id) {
  return api.get("/repos/{owner}/{repo}/keys/{id}", {owner, repo, id}).record("DeployKey");
}

rivozud::Result<Json> create_deploy_key(const rivozud::Client& api, std::string_view owner,
                                        std::string_view repo, std::string_view title, std::string_view key,
                                        std::optional<bool> read_only) {
  // Title and key are neighbouring parameters of the same type, and the body lists them in the
  // opposite order to the signature. Swapped arguments would compile, so check the order at each
  // call site. Both views are copied into strings for the body.
  return api.post("/repos/{owner}/{repo}/keys", {owner, repo})
      .body(rivozud::option("CreateKeyOption",
                            {{"key", std::string(key)}, {"read_only", nullable(read_only)}, {"title", std::string(title)}}))
      .record("DeployKey");
}

rivozud::Result<void> delete_deploy_key(const rivozud::Client& api, std::string_view owner,
                                        std::string_view repo, std::int64_t id) {
  return api.del("/repos/{owner}/{repo}/keys/{id}", {owner, repo, id}).none();
}

// ---- branch protections -------------------------------------------------------------------

rivozud::Result<Json> list_branch_protections(const rivozud::Client& api, std::string_view owner,
                                              std::string_view repo) {
  return api.get("/repos/{owner}/{repo}/branch_protections", {owner, repo}).list("BranchProtection");
}

rivozud::Result<Json> get_branch_protection(const rivozud::Client& api, std::string_view owner,
                                            std::string_view repo, std::string_view name) {
  return api.get("/repos/{owner}/{repo}/branch_protections/{name}", {owner, repo, name})
      .record("BranchProtection");
}

rivozud::Result<Json> create_branch_protection(const rivozud::Client& api, std::string_view owner,
                                               std::string_view repo, std::string_view rule_name,
                                               const ProtectionSettings& settings) {
  // The name goes in the body because the rule has no path of its own yet. Passing the string_view
  // always engages the optional in protection_body, so rule_name is included.
  return api.post("/repos/{owner}/{repo}/branch_protections", {owner, repo})
      .body(protection_body("CreateBranchProtectionOption", rule_name, settings))
      .record("BranchProtection");
}

rivozud::Result<Json> edit_branch_protection(const rivozud::Client& api, std::string_view owner,
                                             std::string_view repo, std::string_view name,
                                             const ProtectionSettings& settings) {
  // The nullopt keeps rule_name out of the member list, so this call cannot be used to rename a
  // rule.
  return api.patch("/repos/{owner}/{repo}/branch_protections/{name}", {owner, repo, name})
      .body(protection_body("EditBranchProtectionOption", std::nullopt, settings))
      .record("BranchProtection");
}

rivozud::Result<void> delete_branch_protection(const rivozud::Client& api, std::string_view owner,
                                               std::string_view repo, std::string_view name) {
  return api.del("/repos/{owner}/{repo}/branch_protections/{name}", {owner, repo, name}).none();
}

// ---- collaborators ----------------------------------------------------------------------------

rivozud::Result<Json> list_collaborators(const rivozud::Client& api, std::string_view owner,
                                         std::string_view repo) {
  return api.get("/repos/{owner}/{repo}/collaborators", {owner, repo}).list("User");
}

rivozud::Result<Json> get_collaborator_permission(const rivozud::Client& api, std::string_view owner,
                                                  std::string_view repo, std::string_view login) {
  // The placeholder is called {collaborator} while the argument is login; this works because
  // values are matched by position and not by name.
  return api.get("/repos/{owner}/{repo}/collaborators/{collaborator}/permission", {owner, repo, login})
      .record("RepoCollaboratorPermission");
}

rivozud::Result<void> add_collaborator(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                       std::string_view login, std::string_view permission) {
  // The permission text is forwarded without a check here. Since the call ends in none, a caller
  // who wants to see the resulting permission has to ask get_collaborator_permission afterwards.
  return api.put("/repos/{owner}/{repo}/collaborators/{collaborator}", {owner, repo, login})
      .body(rivozud::option("AddCollaboratorOption", {{"permission", std::string(permission)}}))
      .none();
}

rivozud::Result<void> remove_collaborator(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo, std::string_view login) {
  return api.del("/repos/{owner}/{repo}/collaborators/{collaborator}", {owner, repo, login}).none();
}

// ---- webhooks ------------------------------------------------------------------------------------

rivozud::Result<Json> list_hooks(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.get("/repos/{owner}/{repo}/hooks", {owner, repo}).list("Hook");
}

rivozud::Result<Json> get_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                               std::int64_t id) {
  return api.get("/repos/{owner}/{repo}/hooks/{id}", {owner, repo, id}).record("Hook");
}

rivozud::Result<Json> create_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                  const CreateHookOption& o) {
  // Type and active are plain members, so they always have a value; active is true unless the
  // caller changes it. Events and the branch filter may be null.
  return api.post("/repos/{owner}/{repo}/hooks", {owner, repo})
      .body(rivozud::option("CreateHookOption", {{"active", o.active},
                                                 {"branch_filter", nullable(o.branch_filter)},
                                                 {"config", config_json(o.config)},
                                                 {"events", nullable(o.events)},
                                                 {"type", o.type}}))
      .record("Hook");
}

rivozud::Result<Json> edit_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                std::int64_t id, const EditHookOption& o) {
  // Here active is optional, unlike on creation, so leaving it unset does not switch a hook on by
  // accident. The hook type is not among the members, so an edit cannot change it. Without a
  // config, Json() supplies the null; dereferencing o.config is guarded by the same condition.
  return api.patch("/repos/{owner}/{repo}/hooks/{id}", {owner, repo, id})
      .body(rivozud::option("EditHookOption", {{"active", nullable(o.active)},
                                               {"branch_filter", nullable(o.branch_filter)},
                                               {"config", o.config ? config_json(*o.config) : Json()},
                                               {"events", nullable(o.events)}}))
      .record("Hook");
}

rivozud::Result<void> test_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                std::int64_t id, const std::optional<std::string>& ref) {
  // The optional ref goes in the query and the request has no body. The result reports how the
  // test request itself went and carries no hook record.
  return api.post("/repos/{owner}/{repo}/hooks/{id}/tests", {owner, repo, id}).query("ref", ref).none();
}

rivozud::Result<void> delete_hook(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                  std::int64_t id) {
  return api.del("/repos/{owner}/{repo}/hooks/{id}", {owner, repo, id}).none();
}

}  // namespace pallo_core::repo
