// Forge operations on CI actions: tasks, variables, secrets and workflow dispatch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivozud-api/client.hpp"

namespace pallo_core::actions {

// ---- variables ----------------------------------------------------------------------

// Where variables live: a repository or an organisation. The two scopes have the same
// five operations on twin paths.
struct VariableScope {
  std::string_view list_path;  // path template of the listing
  std::string_view item_path;  // path template of one variable (its name last)
  std::vector<rivozud::PathArg> args;

  static VariableScope repo(std::string_view owner, std::string_view repo);
  static VariableScope org(std::string_view org);
};

// Every page of `ActionVariable` records.
rivozud::Result<rivozud::Json> list_variables(const rivozud::Client& api, const VariableScope& scope);
// One `ActionVariable`.
rivozud::Result<rivozud::Json> get_variable(const rivozud::Client& api, const VariableScope& scope,
                                            std::string_view name);
// POST with `CreateVariableOption`.
rivozud::Result<void> create_variable(const rivozud::Client& api, const VariableScope& scope, std::string_view name,
                                      std::string_view value);
// PUT with `UpdateVariableOption`: the value only, `name` sent as null (never renames).
rivozud::Result<void> update_variable(const rivozud::Client& api, const VariableScope& scope, std::string_view name,
                                      std::string_view value);
rivozud::Result<void> delete_variable(const rivozud::Client& api, const VariableScope& scope,
                                      std::string_view name);

// ---- tasks, secrets, dispatch ---------------------------------------------------------

// GET /repos/{owner}/{repo}/actions/tasks?page={page}&limit=20: one `ActionTaskResponse`.
inline constexpr std::int64_t kTasksPerPage = 20;
rivozud::Result<rivozud::Json> list_tasks(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                          std::int64_t page);
// Every page of the repository's `Secret` records (names and creation times only).
rivozud::Result<rivozud::Json> list_secrets(const rivozud::Client& api, std::string_view owner,
                                            std::string_view repo);
// PUT with `CreateOrUpdateSecretOption`: creates the secret or replaces its value.
rivozud::Result<void> create_secret(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view name, std::string_view data);
rivozud::Result<void> delete_secret(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view name);

// The members of `DispatchWorkflowOption`; absent ones go out as null.
struct DispatchOption {
  std::optional<std::map<std::string, std::string>> inputs;  // sent in key order
  std::string ref;
  std::optional<bool> return_run_info;
};
// POST .../actions/workflows/{workflow}/dispatches: the `DispatchWorkflowRun` of a 201
// answer, or none for a 204.
rivozud::Result<std::optional<rivozud::Json>> dispatch(const rivozud::Client& api, std::string_view owner,
                                                       std::string_view repo, std::string_view workflow,
                                                       const DispatchOption& option);

}  // namespace pallo_core::actions
