// Argument records of the issue tools (issues, comments, labels).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pallo-core/src/issues.hpp"
#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace issue_text {
// Copies the view, not the text: the wording still lives in field_text, so the issue records and
// RepoParams describe an owner in the same words.
inline constexpr std::string_view kOwner = field_text::kRepoOwner;
inline constexpr std::string_view kRepo = field_text::kRepoName;
// SetIssueLabelsParams does not use this text, because its number may also be that of a pull
// request.
inline constexpr std::string_view kIndex = "Issue number within the repository.";
}  // namespace issue_text

// Shared by tools that need nothing beyond one issue, such as get_issue and
// list_issue_attachments. A member added here becomes an argument of both, so a tool with further
// needs gets its own record.
struct IssueParams {
  std::string owner;
  std::string repo;
  // The initializer matters: without it a default-initialized record would hold an indeterminate
  // number. The strings and optionals need none, as they start out empty.
  std::int64_t index = 0;
  static constexpr auto record() {
    return params::record<IssueParams>("IssueParams",
                                       params::segment("owner", &IssueParams::owner, issue_text::kOwner),
                                       params::segment("repo", &IssueParams::repo, issue_text::kRepo),
                                       params::field("index", &IssueParams::index, issue_text::kIndex));
  }
};

// Serves both list_issues and list_all_issues, which differ only in the call that receives
// query(). There is no page member, so neither tool lets the caller pick a page.
struct ListIssuesParams {
  std::string owner;
  std::string repo;
  std::optional<std::string> state;
  // One string holding the whole comma-separated list, such as "bug,ui". It is handed on unsplit,
  // unlike the vector of names in CreateIssueParams.
  std::optional<std::string> labels;
  std::optional<std::string> milestones;
  std::optional<std::string> assignee;

  // The forge's issue-list query for these filters. Any `state` other than exactly
  // "closed" or "all" lists open issues; `assignee` travels as `assigned_by`.
  pallo_core::issues::ListQuery query() const {
    pallo_core::issues::ListQuery q;
    // An unset optional compares unequal to any string, so no separate presence check is needed
    // and a missing state reaches the last branch. The comparison is case-sensitive: "closed"
    // selects closed issues, while "Closed" falls through to open ones.
    if (state == "closed")
      q.state = pallo_core::issues::State::closed;
    else if (state == "all")
      q.state = pallo_core::issues::State::all;
    else
      q.state = pallo_core::issues::State::open;
    // The filters are copied, since this method is const and leaves the record intact. An unset
    // filter stays unset in the query rather than turning into an empty string.
    q.labels = labels;
    q.milestones = milestones;
    q.assigned_by = assignee;
    return q;
  }

  static constexpr auto record() {
    return params::record<ListIssuesParams>(
        "ListIssuesParams", params::segment("owner", &ListIssuesParams::owner, issue_text::kOwner),
        params::segment("repo", &ListIssuesParams::repo, issue_text::kRepo),
        params::field("state", &ListIssuesParams::state,
                      "Issue state filter: `open`, `closed`, or `all`. Defaults to `open`."),
        params::field("labels", &ListIssuesParams::labels,
                      "Comma-separated label names; returns issues having any of them."),
        params::field("milestones", &ListIssuesParams::milestones,
                      "Comma-separated milestone names or ids; returns issues in any of them."),
        params::field("assignee", &ListIssuesParams::assignee, "Only issues assigned to this user (login)."));
  }
};

struct CreateIssueParams {
  std::string owner;
  std::string repo;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> assignees;
  // Names, not ids: create_issue has them resolved before it builds the creation request, so this
  // member never reaches the request as it stands.
  std::optional<std::vector<std::string>> labels;
  // Already an id, so unlike the labels it goes into the request without a lookup. The list filter
  // `milestones` differs again: it is text and takes names or ids.
  std::optional<std::int64_t> milestone;
  static constexpr auto record() {
    return params::record<CreateIssueParams>(
        "CreateIssueParams", params::segment("owner", &CreateIssueParams::owner, issue_text::kOwner),
        params::segment("repo", &CreateIssueParams::repo, issue_text::kRepo),
        params::field("title", &CreateIssueParams::title, "Issue title."),
        params::field("body", &CreateIssueParams::body, "Issue body (markdown)."),
        params::field("assignees", &CreateIssueParams::assignees, "Assignee logins."),
        params::field("labels", &CreateIssueParams::labels,
                      "Label names to apply (resolved to ids; unknown names are dropped)."),
        params::field("milestone", &CreateIssueParams::milestone, "Milestone id."));
  }
};

