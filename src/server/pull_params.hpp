// Argument records of the pull-request tools (and of compare_refs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace pull_text {
// Describes the arguments of the pull-request tools as plain records, each with a record() list
// that the shared decoder and schema generator read. Decoding first reads the given values in key
// order and stops at the first bad one, then looks for missing required fields in declaration
// order. Texts marked as segments are afterwards checked for "." and "..". The owner and repo
// texts are aliases of the general ones, so their wording stays the same across tools.
inline constexpr std::string_view kOwner = field_text::kRepoOwner;
inline constexpr std::string_view kRepo = field_text::kRepoName;
inline constexpr std::string_view kIndex = "Pull-request number within the repository.";
}  // namespace pull_text

// The 0 in index only initialises the member. The field is still required, because its type is not
// optional, so a call without it fails with a missing-field error. Zero and negative numbers do
// pass the decoder.
struct PullRequestParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  static constexpr auto record() {
    return params::record<PullRequestParams>(
        "PullRequestParams", params::segment("owner", &PullRequestParams::owner, pull_text::kOwner),
        params::segment("repo", &PullRequestParams::repo, pull_text::kRepo),
        params::field("index", &PullRequestParams::index, pull_text::kIndex));
  }
};

// Base and head are both path segments here, unlike in CreatePullRequestParams. The dot check
// compares whole values, so a label such as "v1..v2" passes while ".." alone is refused.
struct PullRequestByBaseHeadParams {
  std::string owner;
  std::string repo;
  std::string base;
  std::string head;
  static constexpr auto record() {
    return params::record<PullRequestByBaseHeadParams>(
        "PullRequestByBaseHeadParams", params::segment("owner", &PullRequestByBaseHeadParams::owner, pull_text::kOwner),
        params::segment("repo", &PullRequestByBaseHeadParams::repo, pull_text::kRepo),
        params::segment("base", &PullRequestByBaseHeadParams::base, "Base branch label."),
        params::segment("head", &PullRequestByBaseHeadParams::head, "Head branch label."));
  }
};

// Both numbers are plain fields: segment() accepts only texts, and an integer can never be written
// as "." or "..".
struct PullRequestReviewCommentsParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  std::int64_t review_id = 0;
  static constexpr auto record() {
    return params::record<PullRequestReviewCommentsParams>(
        "PullRequestReviewCommentsParams",
        params::segment("owner", &PullRequestReviewCommentsParams::owner, pull_text::kOwner),
        params::segment("repo", &PullRequestReviewCommentsParams::repo, pull_text::kRepo),
        params::field("index", &PullRequestReviewCommentsParams::index, pull_text::kIndex),
        params::field("review_id", &PullRequestReviewCommentsParams::review_id,
                      "Review id whose inline comments to fetch."));
  }
};

struct CompareRefsParams {
  std::string owner;
  std::string repo;
  // Base and head stay joined in one text that fills one path segment. For example "main...dev"
  // passes the dot check, as it merely contains dots. The decoder does not check that the three
  // dots are there.
  std::string basehead;
  static constexpr auto record() {
    return params::record<CompareRefsParams>(
        "CompareRefsParams", params::segment("owner", &CompareRefsParams::owner, pull_text::kOwner),
        params::segment("repo", &CompareRefsParams::repo, pull_text::kRepo),
        params::segment("basehead", &CompareRefsParams::basehead, "Comparison in `base...head` form."));
  }
};

struct PullRequestDiffParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  // The decoder takes any string here and fills in no default: an absent or null value stays
  // empty, so the code using the record has to supply "diff".
  std::optional<std::string> diff_type;
  static constexpr auto record() {
    return params::record<PullRequestDiffParams>(
        "PullRequestDiffParams", params::segment("owner", &PullRequestDiffParams::owner, pull_text::kOwner),
        params::segment("repo", &PullRequestDiffParams::repo, pull_text::kRepo),
        params::field("index", &PullRequestDiffParams::index, pull_text::kIndex),
        params::field("diff_type", &PullRequestDiffParams::diff_type, "`diff` or `patch`. Defaults to `diff`."));
  }
};

