// Argument records of the repository settings tools: labels, deploy keys, branch
// protections, collaborators, webhooks and tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pallo-core/src/repo_settings.hpp"
#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace settings_text {
// The records in this file take their owner and repo help texts from these two names, so the
// wording can be changed for all of them at once. They refer to the text shared with other tools
// instead of holding a copy.
inline constexpr std::string_view kOwner = field_text::kRepoOwner;
inline constexpr std::string_view kRepo = field_text::kRepoName;
}  // namespace settings_text

// ---- labels -------------------------------------------------------------------------

struct CreateLabelParams {
  std::string owner;
  std::string repo;
  // Name and color are plain strings, which cannot express absence, so a new label needs both. The
  // two optional members below can be left out, and create_repo_label then forwards them as unset.
  std::string name;
  std::string color;
  std::optional<std::string> description;
  std::optional<bool> exclusive;
  // Ties each argument name to the member that receives it, together with its help text. The name
  // is a separate string, so renaming a member does not rename the argument callers use. Every
  // other record in this file follows the same pattern, and a member left out of its list would
  // keep its initial value.
  static constexpr auto record() {
    return params::record<CreateLabelParams>(
        "CreateLabelParams", params::segment("owner", &CreateLabelParams::owner, settings_text::kOwner),
        params::segment("repo", &CreateLabelParams::repo, settings_text::kRepo),
        params::field("name", &CreateLabelParams::name, "Label name."),
        params::field("color", &CreateLabelParams::color, "Label color as a hex string (e.g. `#00aabb`)."),
        params::field("description", &CreateLabelParams::description, "Label description."),
        params::field("exclusive", &CreateLabelParams::exclusive,
                      "`true` makes the label exclusive within its scope."));
  }
};

// The id picks the label, and everything after it is optional so that an omitted field can be told
// from one set to an empty value. That is the difference from the creation record, where name and
// color are mandatory.
struct EditLabelParams {
  std::string owner;
  std::string repo;
  // The initializer keeps the number defined even before anything is assigned, since a plain
  // integer member would otherwise start out indeterminate.
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<bool> exclusive;
  static constexpr auto record() {
    // The id is declared with params::field, although it selects the label, while the textual
    // owner and repo use params::segment. The numeric ids in the other records are declared the
    // same way.
    return params::record<EditLabelParams>(
        "EditLabelParams", params::segment("owner", &EditLabelParams::owner, settings_text::kOwner),
        params::segment("repo", &EditLabelParams::repo, settings_text::kRepo),
        params::field("id", &EditLabelParams::id, "Label id."),
        params::field("name", &EditLabelParams::name, "New name; unset leaves it unchanged."),
        params::field("color", &EditLabelParams::color, "New color (hex string); unset leaves it unchanged."),
        params::field("description", &EditLabelParams::description, "New description; unset leaves it unchanged."),
        params::field("exclusive", &EditLabelParams::exclusive, "New exclusive flag; unset leaves it unchanged."));
  }
};

// Carries just enough to address one label. In these tools it serves deletion, as labels are
// listed but not fetched singly.
struct LabelIdParams {
  std::string owner;
  std::string repo;
  std::int64_t id = 0;
  static constexpr auto record() {
    return params::record<LabelIdParams>("LabelIdParams",
                                         params::segment("owner", &LabelIdParams::owner, settings_text::kOwner),
                                         params::segment("repo", &LabelIdParams::repo, settings_text::kRepo),
                                         params::field("id", &LabelIdParams::id, "Label id."));
  }
};

// ---- deploy keys ----------------------------------------------------------------------

struct CreateDeployKeyParams {
  std::string owner;
  std::string repo;
  std::string title;
  // The key is forwarded as received by create_deploy_key, which does no check of its own on its
  // format.
  std::string key;
  // Left optional so that the handler can pass on an omitted flag as such. Omitting it has the
  // same meaning as false, so a caller who wants a key that cannot push has to set it to true.
  std::optional<bool> read_only;
  static constexpr auto record() {
    return params::record<CreateDeployKeyParams>(
        "CreateDeployKeyParams", params::segment("owner", &CreateDeployKeyParams::owner, settings_text::kOwner),
        params::segment("repo", &CreateDeployKeyParams::repo, settings_text::kRepo),
        params::field("title", &CreateDeployKeyParams::title, "Title of the deploy key."),
        params::field("key", &CreateDeployKeyParams::key, "Armored SSH public key to add."),
        params::field("read_only", &CreateDeployKeyParams::read_only,
                      "`true` grants read-only access; `false`/unset grants read/write."));
  }
};