// Owner, repo and index say which issue to edit; the optional members are the changes. Unset and
// empty are different requests: leaving out `body` keeps the old text, while an empty string is a
// set value. Labels are absent because they are changed through SetIssueLabelsParams.
struct EditIssueParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  std::optional<std::string> title;
  std::optional<std::string> body;
  // Forwarded by edit_issue as the caller's own text, with no mapping to an enum and no fallback
  // to open as in ListIssuesParams::query().
  std::optional<std::string> state;
  // Replaces the whole set of assignees, so to add one person the caller must send the present
  // logins as well. An empty list is a set value, not the same as unset.
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::int64_t> milestone;
  static constexpr auto record() {
    return params::record<EditIssueParams>(
        "EditIssueParams", params::segment("owner", &EditIssueParams::owner, issue_text::kOwner),
        params::segment("repo", &EditIssueParams::repo, issue_text::kRepo),
        params::field("index", &EditIssueParams::index, issue_text::kIndex),
        params::field("title", &EditIssueParams::title, "New title; unset leaves it unchanged."),
        params::field("body", &EditIssueParams::body, "New body; unset leaves it unchanged."),
        params::field("state", &EditIssueParams::state,
                      "New state (`open` or `closed`); unset leaves it unchanged."),
        params::field("assignees", &EditIssueParams::assignees,
                      "Replacement assignee logins; unset leaves them unchanged."),
        params::field("milestone", &EditIssueParams::milestone, "New milestone id; unset leaves it unchanged."));
  }
};

struct SetIssueLabelsParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  // A plain vector has no unset state, so having no names to add is simply an empty list. The same
  // holds for `rm`, and a single call can carry both.
  std::vector<std::string> add;
  std::vector<std::string> rm;
  static constexpr auto record() {
    return params::record<SetIssueLabelsParams>(
        "SetIssueLabelsParams", params::segment("owner", &SetIssueLabelsParams::owner, issue_text::kOwner),
        params::segment("repo", &SetIssueLabelsParams::repo, issue_text::kRepo),
        params::field("index", &SetIssueLabelsParams::index, "Issue (or PR) number within the repository."),
        params::field_default("add", &SetIssueLabelsParams::add, "Label names to add."),
        params::field_default("rm", &SetIssueLabelsParams::rm, "Label names to remove."));
  }
};

struct ListIssueCommentsParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  // Kept as raw text, as is `before`. list_issue_comments parses both, so a malformed value is
  // reported by the tool body with its own message.
  std::optional<std::string> since;
  std::optional<std::string> before;
  static constexpr auto record() {
    return params::record<ListIssueCommentsParams>(
        "ListIssueCommentsParams", params::segment("owner", &ListIssueCommentsParams::owner, issue_text::kOwner),
        params::segment("repo", &ListIssueCommentsParams::repo, issue_text::kRepo),
        params::field("index", &ListIssueCommentsParams::index, issue_text::kIndex),
        params::field("since", &ListIssueCommentsParams::since,
                      "Only comments updated since this RFC 3339 timestamp."),
        params::field("before", &ListIssueCommentsParams::before,
                      "Only comments updated before this RFC 3339 timestamp."));
  }
};

struct CreateIssueCommentParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  std::string body;
  static constexpr auto record() {
    return params::record<CreateIssueCommentParams>(
        "CreateIssueCommentParams", params::segment("owner", &CreateIssueCommentParams::owner, issue_text::kOwner),
        params::segment("repo", &CreateIssueCommentParams::repo, issue_text::kRepo),
        params::field("index", &CreateIssueCommentParams::index, issue_text::kIndex),
        params::field("body", &CreateIssueCommentParams::body, "Comment body (markdown)."));
  }
};

struct EditIssueCommentParams {
  std::string owner;
  std::string repo;
  // Identifies the comment within the repository without any issue number, which is why this
  // record has no `index`. Passing an issue number here would address whichever comment has that
  // id.
  std::int64_t id = 0;
  std::string body;
  static constexpr auto record() {
    return params::record<EditIssueCommentParams>(
        "EditIssueCommentParams", params::segment("owner", &EditIssueCommentParams::owner, issue_text::kOwner),
        params::segment("repo", &EditIssueCommentParams::repo, issue_text::kRepo),
        params::field("id", &EditIssueCommentParams::id, "Comment id (not the issue number)."),
        params::field("body", &EditIssueCommentParams::body, "Replacement comment body (markdown)."));
  }
};

}  // namespace server
