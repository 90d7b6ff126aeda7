// The pull-request tools: reading, comparison and diff, template, commit statuses,
// creation and merging, and the search by head branch.
#include <algorithm>

#include <fmt/format.h>

#include "pallo-core/src/issues.hpp"
#include "pallo-core/src/prs.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/pull_params.hpp"
#include "server/rivozud_server.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

namespace prs = pallo_core::prs;

// Handlers turn a parsed argument record into calls on the prs layer and shape the outcome into a
// ToolResult; register_pull_tools binds each one to its published name, tier and description.
// Those that take a rivozud::Client start with a ready client and either hand the forge result to
// answer or unpack it themselves where the output needs shaping. The two that take the
// RivozudServer, for diffs and merges, validate an argument first and then obtain the client
// through ToolTable::client_for. Records arrive by value and no mutable state is shared, so calls
// do not depend on one another.
constexpr std::string_view kBadDiffType = "diff_type must be `diff` or `patch`, got `{}`";
// Holds one placeholder, to match the single argument given where it is formatted. The text
// reaches fmt through fmt::runtime, so a mismatch would show up as an exception at run time and
// not as a build error.
constexpr std::string_view kBadMergeStyle = "unknown merge style `{}`";

// ---- reading ------------------------------------------------------------------------

ToolResult get_pull_request(const rivozud::Client& api, PullRequestParams p) {
  return answer(prs::get(api, p.owner, p.repo, p.index));
}

ToolResult get_pull_request_by_base_head(const rivozud::Client& api, PullRequestByBaseHeadParams p) {
  // Base goes before head, the same order as in the tool name; both are branch labels, so a swap
  // would ask for the opposite pull request.
  return answer(prs::get_by_base_head(api, p.owner, p.repo, p.base, p.head));
}

ToolResult list_pull_request_files(const rivozud::Client& api, PullRequestParams p) {
  return answer(prs::list_files(api, p.owner, p.repo, p.index));
}

ToolResult list_pull_request_commits(const rivozud::Client& api, PullRequestParams p) {
  return answer(prs::list_commits(api, p.owner, p.repo, p.index));
}

ToolResult list_pull_request_reviews(const rivozud::Client& api, PullRequestParams p) {
  return answer(prs::list_reviews(api, p.owner, p.repo, p.index));
}

ToolResult get_pull_request_review_comments(const rivozud::Client& api, PullRequestReviewCommentsParams p) {
  // A review is addressed by both numbers: index picks the pull request and review_id the review
  // within it.
  return answer(prs::get_review_comments(api, p.owner, p.repo, p.index, p.review_id));
}

// ---- comparison and diff ----------------------------------------------------------------

ToolResult compare_refs(const rivozud::Client& api, CompareRefsParams p) {
  // The range travels as one string, for example `main...feature`, and is not split or checked
  // here.
  return answer(prs::compare(api, p.owner, p.repo, p.basehead));
}

// The diff type is checked before any credential is read.
ToolResult get_pull_request_diff(const RivozudServer& s, PullRequestDiffParams p) {
  // Both branches convert to the wrapper that parse_diff_type returns, so `!type` means a failed
  // parse and never the enum value `diff`. An absent diff_type becomes DiffType::diff without
  // going through the parser.
  auto type = p.diff_type ? prs::parse_diff_type(*p.diff_type) : prs::DiffType::diff;
  // Reading *p.diff_type is valid here because the default branch cannot fail: reaching this line
  // means the caller supplied a value. With `html` rejected by the parser, the message ends in
  // "got `html`".
  if (!type) return std::unexpected(invalid_request(fmt::format(fmt::runtime(kBadDiffType), *p.diff_type)));
  // The server is passed along with the whole record because this tool is registered with
  // PathCheck::by_body and so fetches its client itself.
  auto api = ToolTable::client_for(s, p);
  if (!api) return std::unexpected(api.error());
  auto text = prs::download_diff_or_patch(*api, p.owner, p.repo, p.index, *type);
  if (!text) return std::unexpected(forge_error(text.error()));
  return std::move(*text);  // the raw text, not JSON
}

// ---- template -----------------------------------------------------------------------------

ToolResult get_pull_request_template(const rivozud::Client& api, RepoParams p) {
  auto file = prs::get_template_file(api, p.owner, p.repo);
  if (!file) return std::unexpected(forge_error(file.error()));
  // The result has two layers: the outer one tells whether the request failed, the inner one
  // whether a template exists. A repository without a template is therefore a successful JSON
  // null, not an error.
  if (!*file) return json(nlohmann::json(nullptr));
  // Template bytes come from a repository and may be in any encoding, while nlohmann::json throws
  // by default when it serializes a string that is not valid UTF-8. Checking first turns that case
  // into an ordinary internal error.
  if (auto bad = support::utf8::first_error((*file)->bytes)) return std::unexpected(internal(std::move(*bad)));
  // The bytes are moved out last, after the check above has read them; the file must not be used
  // after this line.
  return json(nlohmann::json{{"is_yaml", (*file)->is_yaml}, {"template", std::move((*file)->bytes)}});
}

// ---- commit statuses ------------------------------------------------------------------------

ToolResult get_pull_request_commit_statuses(const rivozud::Client& api, PullRequestStatusesParams p) {
  auto statuses = prs::get_commit_statuses(api, p.owner, p.repo, p.sha);
  if (!statuses) return std::unexpected(forge_error(statuses.error()));
  auto out = nlohmann::json::array();
  // Copies four chosen fields per status, so anything else the forge reports is left out. The four
  // keys are present in every entry whatever the fields hold, and a commit without statuses gives
  // an empty array.
  for (const auto& st : *statuses)
    out.push_back({{"context", rivozud::nullable(st.context)},
                   {"description", rivozud::nullable(st.description)},
                   {"status", rivozud::nullable(st.status)},
                   {"target_url", rivozud::nullable(st.target_url)}});
  return json(out);
}