// Shared by the fetch and delete tools, so an argument added for one of them would show up in the
// other as well.
struct DeployKeyIdParams {
  std::string owner;
  std::string repo;
  std::int64_t id = 0;
  static constexpr auto record() {
    return params::record<DeployKeyIdParams>(
        "DeployKeyIdParams", params::segment("owner", &DeployKeyIdParams::owner, settings_text::kOwner),
        params::segment("repo", &DeployKeyIdParams::repo, settings_text::kRepo),
        params::field("id", &DeployKeyIdParams::id, "Deploy key id."));
  }
};

// ---- branch protections ----------------------------------------------------------------

struct CreateBranchProtectionParams {
  std::string owner;
  std::string repo;
  // Declared below with params::field, whereas the edit and lookup records declare the rule name
  // with params::segment. Here it is a value of the new rule; there it picks out an existing one.
  std::string rule_name;
  std::optional<bool> enable_push;
  std::optional<bool> enable_status_check;
  // The optional around the vector separates "not given" from "given as an empty list", a
  // difference that a bare vector would lose.
  std::optional<std::vector<std::string>> status_check_contexts;
  std::optional<std::int64_t> required_approvals;
  std::optional<bool> block_on_outdated_branch;
  std::optional<bool> require_signed_commits;

  // Collects the six optional settings for the core library and leaves out owner, repo and rule
  // name, which the handler passes separately. The braces fill ProtectionSettings by position.
  // Neighbors such as enable_push and enable_status_check share a type, so swapping them would
  // still compile and silently exchange their meaning. The members are copied, so the record stays
  // usable afterwards.
  pallo_core::repo::ProtectionSettings settings() const {
    return {enable_push,        enable_status_check,      status_check_contexts,
            required_approvals, block_on_outdated_branch, require_signed_commits};
  }

  static constexpr auto record() {
    using P = CreateBranchProtectionParams;
    // The help texts describe what true does and say nothing about unset, while those of the edit
    // record spell out that unset leaves the value unchanged.
    return params::record<P>(
        "CreateBranchProtectionParams", params::segment("owner", &P::owner, settings_text::kOwner),
        params::segment("repo", &P::repo, settings_text::kRepo),
        params::field("rule_name", &P::rule_name, "Rule name (a branch name or glob pattern the rule applies to)."),
        params::field("enable_push", &P::enable_push, "`true` permits pushing to the protected branch."),
        params::field("enable_status_check", &P::enable_status_check,
                      "`true` requires status checks to pass before merge."),
        params::field("status_check_contexts", &P::status_check_contexts, "Status check contexts that must pass."),
        params::field("required_approvals", &P::required_approvals,
                      "Number of approving reviews required before merge."),
        params::field("block_on_outdated_branch", &P::block_on_outdated_branch,
                      "`true` blocks merging an out-of-date branch."),
        params::field("require_signed_commits", &P::require_signed_commits, "`true` requires signed commits."));
  }
};

// Has the same six settings as the creation record, but an omitted one means "keep the current
// value". Setting just required_approvals to 2 gives a ProtectionSettings with that number and
// five unset members.
struct EditBranchProtectionParams {
  std::string owner;
  std::string repo;
  // Selects the rule and is not among the values that settings() returns, so it cannot serve as a
  // new name.
  std::string name;
  std::optional<bool> enable_push;
  std::optional<bool> enable_status_check;
  std::optional<std::vector<std::string>> status_check_contexts;
  std::optional<std::int64_t> required_approvals;
  std::optional<bool> block_on_outdated_branch;
  std::optional<bool> require_signed_commits;

  // Repeats the creation record's method because the two records share no base type. A setting
  // added to one has to be added to the other, in its member list, in this positional list and in
  // record().
  pallo_core::repo::ProtectionSettings settings() const {
    return {enable_push,        enable_status_check,      status_check_contexts,
            required_approvals, block_on_outdated_branch, require_signed_commits};
  }

  static constexpr auto record() {
    using P = EditBranchProtectionParams;
    // Rule names may be glob patterns, so the name can hold characters such as `*` or `/`. It is
    // declared with params::segment, like owner and repo, and not with params::field.
    return params::record<P>(
        "EditBranchProtectionParams", params::segment("owner", &P::owner, settings_text::kOwner),
        params::segment("repo", &P::repo, settings_text::kRepo),
        params::segment("name", &P::name, "Rule name to edit."),
        params::field("enable_push", &P::enable_push,
                      "`true` permits pushing to the protected branch; unset leaves it unchanged."),
        params::field("enable_status_check", &P::enable_status_check,
                      "`true` requires status checks; unset leaves it unchanged."),
        params::field("status_check_contexts", &P::status_check_contexts,
                      "Replacement status check contexts; unset leaves them unchanged."),
        params::field("required_approvals", &P::required_approvals,
                      "Number of approving reviews required; unset leaves it unchanged."),
        params::field("block_on_outdated_branch", &P::block_on_outdated_branch,
                      "`true` blocks merging an out-of-date branch; unset leaves it unchanged."),
        params::field("require_signed_commits", &P::require_signed_commits,
                      "`true` requires signed commits; unset leaves it unchanged."));
  }
};

