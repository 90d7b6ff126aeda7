// The issue tools: listing, reading, creation and editing, comments, labels by name,
// templates and configuration.
#include <fmt/format.h>

#include "pallo-core/src/issues.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/issue_params.hpp"
#include "server/rivozud_server.hpp"
#include "support/time.hpp"

namespace server {
namespace {

namespace issues = pallo_core::issues;

// ---- listing and reading ----------------------------------------------------------

ToolResult list_issues(const rivozud::Client& api, ListIssuesParams p) {
  // query() turns the text filters into the forge's query, including the default to open issues.
  // The caller can't choose a page, so list_all_issues is the way to see the rest.
  return answer(issues::list_page(api, p.owner, p.repo, p.query()));
}

ToolResult list_all_issues(const rivozud::Client& api, ListIssuesParams p) {
  // Builds the same query as list_issues, so equal arguments select by the same filters; only the
  // paging differs.
  return answer(issues::list_all(api, p.owner, p.repo, p.query()));
}

ToolResult get_issue(const rivozud::Client& api, IssueParams p) {
  return answer(issues::get(api, p.owner, p.repo, p.index));
}

// ---- creation and editing -----------------------------------------------------------

ToolResult create_issue(const rivozud::Client& api, CreateIssueParams p) {
  // Label lookup comes first, so if it fails the error is returned before any issue is created.
  // Only the names are moved out: owner and repo are needed again for the creation call.
  auto labels = issues::maybe_label_names_to_ids(api, p.owner, p.repo, std::move(p.labels));
  if (!labels) return std::unexpected(forge_error(labels.error()));
  // The values are positional, so their order must match the members of CreateOption: title, body,
  // assignees, milestone, label ids. The ids come from the lookup above, not from the record.
  issues::CreateOption option{std::move(p.title), std::move(p.body), std::move(p.assignees), p.milestone,
                              std::move(*labels)};
  return answer(issues::create(api, p.owner, p.repo, option));
}

ToolResult edit_issue(const rivozud::Client& api, EditIssueParams p) {
  // Positional as well, but with `state` in third place and no labels. Unset optionals stay unset
  // when moved, which is how untouched fields are told apart from changed ones.
  issues::EditOption option{std::move(p.title), std::move(p.body), std::move(p.state), std::move(p.assignees),
                            p.milestone};
  return answer(issues::edit(api, p.owner, p.repo, p.index, option));
}

// ---- labels by name -------------------------------------------------------------------

ToolResult set_issue_labels(const rivozud::Client& api, SetIssueLabelsParams p) {
  // A success carries the names that could not be matched, so an unknown label is reported in the
  // answer rather than as an error.
  auto unknown = issues::edit_labels(api, p.owner, p.repo, p.index, std::move(p.add), std::move(p.rm));
  if (!unknown) return std::unexpected(forge_error(unknown.error()));
  // Built by hand to give the list a key: if "foo" is the one unknown name, the text holds
  // {"unknown_labels":["foo"]}.
  return json(nlohmann::json{{"unknown_labels", std::move(*unknown)}});
}

// ---- comments -------------------------------------------------------------------------

constexpr std::string_view kBadTimestamp = "invalid RFC 3339 timestamp: {}";

// Has three outcomes: an error for malformed text, an empty optional for an absent argument, and a
// parsed time. Callers must test the outer result before they dereference it, and the value they
// get may still be empty.
std::expected<std::optional<support::time::DateTime>, McpError> timestamp(const std::optional<std::string>& text) {
  // Absence is a success here, and the empty optional stands for no bound.
  if (!text) return std::nullopt;
  auto t = support::time::parse_rfc3339(*text);
  // Reported as the caller's mistake, not an internal failure. fmt::runtime puts off the format
  // check until run time, so the placeholders in kBadTimestamp must be kept in step with the
  // arguments by hand.
  if (!t) return std::unexpected(invalid_request(fmt::format(fmt::runtime(kBadTimestamp), t.error())));
  return *t;
}

// The table obtains the client first: a credential failure wins over a malformed timestamp.
ToolResult list_issue_comments(const rivozud::Client& api, ListIssueCommentsParams p) {
  // Both bounds are parsed before the comments are requested. If both are malformed, the error for
  // `since` is the one returned.
  auto since = timestamp(p.since);
  if (!since) return std::unexpected(since.error());
  auto before = timestamp(p.before);
  if (!before) return std::unexpected(before.error());
  return answer(issues::get_comments(api, p.owner, p.repo, p.index, *since, *before));
}

ToolResult create_issue_comment(const rivozud::Client& api, CreateIssueCommentParams p) {
  return answer(issues::create_comment(api, p.owner, p.repo, p.index, p.body));
}

ToolResult edit_issue_comment(const rivozud::Client& api, EditIssueCommentParams p) {
  // 204 without a body: the comment is answered as null.
  return answer(issues::edit_comment(api, p.owner, p.repo, p.id, p.body));
}

// ---- templates and configuration --------------------------------------------------------

ToolResult get_issue_templates(const rivozud::Client& api, RepoParams p) {
  return answer(issues::get_templates(api, p.owner, p.repo));
}

ToolResult get_issue_config(const rivozud::Client& api, RepoParams p) {
  return answer(issues::get_config(api, p.owner, p.repo));
}

}  // namespace

// The record named in each add<> must be the parameter type of the function registered with it.
// The description strings are shown to callers, so a change in a tool's behaviour needs its text
// changed too.
void register_issue_tools(ToolTable& table) {
  table.add<ListIssuesParams>(
      "list_issues", Tier::read,
      "List one page of issues in a repository. Filters: `state` (open|closed|all, default open), `labels`, "
      "`milestones`, `assignee`.",
      &list_issues);
  table.add<ListIssuesParams>(
      "list_all_issues", Tier::read,
      "List every issue in a repository, following pagination. Filters: `state` (open|closed|all, default open), "
      "`labels`, `milestones`, `assignee`.",
      &list_all_issues);
  table.add<IssueParams>("get_issue", Tier::read, "Fetch a single issue by its number within a repository.",
                         &get_issue);
  table.add<CreateIssueParams>("create_issue", Tier::edit,
                               "Create a new issue. EDIT tier. Label names are resolved to ids.", &create_issue);
  table.add<EditIssueParams>("edit_issue", Tier::edit, "Edit an issue. EDIT tier. Only the fields you set change.",
                             &edit_issue);
  table.add<ListIssueCommentsParams>(
      "list_issue_comments", Tier::read,
      "List the comments on an issue. Optional `since`/`before` are RFC 3339 timestamps.", &list_issue_comments);
  table.add<CreateIssueCommentParams>("create_issue_comment", Tier::edit, "Add a comment to an issue. EDIT tier.",
                                      &create_issue_comment);
  table.add<EditIssueCommentParams>(
      "edit_issue_comment", Tier::edit,
      "Edit an issue comment by its comment id (not the issue number). EDIT tier.", &edit_issue_comment);
  table.add<RepoParams>("get_issue_templates", Tier::read, "List a repository's issue templates.",
                        &get_issue_templates);
  table.add<RepoParams>("get_issue_config", Tier::read,
                        "Fetch a repository's issue config (blank-issue policy, contact links).", &get_issue_config);
  // Sits in the edit tier although it can remove labels, whereas deleting an attachment is
  // registered as destructive.
  table.add<SetIssueLabelsParams>(
      "set_issue_labels", Tier::edit,
      "Add/remove labels on an issue or PR by name. EDIT tier. Returns the `add` names that don't exist under "
      "`unknown_labels`.",
      &set_issue_labels);
}

}  // namespace server
