// Forge operations on pull requests: reading, comparison and diff, templates, commit
// statuses, creation, merging and the search by head branch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivozud-api/client.hpp"

namespace pallo_core::prs {

// ---- reading -----------------------------------------------------------------------

// GET /repos/{owner}/{repo}/pulls/{index}: one `PullRequest`.
rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   std::int64_t index);
// GET /repos/{owner}/{repo}/pulls/{base}/{head}: one `PullRequest`.
rivozud::Result<rivozud::Json> get_by_base_head(const rivozud::Client& api, std::string_view owner,
                                                std::string_view repo, std::string_view base,
                                                std::string_view head);
// Every page of the pull request's changed files, commits and reviews.
rivozud::Result<rivozud::Json> list_files(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo, std::int64_t index);
rivozud::Result<rivozud::Json> list_commits(const rivozud::Client& api, std::string_view owner,
                                            std::string_view repo, std::int64_t index);
rivozud::Result<rivozud::Json> list_reviews(const rivozud::Client& api, std::string_view owner,
                                            std::string_view repo, std::int64_t index);
// GET .../pulls/{index}/reviews/{id}/comments: one request, a list of `PullReviewComment`.
rivozud::Result<rivozud::Json> get_review_comments(const rivozud::Client& api, std::string_view owner,
                                                   std::string_view repo, std::int64_t index,
                                                   std::int64_t review_id);

// ---- comparison and diff ----------------------------------------------------------------

// GET /repos/{owner}/{repo}/compare/{basehead}: one `Compare`.
rivozud::Result<rivozud::Json> compare(const rivozud::Client& api, std::string_view owner,
                                       std::string_view repo, std::string_view basehead);

enum class DiffType { diff, patch };
// "diff" or "patch", byte for byte; anything else is none.
std::optional<DiffType> parse_diff_type(std::string_view text);
// GET /repos/{owner}/{repo}/pulls/{index}.{diffType}: the body, which must be UTF-8.
rivozud::Result<std::string> download_diff_or_patch(const rivozud::Client& api, std::string_view owner,
                                                    std::string_view repo, std::int64_t index, DiffType type);

// ---- template -----------------------------------------------------------------------------

struct TemplateFile {
  std::string bytes;
  bool is_yaml = false;
};

// The first of the candidate template paths the forge has, tried one after the other
// through the raw-file endpoint; none when every candidate is not found. Any failure
// other than not-found ends the search.
rivozud::Result<std::optional<TemplateFile>> get_template_file(const rivozud::Client& api, std::string_view owner,
                                                               std::string_view repo);

// ---- commit statuses ------------------------------------------------------------------------

// One status of the combined-status answer, as far as it is read.
struct CommitStatusLenient {
  std::optional<std::string> context;
  std::optional<std::string> description;
  std::optional<std::string> status;  // one of "pending", "success", "error", "failure", "warning"
  std::optional<std::string> target_url;
  bool operator==(const CommitStatusLenient&) const = default;
};

// One page of the combined-status answer: only its statuses.
struct CombinedStatusLenient {
  std::optional<std::vector<CommitStatusLenient>> statuses;

  // Reads a successful answer's body; every other member of the answer and of each
  // status is skipped. Not such an object (an unknown state, a repeated key, ...) is
  // ErrorKind::BadStructure.
  static rivozud::Result<CombinedStatusLenient> from_response(const rivozud::Response& response);
};

// Every status of the commit `sha`, page by page, sorted stably by context (none first).
rivozud::Result<std::vector<CommitStatusLenient>> get_commit_statuses(const rivozud::Client& api,
                                                                      std::string_view owner, std::string_view repo,
                                                                      std::string_view sha);

// ---- creation and merging -------------------------------------------------------------------

// The members of CreatePullRequestOption the tool sets; the others go out as null.
struct CreateOption {
  std::string title;
  std::string head;
  std::string base;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::int64_t> milestone;
  std::optional<std::vector<std::int64_t>> labels;  // label ids
};

// POST /repos/{owner}/{repo}/pulls: the created `PullRequest`.
rivozud::Result<rivozud::Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                      const CreateOption& option);

// The forge's merge actions, in its order.
inline constexpr std::string_view kMergeStyles[] = {"merge",  "rebase",           "rebase-merge",
                                                    "squash", "fast-forward-only", "manually-merged"};

// POST /repos/{owner}/{repo}/pulls/{index}/merge with `Do` the style (one of
// kMergeStyles) and the optional message; the answer body is not read.
rivozud::Result<void> merge(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                            std::int64_t index, std::string_view style, const std::optional<std::string>& message);

// ---- search by head branch ------------------------------------------------------------------

inline constexpr std::string_view kBranchWithoutName = "remote branch does not have name";

// Tries every branch of the repository, in the forge's order, as the base of `head` and
// gives the first pull request found; branch pages are fetched only as far as needed.
// A lookup answering 404 means no match. When nothing matched, the first lookup that
// failed otherwise is the error (a forge refusing every lookup is not "no pull
// request"). A failed branch listing or a branch without a name ends the search.
rivozud::Result<std::optional<rivozud::Json>> find_pr_from_branch(const rivozud::Client& api,
                                                                  std::string_view owner, std::string_view repo,
                                                                  std::string_view head);

}  // namespace pallo_core::prs