// Serves both the fetch and the delete tool, which need nothing beyond the rule's name.
struct BranchProtectionNameParams {
  std::string owner;
  std::string repo;
  std::string name;
  static constexpr auto record() {
    return params::record<BranchProtectionNameParams>(
        "BranchProtectionNameParams",
        params::segment("owner", &BranchProtectionNameParams::owner, settings_text::kOwner),
        params::segment("repo", &BranchProtectionNameParams::repo, settings_text::kRepo),
        params::segment("name", &BranchProtectionNameParams::name, "Branch protection rule name."));
  }
};

// ---- collaborators ------------------------------------------------------------------------

struct AddCollaboratorParams {
  std::string owner;
  std::string repo;
  std::string collaborator;
  // Stays a free string here, so a wrong value gets through the record and is refused by
  // add_collaborator, which also supplies `write` when it is absent. The accepted words are
  // therefore listed in the help text as well as in that check.
  std::optional<std::string> permission;
  static constexpr auto record() {
    return params::record<AddCollaboratorParams>(
        "AddCollaboratorParams", params::segment("owner", &AddCollaboratorParams::owner, settings_text::kOwner),
        params::segment("repo", &AddCollaboratorParams::repo, settings_text::kRepo),
        params::segment("collaborator", &AddCollaboratorParams::collaborator, "Collaborator login to add or update."),
        params::field("permission", &AddCollaboratorParams::permission,
                      "Permission to grant: `read`, `write`, or `admin`. Defaults to `write`."));
  }
};

// Used for the permission lookup and for removal. It is separate from the adding record so that
// neither of those tools offers a permission argument it would not use.
struct CollaboratorParams {
  std::string owner;
  std::string repo;
  std::string collaborator;
  static constexpr auto record() {
    return params::record<CollaboratorParams>(
        "CollaboratorParams", params::segment("owner", &CollaboratorParams::owner, settings_text::kOwner),
        params::segment("repo", &CollaboratorParams::repo, settings_text::kRepo),
        params::segment("collaborator", &CollaboratorParams::collaborator, "Collaborator login."));
  }
};

// ---- webhooks -------------------------------------------------------------------------------

struct HookIdParams {
  std::string owner;
  std::string repo;
  // Zero is just the starting value. The fetch and delete handlers pass the id on without giving
  // zero a special meaning.
  std::int64_t id = 0;
  static constexpr auto record() {
    return params::record<HookIdParams>("HookIdParams",
                                        params::segment("owner", &HookIdParams::owner, settings_text::kOwner),
                                        params::segment("repo", &HookIdParams::repo, settings_text::kRepo),
                                        params::field("id", &HookIdParams::id, "Webhook id."));
  }
};

struct CreateHookParams {
  std::string owner;
  std::string repo;
  // A plain string, compared by create_hook with its list of known types. The help text below
  // names the same eleven types in a different order.
  std::string type;
  // create_hook parses this before use and refuses what does not parse, so it has to be a complete
  // URL in the parser's terms.
  std::string url;
  // An omitted value becomes `json` in create_hook, which matches the default promised in the help
  // text.
  std::optional<std::string> content_type;
  std::optional<std::vector<std::string>> events;
  // Has three states: unset is sent as true, while explicit true and false are sent unchanged. A
  // webhook can thus be created switched off, but just by asking for it.
  std::optional<bool> active;
  std::optional<std::string> branch_filter;
  static constexpr auto record() {
    using P = CreateHookParams;
    return params::record<P>(
        "CreateHookParams", params::segment("owner", &P::owner, settings_text::kOwner),
        params::segment("repo", &P::repo, settings_text::kRepo),
        params::field("type", &P::type,
                      "Webhook type: `rivozud`, `gitea`, `gogs`, `slack`, `discord`, `dingtalk`,\n"
                      "`msteams`, `telegram`, `feishu`, `wechatwork`, or `packagist`."),
        params::field("url", &P::url, "Target URL the webhook posts to."),
        params::field("content_type", &P::content_type, "POST content type: `json` or `form`. Defaults to `json`."),
        params::field("events", &P::events, "Events that trigger the webhook (e.g. `push`, `pull_request`)."),
        params::field("active", &P::active, "`true` activates the webhook. Defaults to active."),
        params::field("branch_filter", &P::branch_filter, "Branch filter glob; unset means all branches."));
  }
};

