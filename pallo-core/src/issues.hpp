// Forge operations on issues, their comments and their labels.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivozud-api/client.hpp"
#include "support/time.hpp"

namespace pallo_core::issues {

enum class State { open, closed, all };

// The query of GET /repos/{owner}/{repo}/issues as far as the tools fill it.
// Unset values are not sent; there is never a page or limit of its own.
struct ListQuery {
  State state = State::open;
  std::optional<std::string> labels;       // comma-separated, one value
  std::optional<std::string> milestones;   // comma-separated, one value
  std::optional<std::string> assigned_by;  // a login
};

// One request: the forge's first page (its default size).
rivozud::Result<rivozud::Json> list_page(const rivozud::Client& api, std::string_view owner,
                                         std::string_view repo, const ListQuery& query);
// Every page, following x-total-count; a missing total fails the whole listing.
rivozud::Result<rivozud::Json> list_all(const rivozud::Client& api, std::string_view owner,
                                        std::string_view repo, const ListQuery& query);
// GET /repos/{owner}/{repo}/issues/{index}: one `Issue`.
rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   std::int64_t index);

// ---- label names ------------------------------------------------------------------

// Label name (exact bytes) -> label id.
using LabelNameMap = std::map<std::string, std::int64_t, std::less<>>;

// Takes each name's entry out of the map, in the names' order, and gathers the ids of
// the names that had one. Unknown names, and names met again after their entry was
// taken, add nothing. Never fails.
std::vector<std::int64_t> take_label_ids(std::vector<std::string> names, LabelNameMap& map);

// Builds the name map from a JSON array of `Label` records: labels lacking a name or an
// id are skipped; of equal names the one listed last wins.
LabelNameMap label_name_map(const rivozud::Json& labels);

// Reads every page of the repository's labels (no organisation labels) and resolves
// the names with take_label_ids.
rivozud::Result<std::vector<std::int64_t>> label_names_to_ids(const rivozud::Client& api, std::string_view owner,
                                                              std::string_view repo,
                                                              std::vector<std::string> names);
// The same; absent names give an absent list and send nothing.
rivozud::Result<std::optional<std::vector<std::int64_t>>> maybe_label_names_to_ids(
    const rivozud::Client& api, std::string_view owner, std::string_view repo,
    std::optional<std::vector<std::string>> names);

// ---- creation and editing -----------------------------------------------------------

// The members of CreateIssueOption the tools set; the others go out as null.
struct CreateOption {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::int64_t> milestone;
  std::optional<std::vector<std::int64_t>> labels;  // label ids
};

// The members of EditIssueOption the tools set; unset ones leave the issue unchanged.
struct EditOption {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> state;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::int64_t> milestone;
};

// POST /repos/{owner}/{repo}/issues: the created `Issue`.
rivozud::Result<rivozud::Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                      const CreateOption& option);
// PATCH /repos/{owner}/{repo}/issues/{index}: the changed `Issue`.
rivozud::Result<rivozud::Json> edit(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::int64_t index, const EditOption& option);

// ---- labels of one issue --------------------------------------------------------------

inline constexpr std::string_view kLabelWithoutId = "label does not have id";

// Adds and removes labels by name. Every page of the repository's labels, then every
// page of the organisation `owner`'s labels (a failure there counts as none), form one
// list in which the first label of a name wins. The ids of `add` go out in one request
// (also when empty); each `rm` name that matches a label is removed by that label's id,
// one request each, after the addition; an `rm` name without a label sends nothing.
// Gives the `add` names without a label, in order, repeats included.
rivozud::Result<std::vector<std::string>> edit_labels(const rivozud::Client& api, std::string_view owner,
                                                      std::string_view repo, std::int64_t index,
                                                      std::vector<std::string> add, std::vector<std::string> rm);

// ---- comments -------------------------------------------------------------------------

// GET /repos/{owner}/{repo}/issues/{index}/comments, `since`/`before` only when given.
rivozud::Result<rivozud::Json> get_comments(const rivozud::Client& api, std::string_view owner,
                                            std::string_view repo, std::int64_t index,
                                            const std::optional<support::time::DateTime>& since,
                                            const std::optional<support::time::DateTime>& before);
// POST /repos/{owner}/{repo}/issues/{index}/comments: the created `Comment`.
rivozud::Result<rivozud::Json> create_comment(const rivozud::Client& api, std::string_view owner,
                                              std::string_view repo, std::int64_t index, std::string_view body);
// PATCH /repos/{owner}/{repo}/issues/comments/{id}: the updated `Comment`, or none
// when the forge answers 204 without a body.
rivozud::Result<std::optional<rivozud::Json>> edit_comment(const rivozud::Client& api, std::string_view owner,
                                                           std::string_view repo, std::int64_t id,
                                                           std::string_view body);

// ---- templates and configuration --------------------------------------------------------

// GET /repos/{owner}/{repo}/issue_templates: a list of `IssueTemplate`.
rivozud::Result<rivozud::Json> get_templates(const rivozud::Client& api, std::string_view owner,
                                             std::string_view repo);
// GET /repos/{owner}/{repo}/issue_config: one `IssueConfig`.
rivozud::Result<rivozud::Json> get_config(const rivozud::Client& api, std::string_view owner,
                                          std::string_view repo);

}  // namespace pallo_core::issues
