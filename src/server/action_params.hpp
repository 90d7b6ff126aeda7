// Argument records of the action tools: tasks, variables, secrets, workflow dispatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace action_text {
// The owner, repository and organisation texts are aliases of the shared field_text constants, so
// rewording one there also changes what these action tools tell their callers.
inline constexpr std::string_view kOwner = field_text::kRepoOwner;
inline constexpr std::string_view kRepo = field_text::kRepoName;
inline constexpr std::string_view kOrg = field_text::kOrgName;
// Shared by the four variable records, repository and organisation alike: a wording that fits only
// one of the two scopes would be wrong in the other.
inline constexpr std::string_view kVariable = "Variable name.";
inline constexpr std::string_view kValue = "Variable value.";
inline constexpr std::string_view kSecret = "Secret name.";
}  // namespace action_text

// Names one variable for both reading and deleting it. The record carries no permission of its
// own: get_repo_variable registers it as a read and delete_repo_variable as destructive.
struct RepoVariableNameParams {
  std::string owner;
  std::string repo;
  std::string name;
  // Pairs each argument name with a pointer to the member that holds it, and needs no instance to
  // do so. A member added to the struct but not listed here is not part of the description.
  static constexpr auto record() {
    return params::record<RepoVariableNameParams>(
        "RepoVariableNameParams", params::segment("owner", &RepoVariableNameParams::owner, action_text::kOwner),
        params::segment("repo", &RepoVariableNameParams::repo, action_text::kRepo),
        params::segment("name", &RepoVariableNameParams::name, action_text::kVariable));
  }
};

// Create and update both take this record, so the arguments alone don't tell which was meant; the
// registered function decides. The value is a plain string, not an optional, so the type has no
// way to say "leave the value as it is".
struct WriteRepoVariableParams {
  std::string owner;
  std::string repo;
  std::string name;
  std::string value;
  // The name is declared as a segment, like the owner and repository it is looked up under, while
  // the value is an ordinary field because it is content and identifies nothing.
  static constexpr auto record() {
    return params::record<WriteRepoVariableParams>(
        "WriteRepoVariableParams", params::segment("owner", &WriteRepoVariableParams::owner, action_text::kOwner),
        params::segment("repo", &WriteRepoVariableParams::repo, action_text::kRepo),
        params::segment("name", &WriteRepoVariableParams::name, action_text::kVariable),
        params::field("value", &WriteRepoVariableParams::value, action_text::kValue));
  }
};

// Organisation twin of RepoVariableNameParams: a single org stands where that record has owner and
// repo, and the handlers turn it into Scope::org.
struct OrgVariableNameParams {
  std::string org;
  std::string name;
  static constexpr auto record() {
    return params::record<OrgVariableNameParams>(
        "OrgVariableNameParams", params::segment("org", &OrgVariableNameParams::org, action_text::kOrg),
        params::segment("name", &OrgVariableNameParams::name, action_text::kVariable));
  }
};

// Organisation twin of WriteRepoVariableParams, likewise shared by create and update. A change to
// what a variable write carries has to be made in both records to keep the two tool families
// alike.
struct WriteOrgVariableParams {
  std::string org;
  std::string name;
  std::string value;
  static constexpr auto record() {
    return params::record<WriteOrgVariableParams>(
        "WriteOrgVariableParams", params::segment("org", &WriteOrgVariableParams::org, action_text::kOrg),
        params::segment("name", &WriteOrgVariableParams::name, action_text::kVariable),
        params::field("value", &WriteOrgVariableParams::value, action_text::kValue));
  }
};

// The page stays optional so that the handler can tell "not given" from a number: unset becomes 1,
// while an explicit 0 is passed on as 0. With 20 tasks to a page, page 3 covers tasks 41 to 60.
struct ListActionTasksParams {
  std::string owner;
  std::string repo;
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<ListActionTasksParams>(
        "ListActionTasksParams", params::segment("owner", &ListActionTasksParams::owner, action_text::kOwner),
        params::segment("repo", &ListActionTasksParams::repo, action_text::kRepo),
        params::field("page", &ListActionTasksParams::page,
                      "Page number (1-based); each page holds 20 tasks. Defaults to 1."));
  }
};

// Same members as RepoVariableNameParams, but a type of its own so that its name argument is
// described as a secret's. Only the delete tool takes it, as no tool here reads a single secret.
struct RepoSecretNameParams {
  std::string owner;
  std::string repo;
  std::string name;
  static constexpr auto record() {
    return params::record<RepoSecretNameParams>(
        "RepoSecretNameParams", params::segment("owner", &RepoSecretNameParams::owner, action_text::kOwner),
        params::segment("repo", &RepoSecretNameParams::repo, action_text::kRepo),
        params::segment("name", &RepoSecretNameParams::name, action_text::kSecret));
  }
};

// The one record here that carries a credential. The secret sits in `data` as plain text, so an
// instance must not be logged or echoed whole; its handler answers with `name` alone.
struct CreateRepoSecretParams {
  std::string owner;
  std::string repo;
  std::string name;
  std::string data;
  static constexpr auto record() {
    return params::record<CreateRepoSecretParams>(
        "CreateRepoSecretParams", params::segment("owner", &CreateRepoSecretParams::owner, action_text::kOwner),
        params::segment("repo", &CreateRepoSecretParams::repo, action_text::kRepo),
        params::segment("name", &CreateRepoSecretParams::name, action_text::kSecret),
        params::field("data", &CreateRepoSecretParams::data,
                      "Secret value. This is a sensitive credential: it is stored write-only and\n"
                      "is never returned by any read tool."));
  }
};

// An unset `inputs` and an empty map are different states, and the handler hands either on
// unchanged. The same goes for `return_run_info`: the default of false named in its description is
// not filled in here, so an unset flag reaches the dispatch call as unset.
struct DispatchWorkflowParams {
  std::string owner;
  std::string repo;
  std::string workflow;
  std::string ref;
  std::optional<params::TextMap> inputs;
  std::optional<bool> return_run_info;
  static constexpr auto record() {
    return params::record<DispatchWorkflowParams>(
        "DispatchWorkflowParams", params::segment("owner", &DispatchWorkflowParams::owner, action_text::kOwner),
        params::segment("repo", &DispatchWorkflowParams::repo, action_text::kRepo),
        params::segment("workflow", &DispatchWorkflowParams::workflow, "Workflow file name, e.g. `build.yml`."),
        params::field("ref", &DispatchWorkflowParams::ref, "Git reference (branch or tag) to run the workflow on."),
        params::field("inputs", &DispatchWorkflowParams::inputs,
                      "Workflow input keys and values, as defined by the workflow file."),
        params::field("return_run_info", &DispatchWorkflowParams::return_run_info,
                      "Return the dispatched run's info (id, jobs, run number). Defaults to false."));
  }
};

}  // namespace server