// ---- creation and merging -------------------------------------------------------------------

ToolResult create_pull_request(const rivozud::Client& api, CreatePullRequestParams p) {
  // Label names are resolved before the pull request is created, so a lookup failure returns early
  // and leaves no pull request behind without its labels.
  auto labels = pallo_core::issues::maybe_label_names_to_ids(api, p.owner, p.repo, std::move(p.labels));
  if (!labels) return std::unexpected(forge_error(labels.error()));
  // Members are filled by position, so this list must follow the declaration order of
  // CreateOption; swapping two of the same type, such as two strings, would still compile.
  prs::CreateOption option{std::move(p.title),     std::move(p.head), std::move(p.base),  std::move(p.body),
                           std::move(p.assignees), p.milestone,       std::move(*labels)};
  return answer(prs::create(api, p.owner, p.repo, option));
}

// The style is checked before any credential is read.
ToolResult merge_pull_request(const RivozudServer& s, MergePullRequestParams p) {
  // An omitted style becomes `merge`, which then passes through the same lookup as a style given
  // by the caller.
  std::string style = p.style.value_or("merge");
  // The lookup is an exact, case-sensitive comparison, so `Squash` does not match an entry
  // `squash`. A miss is reported as an invalid request that quotes the style.
  if (std::ranges::find(prs::kMergeStyles, style) == std::end(prs::kMergeStyles))
    return std::unexpected(invalid_request(fmt::format(fmt::runtime(kBadMergeStyle), style)));
  auto api = ToolTable::client_for(s, p);
  if (!api) return std::unexpected(api.error());
  // The second argument is the body to report, for example {"index": 12, "merged": true}. It is
  // built whatever the merge returns, so it says nothing about success by itself; the first
  // argument carries that.
  return answer(prs::merge(*api, p.owner, p.repo, p.index, style, p.message),
                nlohmann::json{{"index", p.index}, {"merged", true}});
}

// ---- search by head branch ------------------------------------------------------------------

ToolResult find_pull_request_by_branch(const rivozud::Client& api, FindPullRequestParams p) {
  auto found = prs::find_pr_from_branch(api, p.owner, p.repo, p.head);
  if (!found) return std::unexpected(forge_error(found.error()));
  // No match is a successful answer holding the JSON text `null`, kept apart from the forge error
  // above.
  if (!*found) return std::string("null");
  // The first dereference opens the result and the second the optional inside it; both were tested
  // above.
  return json(**found);
}

}  // namespace

// The template argument must be the record type that the handler takes. Creating and merging are
// in Tier::edit and the other tools in Tier::read, so a new tool that changes the forge must not
// copy a read entry unaltered.
void register_pull_tools(ToolTable& table) {
  table.add<PullRequestParams>("get_pull_request", Tier::read,
                               "Fetch a pull request by its number within a repository.", &get_pull_request);
  table.add<PullRequestByBaseHeadParams>("get_pull_request_by_base_head", Tier::read,
                                         "Fetch a pull request by its base and head branch labels.",
                                         &get_pull_request_by_base_head);
  table.add<FindPullRequestParams>("find_pull_request_by_branch", Tier::read,
                                   "Find an open PR whose head is the given branch. Returns null if none.",
                                   &find_pull_request_by_branch);
  table.add<PullRequestParams>("list_pull_request_files", Tier::read,
                               "List every changed file in a pull request, following pagination.",
                               &list_pull_request_files);
  table.add<PullRequestParams>("list_pull_request_commits", Tier::read,
                               "List every commit in a pull request, following pagination.",
                               &list_pull_request_commits);
  table.add<CompareRefsParams>("compare_refs", Tier::read, "Compare two refs. `basehead` is the `base...head` form.",
                               &compare_refs);
  // PathCheck::by_body goes with a handler that calls ToolTable::client_for in its own body, after
  // its argument check. The merge tool below is registered in the same way.
  table.add<PullRequestDiffParams>("get_pull_request_diff", Tier::read,
                                   "Download a pull request's raw diff or patch text. `diff_type` is `diff` (default) "
                                   "or `patch`. Returns the raw text, not JSON.",
                                   &get_pull_request_diff, PathCheck::by_body);
  table.add<PullRequestParams>("list_pull_request_reviews", Tier::read,
                               "List the reviews on a pull request, following pagination.",
                               &list_pull_request_reviews);
  table.add<PullRequestReviewCommentsParams>("get_pull_request_review_comments", Tier::read,
                                             "Fetch the inline comments of a single pull-request review by review id.",
                                             &get_pull_request_review_comments);
  table.add<PullRequestStatusesParams>("get_pull_request_commit_statuses", Tier::read,
                                       "Fetch every commit status for a SHA via the combined-status endpoint.",
                                       &get_pull_request_commit_statuses);
  table.add<RepoParams>("get_pull_request_template", Tier::read,
                        "Fetch a repository's pull-request template. Returns the decoded text and `is_yaml` flag, or "
                        "null when none exists.",
                        &get_pull_request_template);
  table.add<CreatePullRequestParams>("create_pull_request", Tier::edit,
                                     "Create a pull request. EDIT tier. Label names are resolved to ids.",
                                     &create_pull_request);
  table.add<MergePullRequestParams>("merge_pull_request", Tier::edit,
                                    "Merge a pull request. EDIT tier. `style` is "
                                    "merge|rebase|rebase-merge|squash|fast-forward-only|manually-merged (default "
                                    "merge).",
                                    &merge_pull_request, PathCheck::by_body);
}

}  // namespace server