// All three texts are required segments, so an empty call reports owner as missing first, then
// repo, then sha as each is supplied.
struct PullRequestStatusesParams {
  std::string owner;
  std::string repo;
  std::string sha;
  static constexpr auto record() {
    return params::record<PullRequestStatusesParams>(
        "PullRequestStatusesParams", params::segment("owner", &PullRequestStatusesParams::owner, pull_text::kOwner),
        params::segment("repo", &PullRequestStatusesParams::repo, pull_text::kRepo),
        params::segment("sha", &PullRequestStatusesParams::sha, "Commit SHA whose combined statuses to fetch."));
  }
};

// Title, head and base are required and the rest may be absent or null. Head and base are plain
// fields in this record, so the dot-segment check covers just owner and repo.
struct CreatePullRequestParams {
  std::string owner;
  std::string repo;
  std::string title;
  std::string head;
  std::string base;
  std::optional<std::string> body;
  // An absent or null list stays unset, which differs from a given empty list. One item of another
  // type refuses the whole call: ["ann", 3] fails with an invalid type for integer 3.
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::int64_t> milestone;
  static constexpr auto record() {
    return params::record<CreatePullRequestParams>(
        "CreatePullRequestParams", params::segment("owner", &CreatePullRequestParams::owner, pull_text::kOwner),
        params::segment("repo", &CreatePullRequestParams::repo, pull_text::kRepo),
        params::field("title", &CreatePullRequestParams::title, "Pull-request title."),
        params::field("head", &CreatePullRequestParams::head, "Head branch (the source of the changes)."),
        params::field("base", &CreatePullRequestParams::base, "Base branch (the merge target)."),
        params::field("body", &CreatePullRequestParams::body, "Pull-request body (markdown)."),
        params::field("assignees", &CreatePullRequestParams::assignees, "Assignee logins."),
        params::field("labels", &CreatePullRequestParams::labels,
                      "Label names to apply (resolved to ids; unknown names are dropped)."),
        params::field("milestone", &CreatePullRequestParams::milestone, "Milestone id."));
  }
};

// With owner given, repo missing and index sent as the text "7", the caller hears about the wrong
// type of index first, since missing fields are looked for only after all given values are read.
struct MergePullRequestParams {
  std::string owner;
  std::string repo;
  std::int64_t index = 0;
  // The allowed styles appear only in the help text; decoding checks that the value is a string
  // and leaves it unset when absent, without putting "merge" in its place.
  std::optional<std::string> style;
  std::optional<std::string> message;
  static constexpr auto record() {
    return params::record<MergePullRequestParams>(
        "MergePullRequestParams", params::segment("owner", &MergePullRequestParams::owner, pull_text::kOwner),
        params::segment("repo", &MergePullRequestParams::repo, pull_text::kRepo),
        params::field("index", &MergePullRequestParams::index, pull_text::kIndex),
        params::field("style", &MergePullRequestParams::style,
                      "Merge style: `merge`, `rebase`, `rebase-merge`, `squash`,\n"
                      "`fast-forward-only`, or `manually-merged`. Defaults to `merge`."),
        params::field("message", &MergePullRequestParams::message, "Optional merge commit message body."));
  }
};

struct FindPullRequestParams {
  std::string owner;
  std::string repo;
  std::string head;
  // Head is a segment here as the third path value, so owner and repo are checked for dot segments
  // before it.
  static constexpr auto record() {
    return params::record<FindPullRequestParams>(
        "FindPullRequestParams", params::segment("owner", &FindPullRequestParams::owner, pull_text::kOwner),
        params::segment("repo", &FindPullRequestParams::repo, pull_text::kRepo),
        params::segment("head", &FindPullRequestParams::head, "Head branch name to search for an open PR from."));
  }
};

}  // namespace server
