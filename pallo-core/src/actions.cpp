/*
 * Turns each CI operation into one request built from a path template and the values that fill its
 * placeholders, then reads the answer with the call that ends the chain: one record, every page,
 * or no content. Variables go through a VariableScope, which pairs the listing path and the item
 * path with the arguments they share, so the same five functions serve repositories and
 * organisations. Tasks, secrets and dispatch exist for repositories and spell their paths out.
 * Nothing is kept between calls, and a failure comes back in the Result.
 */
#include "pallo-core/src/actions.hpp"

namespace pallo_core::actions {

using rivozud::Json;

namespace {

// Picks the client call for one variable by method name. Anything other than GET, POST or PUT ends
// up as a DELETE, so a new method needs its own branch before the last line.
rivozud::Request variable_request(const rivozud::Client& api, std::string_view method, const VariableScope& scope,
                                  std::string_view name) {
  // A copy, because the scope is const and may be used again: appending to its own list would
  // leave the name behind for the next call.
  auto args = scope.args;
  // The name must come last, as both item paths end in {variablename}: repo("ann", "app") with
  // name "KEY" gives ann, app, KEY.
  args.emplace_back(name);
  if (method == "GET") return api.get(scope.item_path, std::move(args));
  if (method == "POST") return api.post(scope.item_path, std::move(args));
  if (method == "PUT") return api.put(scope.item_path, std::move(args));
  return api.del(scope.item_path, std::move(args));
}

}  // namespace

VariableScope VariableScope::repo(std::string_view owner, std::string_view repo) {
  // The order of the arguments is that of the placeholders. Both paths are string literals, so the
  // views stored in the scope stay valid for the whole run.
  return {"/repos/{owner}/{repo}/actions/variables", "/repos/{owner}/{repo}/actions/variables/{variablename}",
          {owner, repo}};
}

VariableScope VariableScope::org(std::string_view org) {
  return {"/orgs/{org}/actions/variables", "/orgs/{org}/actions/variables/{variablename}", {org}};
}

// The listing path takes the scope's arguments as they are, without a variable name.
rivozud::Result<Json> list_variables(const rivozud::Client& api, const VariableScope& scope) {
  return api.get(scope.list_path, scope.args).all("ActionVariable");
}

rivozud::Result<Json> get_variable(const rivozud::Client& api, const VariableScope& scope, std::string_view name) {
  return variable_request(api, "GET", scope, name).record("ActionVariable");
}

rivozud::Result<void> create_variable(const rivozud::Client& api, const VariableScope& scope, std::string_view name,
                                      std::string_view value) {
  return variable_request(api, "POST", scope, name)
      .body(rivozud::option("CreateVariableOption", {{"value", std::string(value)}}))
      .none();
}

rivozud::Result<void> update_variable(const rivozud::Client& api, const VariableScope& scope, std::string_view name,
                                      std::string_view value) {
  return variable_request(api, "PUT", scope, name)
      .body(rivozud::option("UpdateVariableOption", {{"name", nullptr}, {"value", std::string(value)}}))
      .none();
}

rivozud::Result<void> delete_variable(const rivozud::Client& api, const VariableScope& scope,
                                      std::string_view name) {
  return variable_request(api, "DELETE", scope, name).none();
}

// The caller chooses the page and the size is fixed: page 3 asks for page=3 and limit=20. Further
// pages take further calls.
rivozud::Result<Json> list_tasks(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                 std::int64_t page) {
  return api.get("/repos/{owner}/{repo}/actions/tasks", {owner, repo})
      .page(page)
      .limit(kTasksPerPage)
      .record("ActionTaskResponse");
}

rivozud::Result<Json> list_secrets(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.get("/repos/{owner}/{repo}/actions/secrets", {owner, repo}).all("Secret");
}

rivozud::Result<void> create_secret(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view name, std::string_view data) {
  return api.put("/repos/{owner}/{repo}/actions/secrets/{secretname}", {owner, repo, name})
      .body(rivozud::option("CreateOrUpdateSecretOption", {{"data", std::string(data)}}))
      .none();
}

rivozud::Result<void> delete_secret(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view name) {
  return api.del("/repos/{owner}/{repo}/actions/secrets/{secretname}", {owner, repo, name}).none();
}

rivozud::Result<std::optional<Json>> dispatch(const rivozud::Client& api, std::string_view owner,
                                              std::string_view repo, std::string_view workflow,
                                              const DispatchOption& o) {
  // Absent inputs stay null, while a map that is present but empty becomes {}; starting from an
  // object would lose that difference.
  Json inputs = nullptr;
  if (o.inputs) {
    inputs = Json::object();
    for (const auto& [k, v] : *o.inputs) inputs[k] = v;  // std::map: key order
  }
  // The answer may carry no run, so the reader that accepts an empty answer is needed here; record
  // would not allow for that case.
  return api.post("/repos/{owner}/{repo}/actions/workflows/{workflowname}/dispatches", {owner, repo, workflow})
      .body(rivozud::option("DispatchWorkflowOption",
                            {{"inputs", std::move(inputs)},
                             {"ref", o.ref},
                             {"return_run_info", rivozud::nullable(o.return_run_info)}}))
      .record_or_none("DispatchWorkflowRun");
}

}  // namespace pallo_core::actions
