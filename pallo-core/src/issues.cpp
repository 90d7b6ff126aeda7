/*
 * Covers the issue calls of the forge: listing, reading, creating and editing issues, their labels
 * and comments, and the repository's templates and configuration. Most functions are a single
 * request whose last call picks the shape of the answer. Labels need more work, because callers
 * give names and the forge wants ids. label_names_to_ids looks names up in a map of the
 * repository's labels, where the last label of a name wins; edit_labels searches repository and
 * organisation labels together, where the first one wins, and then sends its changes one after
 * another.
 */
#include "pallo-core/src/issues.hpp"

#include <utility>

namespace pallo_core::issues {
namespace {

using rivozud::Json;

// There is no default case, so a compiler that checks switches can point out a State added later;
// until it gets a case, such a value is sent as "open".
std::string_view state_name(State s) {
  switch (s) {
    case State::closed: return "closed";
    case State::all: return "all";
    case State::open: break;
  }
  return "open";
}

// Shared by list_page and list_all, so both send the same filters and differ only in whether they
// read one page or all of them.
rivozud::Request list_request(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                              const ListQuery& q) {
  // The forge's own parameter order: state, labels, ..., milestones, ..., assigned_by.
  auto req = api.get("/repos/{owner}/{repo}/issues", {owner, repo});
  req.query("state", state_name(q.state));
  req.query("labels", q.labels);
  req.query("milestones", q.milestones);
  req.query("assigned_by", q.assigned_by);
  return req;
}

// The name and id of a decoded `Label` record, each absent when null.
std::optional<std::string> label_name(const Json& label) {
  // A missing member, a null and a value of another type all count as absent, so callers have one
  // case to handle.
  auto it = label.find("name");
  if (it == label.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::int64_t> label_id(const Json& label) {
  auto it = label.find("id");
  if (it == label.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The first label of that exact name in the list, if any.
const Json* first_label_named(const Json& labels, std::string_view name) {
  // A linear search that compares case and all. The pointer it returns points into the given
  // array, so that array must not grow or change while the pointer is in use.
  for (const auto& label : labels) {
    auto n = label_name(label);
    if (n && *n == name) return &label;
  }
  return nullptr;
}

// One place for this error, so adding and removing report a label without an id in the same words.
rivozud::Error label_without_id() {
  return rivozud::Error{rivozud::ErrorKind::Usage, 0, std::string(kLabelWithoutId)};
}

}  // namespace

rivozud::Result<Json> list_page(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                const ListQuery& query) {
  return list_request(api, owner, repo, query).list("Issue");
}

rivozud::Result<Json> list_all(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                               const ListQuery& query) {
  return list_request(api, owner, repo, query).all("Issue");
}

rivozud::Result<Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                          std::int64_t index) {
  return api.get("/repos/{owner}/{repo}/issues/{index}", {owner, repo, index}).record("Issue");
}

// ---- label names ------------------------------------------------------------------

std::vector<std::int64_t> take_label_ids(std::vector<std::string> names, LabelNameMap& map) {
  std::vector<std::int64_t> ids;
  // The ids follow the order of the names. With bug=3 and ui=7 in the map, the names ui, bug, ui
  // give 7, 3. A name that is not in the map is dropped without notice.
  for (auto& name : names) {
    auto it = map.find(name);
    if (it == map.end()) continue;
    ids.push_back(it->second);
    // Erasing the entry is what keeps a repeated name from giving its id twice; it also means the
    // caller's map is used up by the call.
    map.erase(it);
  }
  return ids;
}

LabelNameMap label_name_map(const Json& labels) {
  LabelNameMap map;
  // Anything but an array gives an empty map, so every name then counts as unknown.
  if (!labels.is_array()) return map;
  for (const auto& label : labels) {
    auto name = label_name(label);
    auto id = label_id(label);
    // A label lacking either its name or its id cannot be used for the lookup and is skipped,
    // unlike in edit_labels, where a missing id is an error.
    if (!name || !id) continue;
    map.insert_or_assign(std::move(*name), *id);  // a later label of the same name wins
  }
  return map;
}

rivozud::Result<std::vector<std::int64_t>> label_names_to_ids(const rivozud::Client& api, std::string_view owner,
                                                              std::string_view repo,
                                                              std::vector<std::string> names) {
  // Every page, so a name whose label sits on a later page still resolves; an answer
  // without a total is the whole list (only a malformed total fails).
  auto labels = api.get("/repos/{owner}/{repo}/labels", {owner, repo})
                    .all("Label", rivozud::Request::Untotalled::complete);
  if (!labels) return std::unexpected(labels.error());
  // Needs a name of its own, since take_label_ids removes entries from the map it is given.
  auto map = label_name_map(*labels);
  return take_label_ids(std::move(names), map);
}

rivozud::Result<std::optional<std::vector<std::int64_t>>> maybe_label_names_to_ids(
    const rivozud::Client& api, std::string_view owner, std::string_view repo,
    std::optional<std::vector<std::string>> names) {
  // No names means no request and no ids. An empty list is a different case: it does fetch the
  // labels and gives back an empty list, so the caller can still tell "not given" from "given as
  // empty".
  if (!names) return std::optional<std::vector<std::int64_t>>{};
  auto ids = label_names_to_ids(api, owner, repo, std::move(*names));
  if (!ids) return std::unexpected(ids.error());
  return std::optional<std::vector<std::int64_t>>(std::move(*ids));
}

// ---- creation and editing -----------------------------------------------------------

rivozud::Result<Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                             const CreateOption& o) {
  // The title is always sent; the other members go out as null when they are not set.
  return api.post("/repos/{owner}/{repo}/issues", {owner, repo})
      .body(rivozud::option("CreateIssueOption", {{"title", o.title},
                                                  {"body", rivozud::nullable(o.body)},
                                                  {"assignees", rivozud::nullable(o.assignees)},
                                                  {"milestone", rivozud::nullable(o.milestone)},
                                                  {"labels", rivozud::nullable(o.labels)}}))
      .record("Issue");
}

rivozud::Result<Json> edit(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                           std::int64_t index, const EditOption& o) {
  // Every member is optional and goes out as null when not set. Labels are not among them: they
  // are changed through edit_labels.
  return api.patch("/repos/{owner}/{repo}/issues/{index}", {owner, repo, index})
      .body(rivozud::option("EditIssueOption", {{"title", rivozud::nullable(o.title)},
                                                {"body", rivozud::nullable(o.body)},
                                                {"state", rivozud::nullable(o.state)},
                                                {"assignees", rivozud::nullable(o.assignees)},
                                                {"milestone", rivozud::nullable(o.milestone)}}))
      .record("Issue");
}

// ---- labels of one issue --------------------------------------------------------------

rivozud::Result<std::vector<std::string>> edit_labels(const rivozud::Client& api, std::string_view owner,
                                                      std::string_view repo, std::int64_t index,
                                                      std::vector<std::string> add, std::vector<std::string> rm) {
  // Repository labels come first in the joined list, so where an organisation label has the same
  // name, the repository's one is used. The list must be complete before the searches below, which
  // take pointers into it.
  auto labels = api.get("/repos/{owner}/{repo}/labels", {owner, repo}).all("Label");
  if (!labels) return std::unexpected(labels.error());
  // An owner that is a user has no organisation labels: any failure here means none.
  if (auto org = api.get("/orgs/{org}/labels", {owner}).all("Label"))
    for (auto& label : *org) labels->push_back(std::move(label));

  std::vector<std::int64_t> add_ids;
  std::vector<std::string> unknown;
  for (auto& name : add) {
    const Json* label = first_label_named(*labels, name);
    if (!label) {
      // An unknown name does not stop the edit: it is collected and handed back at the end, while
      // the names that were found are still added.
      unknown.push_back(std::move(name));
      continue;
    }
    auto id = label_id(*label);
    // Returning here is harmless to the issue, as only reads have been sent so far.
    if (!id) return std::unexpected(label_without_id());
    add_ids.push_back(*id);
  }
  // The removal endpoint takes the label's id, not its name: resolve through the same
  // list. A name without a label cannot be on the issue, so nothing is sent for it.
  // Resolved before any change, so a label without an id leaves the issue untouched.
  std::vector<std::int64_t> rm_ids;
  for (const auto& name : rm) {
    const Json* label = first_label_named(*labels, name);
    if (!label) continue;
    auto id = label_id(*label);
    if (!id) return std::unexpected(label_without_id());
    rm_ids.push_back(*id);
  }

  // Additions go out in one request and before the removals, so a label named in both lists ends
  // up off the issue. If this request fails, no removal is sent.
  auto added = api.post("/repos/{owner}/{repo}/issues/{index}/labels", {owner, repo, index})
                   .body(rivozud::option("IssueLabelsOption", {{"labels", Json(add_ids)}}))
                   .list("Label");
  if (!added) return std::unexpected(added.error());

  // One request per label, stopping at the first failure. The additions and the removals made
  // before it stay in place, and the error is returned instead of the unknown names.
  for (auto id : rm_ids) {
    auto removed = api.del("/repos/{owner}/{repo}/issues/{index}/labels/{id}", {owner, repo, index, id})
                       .body(rivozud::option("DeleteLabelsOption", std::vector<std::pair<std::string, Json>>{}))
                       .none();
    if (!removed) return std::unexpected(removed.error());
  }
  return unknown;
}

// ---- comments -------------------------------------------------------------------------

rivozud::Result<Json> get_comments(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   std::int64_t index, const std::optional<support::time::DateTime>& since,
                                   const std::optional<support::time::DateTime>& before) {
  // Each time bound is sent only when given, in RFC 3339 form, and the comments come from a single
  // request.
  auto req = api.get("/repos/{owner}/{repo}/issues/{index}/comments", {owner, repo, index});
  if (since) req.query("since", support::time::format_rfc3339(*since));
  if (before) req.query("before", support::time::format_rfc3339(*before));
  return req.list("Comment");
}

rivozud::Result<Json> create_comment(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                     std::int64_t index, std::string_view body) {
  return api.post("/repos/{owner}/{repo}/issues/{index}/comments", {owner, repo, index})
      .body(rivozud::option("CreateIssueCommentOption", {{"body", std::string(body)}}))
      .record("Comment");
}

rivozud::Result<std::optional<Json>> edit_comment(const rivozud::Client& api, std::string_view owner,
                                                  std::string_view repo, std::int64_t id, std::string_view body) {
  // The path holds the comment's own id and no issue index. The answer may come without a record,
  // which gives none and is not an error.
  return api.patch("/repos/{owner}/{repo}/issues/comments/{id}", {owner, repo, id})
      .body(rivozud::option("EditIssueCommentOption", {{"body", std::string(body)}}))
      .record_or_none("Comment");
}

// ---- templates and configuration --------------------------------------------------------

rivozud::Result<Json> get_templates(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  // The templates come as a list from one request, whereas the configuration below is a single
  // record.
  return api.get("/repos/{owner}/{repo}/issue_templates", {owner, repo}).list("IssueTemplate");
}

rivozud::Result<Json> get_config(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.get("/repos/{owner}/{repo}/issue_config", {owner, repo}).record("IssueConfig");
}

}  // namespace pallo_core::issues