// Apart from the id, everything is optional and is forwarded as unset when omitted. The type is
// missing because this tool offers no way to change it.
struct EditHookParams {
  std::string owner;
  std::string repo;
  std::int64_t id = 0;
  // Decides whether the webhook's config is touched at all, since edit_hook builds one just when
  // this is set. It is forwarded without the parsing that create_hook applies.
  std::optional<std::string> url;
  // Takes effect together with url. To change just the content type, a caller has to send the
  // current URL again along with it.
  std::optional<std::string> content_type;
  // A given list stands for the whole set of events and is not merged here with the existing ones.
  // To add `pull_request` to a hook that has `push`, both have to be listed.
  std::optional<std::vector<std::string>> events;
  std::optional<bool> active;
  std::optional<std::string> branch_filter;
  static constexpr auto record() {
    using P = EditHookParams;
    return params::record<P>(
        "EditHookParams", params::segment("owner", &P::owner, settings_text::kOwner),
        params::segment("repo", &P::repo, settings_text::kRepo), params::field("id", &P::id, "Webhook id."),
        params::field("url", &P::url, "New target URL; unset leaves the config unchanged."),
        params::field("content_type", &P::content_type,
                      "New POST content type (`json` or `form`); applied alongside `url`."),
        params::field("events", &P::events, "Replacement event list; unset leaves it unchanged."),
        params::field("active", &P::active, "New active flag; unset leaves it unchanged."),
        params::field("branch_filter", &P::branch_filter, "New branch filter glob; unset leaves it unchanged."));
  }
};

struct TestHookParams {
  std::string owner;
  std::string repo;
  std::int64_t id = 0;
  // The handler passes this on unset when it is omitted, so the choice of the default branch is
  // not made in these tools.
  std::optional<std::string> ref;
  static constexpr auto record() {
    return params::record<TestHookParams>(
        "TestHookParams", params::segment("owner", &TestHookParams::owner, settings_text::kOwner),
        params::segment("repo", &TestHookParams::repo, settings_text::kRepo),
        params::field("id", &TestHookParams::id, "Webhook id to test."),
        params::field("ref", &TestHookParams::ref,
                      "Commit/branch/tag whose payload to deliver; unset uses the default branch."));
  }
};

// ---- tags -------------------------------------------------------------------------------------

struct ListTagsParams {
  std::string owner;
  std::string repo;
  // An unsigned type leaves no room for negative pages. The optional lets list_tags supply 1, so
  // with 20 tags per page, page 2 starts at the 21st tag.
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<ListTagsParams>(
        "ListTagsParams", params::segment("owner", &ListTagsParams::owner, settings_text::kOwner),
        params::segment("repo", &ListTagsParams::repo, settings_text::kRepo),
        params::field("page", &ListTagsParams::page,
                      "Page number (1-based); each page holds 20 tags. Defaults to 1."));
  }
};

// Shared by the fetch and delete tools. The name here is declared with params::segment, while the
// creation record below declares tag_name with params::field.
struct TagNameParams {
  std::string owner;
  std::string repo;
  std::string name;
  static constexpr auto record() {
    return params::record<TagNameParams>("TagNameParams",
                                         params::segment("owner", &TagNameParams::owner, settings_text::kOwner),
                                         params::segment("repo", &TagNameParams::repo, settings_text::kRepo),
                                         params::segment("name", &TagNameParams::name, "Tag name."));
  }
};

struct CreateTagParams {
  std::string owner;
  std::string repo;
  // The one thing needed besides owner and repo. With target and message omitted, the result is a
  // lightweight tag on the default branch.
  std::string tag_name;
  std::optional<std::string> target;
  // Its presence selects the kind of tag, so there is no separate flag for an annotated one.
  // create_tag forwards the optional without turning an omitted message into an empty string.
  std::optional<std::string> message;
  static constexpr auto record() {
    return params::record<CreateTagParams>(
        "CreateTagParams", params::segment("owner", &CreateTagParams::owner, settings_text::kOwner),
        params::segment("repo", &CreateTagParams::repo, settings_text::kRepo),
        params::field("tag_name", &CreateTagParams::tag_name, "Tag name to create."),
        params::field("target", &CreateTagParams::target,
                      "Commit-ish the tag points at; unset uses the default branch."),
        params::field("message", &CreateTagParams::message,
                      "Annotation message; unset creates a lightweight tag."));
  }
};

}  // namespace server
