// The action tools: tasks, repository and organisation variables, repository secrets
// and workflow dispatch.
#include "pallo-core/src/actions.hpp"
#include "server/action_params.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/rivozud_server.hpp"

namespace server {
namespace {

namespace actions = pallo_core::actions;
using Scope = actions::VariableScope;

// ---- variables: a repository's and an organisation's, twin tools ------------------------

ToolResult created(const rivozud::Result<void>& r, const std::string& name) {
  // The forge call yields no body, so the answer is made from the name the caller sent: creating
  // CI_ENV gives created true and name CI_ENV. This JSON is built whether or not `r` holds an
  // error; `answer` receives both.
  return answer(r, {{"created", true}, {"name", name}});
}
ToolResult updated(const rivozud::Result<void>& r, const std::string& name) {
  // Same scheme as `created`, with its own flag so that a caller can tell the outcomes apart. The
  // keys of all three helpers stand in alphabetical order.
  return answer(r, {{"name", name}, {"updated", true}});
}
ToolResult deleted(const rivozud::Result<void>& r, const std::string& name) {
  // Echoes the name because nothing else identifies what was removed: the result carries no value
  // to report.
  return answer(r, {{"deleted", true}, {"name", name}});
}

ToolResult list_repo_variables(const rivozud::Client& api, RepoParams p) {
  // The scope alone separates this from list_org_variables; both go through the same
  // list_variables call.
  return answer(actions::list_variables(api, Scope::repo(p.owner, p.repo)));
}
ToolResult get_repo_variable(const rivozud::Client& api, RepoVariableNameParams p) {
  // Unlike the writing tools, this passes the call's own result to `answer` with no substitute
  // JSON, so the variable's value comes from the forge's reply.
  return answer(actions::get_variable(api, Scope::repo(p.owner, p.repo), p.name));
}
ToolResult create_repo_variable(const rivozud::Client& api, WriteRepoVariableParams p) {
  // `p.name` is used twice: by the forge call, then by `created`, which holds a reference to it
  // and reads it after that call has returned. Moving it into the first use could leave the answer
  // with an empty name.
  return created(actions::create_variable(api, Scope::repo(p.owner, p.repo), p.name, p.value), p.name);
}
ToolResult update_repo_variable(const rivozud::Client& api, WriteRepoVariableParams p) {
  // Only one name is passed, which both finds the variable and is echoed back, so this tool
  // changes a value and cannot rename.
  return updated(actions::update_variable(api, Scope::repo(p.owner, p.repo), p.name, p.value), p.name);
}
ToolResult delete_repo_variable(const rivozud::Client& api, RepoVariableNameParams p) {
  return deleted(actions::delete_variable(api, Scope::repo(p.owner, p.repo), p.name), p.name);
}

ToolResult list_org_variables(const rivozud::Client& api, OrgNameParams p) {
  // From here on the organisation twins repeat the five repository tools line for line with
  // Scope::org, so a change to one family usually belongs in the other as well.
  return answer(actions::list_variables(api, Scope::org(p.org)));
}
ToolResult get_org_variable(const rivozud::Client& api, OrgVariableNameParams p) {
  return answer(actions::get_variable(api, Scope::org(p.org), p.name));
}
ToolResult create_org_variable(const rivozud::Client& api, WriteOrgVariableParams p) {
  return created(actions::create_variable(api, Scope::org(p.org), p.name, p.value), p.name);
}
ToolResult update_org_variable(const rivozud::Client& api, WriteOrgVariableParams p) {
  return updated(actions::update_variable(api, Scope::org(p.org), p.name, p.value), p.name);
}
ToolResult delete_org_variable(const rivozud::Client& api, OrgVariableNameParams p) {
  return deleted(actions::delete_variable(api, Scope::org(p.org), p.name), p.name);
}

// ---- tasks, secrets, dispatch --------------------------------------------------------------

ToolResult list_action_tasks(const rivozud::Client& api, ListActionTasksParams p) {
  // Replaces only a missing page. A given page goes through unchecked: 2 stays 2 and 0 stays 0.
  return answer(actions::list_tasks(api, p.owner, p.repo, p.page.value_or(1)));
}

ToolResult list_repo_secrets(const rivozud::Client& api, RepoParams p) {
  return answer(actions::list_secrets(api, p.owner, p.repo));
}

// The answer never holds the secret's value.
ToolResult create_repo_secret(const rivozud::Client& api, CreateRepoSecretParams p) {
  // The value goes to create_secret and nowhere else. As the tool is described as creating or
  // updating, `created` is true also when a secret of that name was replaced; it does not show
  // that the name was new.
  return created(actions::create_secret(api, p.owner, p.repo, p.name, p.data), p.name);
}

ToolResult delete_repo_secret(const rivozud::Client& api, RepoSecretNameParams p) {
  // Secrets have no scope argument: owner and repository are passed directly, as this file offers
  // secret tools for repositories only.
  return deleted(actions::delete_secret(api, p.owner, p.repo, p.name), p.name);
}

// The record is taken by value, which makes it this function's own and lets the lines below move
// parts out of it.
ToolResult dispatch_workflow(const rivozud::Client& api, DispatchWorkflowParams p) {
  // The initialisers are positional, so their order must follow the members of DispatchOption:
  // inputs, ref, then the run info flag. `p.inputs` and `p.ref` are moved from and must not be
  // read afterwards; owner, repo and workflow are left intact for the call below.
  actions::DispatchOption option{std::move(p.inputs), std::move(p.ref), p.return_run_info};
  // 204: no run info, answered as null.
  return answer(actions::dispatch(api, p.owner, p.repo, p.workflow, option));
}

}  // namespace

// Joins each tool's public name, tier and description to its handler. The template argument has to
// be the record type that the handler takes. Tiers follow the effect: listing and reading are
// `read`, creating, updating and dispatching are `edit`, deleting is `destructive`.
void register_action_tools(ToolTable& table) {
  table.add<RepoParams>("list_repo_variables", Tier::read, "List every action variable on a repository.",
                        &list_repo_variables);
  table.add<RepoVariableNameParams>("get_repo_variable", Tier::read,
                                    "Read a single repository action variable by name, including its value.",
                                    &get_repo_variable);
  // This and the update below differ in name, text and function pointer only; with the same record
  // type, swapping the two pointers would still compile.
  table.add<WriteRepoVariableParams>("create_repo_variable", Tier::edit,
                                     "Create a repository action variable. EDIT tier.", &create_repo_variable);
  table.add<WriteRepoVariableParams>("update_repo_variable", Tier::edit,
                                     "Update a repository action variable's value. EDIT tier.", &update_repo_variable);
  // The tier is given twice, as the enumerator and as words in the description. Change both
  // together, or callers are told another tier than the one registered.
  table.add<RepoVariableNameParams>("delete_repo_variable", Tier::destructive,
                                    "Delete a repository action variable by name. DELETE tier.",
                                    &delete_repo_variable);
  table.add<OrgNameParams>("list_org_variables", Tier::read, "List every action variable defined on an organization.",
                           &list_org_variables);
  table.add<OrgVariableNameParams>("get_org_variable", Tier::read,
                                   "Read a single organization action variable by name, including its value.",
                                   &get_org_variable);
  table.add<WriteOrgVariableParams>("create_org_variable", Tier::edit,
                                    "Create an organization action variable. EDIT tier.", &create_org_variable);
  table.add<WriteOrgVariableParams>("update_org_variable", Tier::edit,
                                    "Update an organization action variable's value. EDIT tier.",
                                    &update_org_variable);
  table.add<OrgVariableNameParams>("delete_org_variable", Tier::destructive,
                                   "Delete an organization action variable by name. DELETE tier.",
                                   &delete_org_variable);
  // The page size is also stated in the `page` text of ListActionTasksParams, and the two must
  // agree.
  table.add<ListActionTasksParams>("list_action_tasks", Tier::read,
                                   "List one page of a repository's action tasks (recent workflow runs). 20 per page.",
                                   &list_action_tasks);
  table.add<RepoParams>(
      "list_repo_secrets", Tier::read,
      "List a repository's action secrets. Returns metadata (names) only; the Rivozud API never exposes secret values.",
      &list_repo_secrets);
  // One tool covers both creating and replacing a secret, where variables have two. The warning is
  // repeated in the description of `data`, so it is seen at tool and at argument level.
  table.add<CreateRepoSecretParams>(
      "create_repo_secret", Tier::edit,
      "Create or update a repository action secret. EDIT tier. WARNING: the `data` argument is a sensitive "
      "credential; it is stored write-only and is never returned by any read tool. Treat it like a password.",
      &create_repo_secret);
  table.add<RepoSecretNameParams>("delete_repo_secret", Tier::destructive,
                                  "Delete a repository action secret by name. DELETE tier.", &delete_repo_secret);
  // Needs the edit tier although it changes no stored setting, because it starts a run.
  table.add<DispatchWorkflowParams>("dispatch_workflow", Tier::edit,
                                    "Dispatch (trigger) a workflow run on a git ref. EDIT tier. Set `return_run_info` "
                                    "to get the run id, jobs, and run number.",
                                    &dispatch_workflow);
}

}  // namespace server
