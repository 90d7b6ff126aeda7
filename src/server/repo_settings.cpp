// The repository settings tools: issue labels, deploy keys, branch protection rules,
// collaborators, webhooks and tags.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "pallo-core/src/repo_settings.hpp"
#include "pallo-core/src/tag.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/repo_settings_params.hpp"
#include "server/rivozud_server.hpp"
#include "support/url.hpp"

namespace server {
namespace {

namespace repo = pallo_core::repo;
namespace tag = pallo_core::tag;

// ---- labels -------------------------------------------------------------------------

ToolResult list_repo_labels(const rivozud::Client& api, RepoParams p) {
  return answer(repo::list_labels(api, p.owner, p.repo));
}

ToolResult create_repo_label(const rivozud::Client& api, CreateLabelParams p) {
  // The braces fill LabelOption by position, so this order has to follow the struct's own. Name
  // and color are always set here because the argument record holds them as plain strings, while
  // an omitted description or exclusive flag stays unset. Owner and repo are not moved from, since
  // the call below still reads them.
  repo::LabelOption option{std::move(p.name), std::move(p.color), std::move(p.description), p.exclusive};
  return answer(repo::create_label(api, p.owner, p.repo, option));
}

ToolResult edit_repo_label(const rivozud::Client& api, EditLabelParams p) {
  // This is the option type used for creation, but here name and color are optional too, and an
  // omitted one travels as unset instead of as an empty string. An edit that gives just the color
  // `#00aabb` carries that color and three unset fields.
  repo::LabelOption option{std::move(p.name), std::move(p.color), std::move(p.description), p.exclusive};
  return answer(repo::edit_label(api, p.owner, p.repo, p.id, option));
}

ToolResult delete_repo_label(const rivozud::Client& api, LabelIdParams p) {
  // The second argument supplies the reply's own fields: deleting label 7 is reported as `deleted`
  // true and `id` 7. The id is echoed from the request.
  return answer(repo::delete_label(api, p.owner, p.repo, p.id), {{"deleted", true}, {"id", p.id}});
}

// ---- deploy keys ----------------------------------------------------------------------

ToolResult list_deploy_keys(const rivozud::Client& api, RepoParams p) {
  return answer(repo::list_deploy_keys(api, p.owner, p.repo));
}

ToolResult get_deploy_key(const rivozud::Client& api, DeployKeyIdParams p) {
  return answer(repo::get_deploy_key(api, p.owner, p.repo, p.id));
}

ToolResult create_deploy_key(const rivozud::Client& api, CreateDeployKeyParams p) {
  // read_only goes on as an optional, so an omitted flag is still distinct from an explicit false
  // at this call.
  return answer(repo::create_deploy_key(api, p.owner, p.repo, p.title, p.key, p.read_only));
}

ToolResult delete_deploy_key(const rivozud::Client& api, DeployKeyIdParams p) {
  return answer(repo::delete_deploy_key(api, p.owner, p.repo, p.id), {{"deleted", true}, {"id", p.id}});
}

// ---- branch protections -------------------------------------------------------------------

ToolResult list_branch_protections(const rivozud::Client& api, RepoParams p) {
  return answer(repo::list_branch_protections(api, p.owner, p.repo));
}

ToolResult get_branch_protection(const rivozud::Client& api, BranchProtectionNameParams p) {
  return answer(repo::get_branch_protection(api, p.owner, p.repo, p.name));
}

ToolResult create_branch_protection(const rivozud::Client& api, CreateBranchProtectionParams p) {
  // The rule name travels apart from the settings, which settings() gathers from the six optional
  // members of the record.
  return answer(repo::create_branch_protection(api, p.owner, p.repo, p.rule_name, p.settings()));
}

ToolResult edit_branch_protection(const rivozud::Client& api, EditBranchProtectionParams p) {
  // The name selects an existing rule and is not part of settings(), so this tool has no way to
  // rename a rule.
  return answer(repo::edit_branch_protection(api, p.owner, p.repo, p.name, p.settings()));
}

ToolResult delete_branch_protection(const rivozud::Client& api, BranchProtectionNameParams p) {
  // Both arguments of answer read p.name, and C++ leaves their evaluation order open. Moving the
  // name into the delete call could empty it before the reply fields are built, so it is passed
  // unmoved.
  return answer(repo::delete_branch_protection(api, p.owner, p.repo, p.name),
                {{"deleted", true}, {"name", p.name}});
}

// ---- collaborators ----------------------------------------------------------------------------

constexpr std::string_view kBadPermission = "permission must be read|write|admin, got `{}`";

ToolResult list_collaborators(const rivozud::Client& api, RepoParams p) {
  return answer(repo::list_collaborators(api, p.owner, p.repo));
}

ToolResult get_collaborator_permission(const rivozud::Client& api, CollaboratorParams p) {
  return answer(repo::get_collaborator_permission(api, p.owner, p.repo, p.collaborator));
}

// The permission is checked byte for byte before any credential is read.
ToolResult add_collaborator(const RivozudServer& s, AddCollaboratorParams p) {
  // The default applies to an absent permission alone. An explicit empty string is kept as it is
  // and fails the check below.
  const std::string permission = p.permission.value_or("write");
  // The comparison is exact, so `Write` or ` admin` is refused and the message quotes the value as
  // it was received.
  if (permission != "read" && permission != "write" && permission != "admin")
    return std::unexpected(invalid_request(fmt::format(fmt::runtime(kBadPermission), permission)));
  // This handler receives the server instead of a ready client, which is what lets the check above
  // run first. Moving this line up would let a credential problem hide a plain argument error.
  auto api = ToolTable::client_for(s, p);
  if (!api) return std::unexpected(api.error());
  // The client may be dereferenced here because the error case has returned. The permission sent
  // is the local copy with the default applied, not the optional from the record.
  return answer(repo::add_collaborator(*api, p.owner, p.repo, p.collaborator, permission),
                {{"added", true}, {"collaborator", p.collaborator}});
}

ToolResult remove_collaborator(const rivozud::Client& api, CollaboratorParams p) {
  // Removal is reported under `removed` with the login, where the other delete tools here answer
  // with `deleted`.
  return answer(repo::remove_collaborator(api, p.owner, p.repo, p.collaborator),
                {{"collaborator", p.collaborator}, {"removed", true}});
}

// ---- webhooks ------------------------------------------------------------------------------------

// The forge's own order of its webhook types; the refusal lists them the same way.
constexpr std::array<std::string_view, 11> kHookTypes = {
    "rivozud", "dingtalk", "discord", "gitea", "gogs", "msteams", "slack", "telegram", "feishu", "wechatwork",
    "packagist"};
// The list in this text is written out by hand and does not follow kHookTypes, so a new type has
// to be added to both, to the array's size and to the `type` help text of CreateHookParams.
// Dropping an entry without lowering the size of 11 would leave an empty view in the array, and an
// empty type would then pass create_hook's check.
constexpr std::string_view kUnknownHookType =
    "unknown webhook type `{}`; expected "
    "rivozud|dingtalk|discord|gitea|gogs|msteams|slack|telegram|feishu|wechatwork|packagist";
// Only the parser's message: the URL itself may carry credentials.
constexpr std::string_view kBadHookUrl = "invalid webhook url: {}";
// Shared by create_hook and edit_hook. Both wrap it in std::string because a string_view does not
// convert to a string implicitly, which value_or needs.
constexpr std::string_view kDefaultContentType = "json";

ToolResult list_hooks(const rivozud::Client& api, RepoParams p) {
  return answer(repo::list_hooks(api, p.owner, p.repo));
}

ToolResult get_hook(const rivozud::Client& api, HookIdParams p) {
  return answer(repo::get_hook(api, p.owner, p.repo, p.id));
}

// Type, then URL, are checked before any credential is read. The forge's default for
// a missing `active` is false, so an unset `active` is sent as true.
ToolResult create_hook(const RivozudServer& s, CreateHookParams p) {
  // The match is exact and case-sensitive: `slack` passes and `Slack` is refused. The format text
  // is a named view passed through fmt::runtime, so its single placeholder is matched to its
  // argument at run time and not by the compiler.
  if (std::ranges::find(kHookTypes, p.type) == kHookTypes.end())
    return std::unexpected(invalid_request(fmt::format(fmt::runtime(kUnknownHookType), p.type)));
  // The parsed result is kept, not just tested, because its href() is what gets sent further down.
  auto url = support::Url::parse(p.url);
  if (!url) return std::unexpected(invalid_request(fmt::format(fmt::runtime(kBadHookUrl), url.error())));
  auto api = ToolTable::client_for(s, p);
  // A failed lookup returns its own error unchanged, and nothing is sent to the forge.
  if (!api) return std::unexpected(api.error());
  // The inner braces build the hook's config, content type first and URL second. The URL is the
  // parser's serialized form, which can differ in spelling from the caller's text. Moving out of p
  // is fine at this point because the checks that read the type and the client lookup that reads p
  // are done.
  repo::CreateHookOption option{
      std::move(p.type),
      {p.content_type.value_or(std::string(kDefaultContentType)), url->href()},
      std::move(p.events),
      p.active.value_or(true),
      std::move(p.branch_filter)};
  return answer(repo::create_hook(*api, p.owner, p.repo, option));
}

// The URL goes out as given; without one, a content type alone changes nothing.
ToolResult edit_hook(const rivozud::Client& api, EditHookParams p) {
  // Every part starts out unset, and the lines below fill in just what the caller supplied.
  repo::EditHookOption option;
  // A config carries both parts together, so a URL given without a content type goes out with
  // `json`. With a content type of `form` and no URL, config stays unset.
  if (p.url) option.config = repo::HookConfig{p.content_type.value_or(std::string(kDefaultContentType)), *p.url};
  // Assigning the whole optional keeps two cases apart: an omitted list stays unset, while an
  // explicit empty list is passed on as a set but empty one.
  option.events = std::move(p.events);
  // No default is filled in here, unlike in create_hook. Defaulting to true would switch a
  // disabled webhook back on whenever some other field was edited.
  option.active = p.active;
  option.branch_filter = std::move(p.branch_filter);
  return answer(repo::edit_hook(api, p.owner, p.repo, p.id, option));
}

ToolResult test_hook(const rivozud::Client& api, TestHookParams p) {
  // The optional ref is handed on as it is, so leaving it out is not turned into a branch name
  // here.
  return answer(repo::test_hook(api, p.owner, p.repo, p.id, p.ref), {{"id", p.id}, {"tested", true}});
}

ToolResult delete_hook(const rivozud::Client& api, HookIdParams p) {
  return answer(repo::delete_hook(api, p.owner, p.repo, p.id), {{"deleted", true}, {"id", p.id}});
}

// ---- tags -------------------------------------------------------------------------------------------

ToolResult list_tags(const rivozud::Client& api, ListTagsParams p) {
  // An omitted page becomes 1. A page given as 0 is not absent, so it is passed on as 0.
  return answer(tag::list(api, p.owner, p.repo, p.page.value_or(1)));
}

ToolResult get_tag(const rivozud::Client& api, TagNameParams p) {
  return answer(tag::view(api, p.owner, p.repo, p.name));
}

ToolResult create_tag(const rivozud::Client& api, CreateTagParams p) {
  // The fields are filled by position: name, target, message. The last two stay unset when
  // omitted, and it is the presence of a message that separates an annotated tag from a
  // lightweight one.
  tag::CreateOption option{std::move(p.tag_name), std::move(p.target), std::move(p.message)};
  return answer(tag::create(api, p.owner, p.repo, option));
}

ToolResult delete_tag(const rivozud::Client& api, TagNameParams p) {
  // As with branch protection rules, the name is needed for both the call and the reply, so it is
  // not moved.
  return answer(tag::remove(api, p.owner, p.repo, p.name), {{"deleted", true}, {"name", p.name}});
}

}  // namespace

// The handlers have internal linkage, so a tool is reachable just through its entry here, and a
// new handler does nothing until it is added. The template argument of each entry has to be the
// record type its handler takes.
void register_repo_settings_tools(ToolTable& table) {
  table.add<RepoParams>("list_repo_labels", Tier::read, "List a repository's issue labels.", &list_repo_labels);
  // Tiers follow the effect of the call: list and get tools are read, those that create, change or
  // trigger something are edit, and delete and remove tools are destructive. The descriptions
  // repeat the tier in words, with DELETE standing for destructive, so a tier change means editing
  // the text as well.
  table.add<CreateLabelParams>("create_repo_label", Tier::edit,
                               "Create a new issue label. EDIT tier. `color` is a hex string.", &create_repo_label);
  table.add<EditLabelParams>("edit_repo_label", Tier::edit,
                             "Edit an issue label by id. EDIT tier. Only the fields you set change.",
                             &edit_repo_label);
  table.add<LabelIdParams>("delete_repo_label", Tier::destructive, "Delete an issue label by id. DELETE tier.",
                           &delete_repo_label);

  table.add<RepoParams>("list_deploy_keys", Tier::read, "List a repository's deploy keys.", &list_deploy_keys);
  table.add<DeployKeyIdParams>("get_deploy_key", Tier::read, "Fetch a single deploy key by id.", &get_deploy_key);
  table.add<CreateDeployKeyParams>("create_deploy_key", Tier::edit,
                                   "Add a deploy key. EDIT tier. Set `read_only` for read-only access.",
                                   &create_deploy_key);
  table.add<DeployKeyIdParams>("delete_deploy_key", Tier::destructive, "Delete a deploy key by id. DELETE tier.",
                               &delete_deploy_key);

  table.add<RepoParams>("list_branch_protections", Tier::read, "List a repository's branch protection rules.",
                        &list_branch_protections);
  table.add<BranchProtectionNameParams>("get_branch_protection", Tier::read,
                                        "Fetch a branch protection rule by its rule name.", &get_branch_protection);
  table.add<CreateBranchProtectionParams>(
      "create_branch_protection", Tier::edit,
      "Create a branch protection rule. EDIT tier. `rule_name` is the branch/glob to protect.",
      &create_branch_protection);
  table.add<EditBranchProtectionParams>(
      "edit_branch_protection", Tier::edit,
      "Edit a branch protection rule by name. EDIT tier. Only the fields you set change.", &edit_branch_protection);
  table.add<BranchProtectionNameParams>("delete_branch_protection", Tier::destructive,
                                        "Delete a branch protection rule by name. DELETE tier.",
                                        &delete_branch_protection);

  table.add<RepoParams>("list_collaborators", Tier::read, "List a repository's collaborators.", &list_collaborators);
  table.add<CollaboratorParams>("get_collaborator_permission", Tier::read,
                                "Get a collaborator's effective permission on a repository.",
                                &get_collaborator_permission);
  // This tool and create_hook pass PathCheck::by_body. They are the two whose handlers take the
  // server and fetch their own client after checking arguments. The default named in the text has
  // to agree with the value_or in add_collaborator.
  table.add<AddCollaboratorParams>(
      "add_collaborator", Tier::edit,
      "Add a collaborator or update their permission. EDIT tier. `permission` is read|write|admin (default write).",
      &add_collaborator, PathCheck::by_body);
  table.add<CollaboratorParams>("remove_collaborator", Tier::destructive,
                                "Remove a collaborator from a repository. DELETE tier.", &remove_collaborator);

  table.add<RepoParams>("list_hooks", Tier::read, "List a repository's webhooks.", &list_hooks);
  table.add<HookIdParams>("get_hook", Tier::read, "Fetch a single repository webhook by id.", &get_hook);
  // The type list in this text is abbreviated; the full one appears in the field's help text and
  // in the refusal message.
  table.add<CreateHookParams>(
      "create_hook", Tier::edit,
      "Create a repository webhook. EDIT tier. `type` is rivozud|gitea|slack|discord|... and `url` is the delivery "
      "target.",
      &create_hook, PathCheck::by_body);
  table.add<EditHookParams>(
      "edit_hook", Tier::edit,
      "Edit a repository webhook by id. EDIT tier. Set `url` (with optional `content_type`) to change the delivery "
      "target.",
      &edit_hook);
  // A test changes no stored setting through this handler, yet it causes a delivery to the target,
  // so it is placed in the edit tier.
  table.add<TestHookParams>("test_hook", Tier::edit, "Trigger a test delivery for a repository webhook. EDIT tier.",
                            &test_hook);
  table.add<HookIdParams>("delete_hook", Tier::destructive, "Delete a repository webhook by id. DELETE tier.",
                          &delete_hook);

  // The page size of 20 is stated in text alone at this level, because the handler passes a page
  // number and no size.
  table.add<ListTagsParams>("list_tags", Tier::read,
                            "List a repository's tags, one page of 20. `page` is 1-based (default 1).", &list_tags);
  table.add<TagNameParams>("get_tag", Tier::read, "Fetch a single tag by its name.", &get_tag);
  table.add<CreateTagParams>(
      "create_tag", Tier::edit,
      "Create a git tag. EDIT tier. `target` is the commit-ish (default branch if unset); a `message` makes it an "
      "annotated tag.",
      &create_tag);
  table.add<TagNameParams>("delete_tag", Tier::destructive, "Delete a tag by its name. DELETE tier.", &delete_tag);
}

}  // namespace server
