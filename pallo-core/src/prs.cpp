/*
 * Wraps the forge's pull request endpoints, each function building its requests on the caller's
 * client and giving the answer or the error back as a Result. Most are a single request whose
 * closing call (record, all, list, text, none) sets the shape expected of the answer. Three run
 * longer: the template search tries candidate paths in turn, the commit status listing loops over
 * pages, and the head branch search makes a lookup per branch while the branch listing is still
 * being read. Commit statuses are decoded here: the JSON reader gives a node tree, which
 * read_combined, read_statuses and read_status turn into typed values. Nothing is kept between
 * calls.
 */
#include "pallo-core/src/prs.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "pallo-client/src/json_reader.hpp"

namespace pallo_core::prs {
namespace {

using rivozud::Json;
using pallo_client::json_reader::Node;
using rivozud::nullable;

// Keeps the HTTP status of the answer whose body could not be read, so a 200 with a malformed body
// becomes BadStructure with status 200 and an empty message.
rivozud::Error bad_structure(int status) { return rivozud::Error{rivozud::ErrorKind::BadStructure, status, {}}; }

// ---- lenient status reading -------------------------------------------------------------

constexpr std::string_view kStates[] = {"pending", "success", "error", "failure", "warning"};

// The match is exact and case-sensitive: "success" passes, "Success" does not.
bool is_state(std::string_view s) { return std::ranges::find(kStates, s) != std::end(kStates); }

// A text field: null is none, a string its text, anything else unreadable.
bool read_text(const Node& n, std::optional<std::string>& out) {
  // On null `out` is left untouched. That reads as none because read_status starts from a
  // default-constructed record and fills each field at most once.
  if (n.kind == Node::Kind::string) out = n.text;
  return n.kind == Node::Kind::string || n.kind == Node::Kind::null;
}

// The state: null is none; a state name, or an object holding only that name with null.
bool read_state(const Node& n, std::optional<std::string>& out) {
  if (n.kind == Node::Kind::null) return true;
  // Stays null when the node has neither accepted form, so one test below refuses both a wrong
  // shape and an unknown state.
  const std::string* name = nullptr;
  if (n.kind == Node::Kind::string) name = &n.text;
  // {"success": null} is read as "success", while {"success": 1} or an object with two members
  // leaves `name` null and is refused.
  if (n.kind == Node::Kind::object && n.members.size() == 1 && n.members[0].second.kind == Node::Kind::null)
    name = &n.members[0].first;
  if (!name || !is_state(*name)) return false;
  out = *name;
  return true;
}

// `field` is an index into kStatusFields, so the case numbers and that array must keep the same
// order. The default stands for index 3, the last one callers can pass.
bool read_status_field(std::size_t field, const Node& n, CommitStatusLenient& s) {
  switch (field) {
    case 0: return read_text(n, s.context);
    case 1: return read_text(n, s.description);
    case 2: return read_state(n, s.status);
    default: return read_text(n, s.target_url);
  }
}

// The order carries meaning twice: it gives the positions of the array form and the case numbers
// of read_status_field.
constexpr std::string_view kStatusFields[] = {"context", "description", "status", "target_url"};

// None means unreadable, not empty: {} is a valid status with all four fields none. In array form
// a short list is accepted too, so ["ci", null, "success"] gives context "ci", no description,
// status "success" and no target_url.
std::optional<CommitStatusLenient> read_status(const Node& n) {
  CommitStatusLenient s;
  if (n.kind == Node::Kind::array) {
    // Read by position, in field order.
    if (n.items.size() > std::size(kStatusFields)) return std::nullopt;
    for (std::size_t i = 0; i < n.items.size(); ++i)
      if (!read_status_field(i, n.items[i], s)) return std::nullopt;
    return s;
  }
  if (n.kind != Node::Kind::object) return std::nullopt;
  // One flag per known field. The values themselves could not reveal a repeat, since a field given
  // as null still reads as none.
  bool seen[std::size(kStatusFields)] = {};
  for (const auto& [key, value] : n.members) {
    auto it = std::ranges::find(kStatusFields, key);
    // Unknown members are dropped before their value is looked at, so they may hold any kind of
    // node and may even repeat.
    if (it == std::end(kStatusFields)) continue;
    auto field = static_cast<std::size_t>(it - std::begin(kStatusFields));
    // exchange returns the old flag while setting it: false at the first sighting, true at the
    // second, which refuses the status.
    if (std::exchange(seen[field], true)) return std::nullopt;  // a repeated key
    if (!read_status_field(field, value, s)) return std::nullopt;
  }
  return s;
}

// Null leaves `out` none, while [] gives a list that is present but empty. A single unreadable
// item refuses the whole list, and since items gather in a local vector, `out` is not half filled
// in that case.
bool read_statuses(const Node& n, std::optional<std::vector<CommitStatusLenient>>& out) {
  if (n.kind == Node::Kind::null) return true;
  if (n.kind != Node::Kind::array) return false;
  std::vector<CommitStatusLenient> list;
  for (const auto& item : n.items) {
    auto s = read_status(item);
    if (!s) return false;
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return true;
}

// Accepts an object or its positional form: [] has no statuses, [[...]] takes the inner list, and
// two or more items are refused. An object without "statuses" is not an error; its list is simply
// none.
std::optional<CombinedStatusLenient> read_combined(const Node& n) {
  CombinedStatusLenient c;
  if (n.kind == Node::Kind::array) {
    if (n.items.size() > 1) return std::nullopt;
    if (!n.items.empty() && !read_statuses(n.items[0], c.statuses)) return std::nullopt;
    return c;
  }
  if (n.kind != Node::Kind::object) return std::nullopt;
  // A separate flag is needed because c.statuses is still none after "statuses": null and so
  // cannot show that the key was already met.
  bool seen = false;
  for (const auto& [key, value] : n.members) {
    if (key != "statuses") continue;
    if (seen) return std::nullopt;  // a repeated key
    seen = true;
    if (!read_statuses(value, c.statuses)) return std::nullopt;
  }
  return c;
}

// The announced total; the client has already refused one that is not a number.
std::optional<std::int64_t> total_count(const rivozud::Response& r) {
  auto header = r.header("x-total-count");
  if (!header) return std::nullopt;
  auto text = *header;
  // from_chars does not accept a leading plus, so "+42" must lose it to be read as 42. A lone "+"
  // becomes empty text, which from_chars then refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t total = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
  // The whole text must be used up: "42x" parses 42 but stops before the end, and a number beyond
  // 64 bits sets ec. Both count as no total, which makes get_commit_statuses stop after the
  // current page.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return total;
}

// ---- template candidates ------------------------------------------------------------------

constexpr std::string_view kTemplateBases[] = {
    ".rivozud/pull_request_template", ".rivozud/PULL_REQUEST_TEMPLATE", ".gitea/pull_request_template",
    ".gitea/PULL_REQUEST_TEMPLATE",   ".github/pull_request_template",  ".github/PULL_REQUEST_TEMPLATE",
    "docs/pull_request_template",     "docs/PULL_REQUEST_TEMPLATE",
};
// Tried in this order for each base path, so eight bases and three extensions make at most 24
// requests.
constexpr std::string_view kTemplateExtensions[] = {"md", "yml", "yaml"};

}  // namespace

// ---- reading -----------------------------------------------------------------------

rivozud::Result<Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                          std::int64_t index) {
  return api.get("/repos/{owner}/{repo}/pulls/{index}", {owner, repo, index}).record("PullRequest");
}

// find_pr_from_branch calls this once per branch and tells a missing pair from a real failure by
// the status of the error, so that status must be passed on unchanged.
rivozud::Result<Json> get_by_base_head(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                       std::string_view base, std::string_view head) {
  return api.get("/repos/{owner}/{repo}/pulls/{base}/{head}", {owner, repo, base, head}).record("PullRequest");
}

rivozud::Result<Json> list_files(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                 std::int64_t index) {
  return api.get("/repos/{owner}/{repo}/pulls/{index}/files", {owner, repo, index}).all("ChangedFile");
}

rivozud::Result<Json> list_commits(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   std::int64_t index) {
  return api.get("/repos/{owner}/{repo}/pulls/{index}/commits", {owner, repo, index}).all("Commit");
}

rivozud::Result<Json> list_reviews(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                   std::int64_t index) {
  return api.get("/repos/{owner}/{repo}/pulls/{index}/reviews", {owner, repo, index}).all("PullReview");
}

rivozud::Result<Json> get_review_comments(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                          std::int64_t index, std::int64_t review_id) {
  // Values fill the placeholders by position, not by name: review_id is fourth and so lands in
  // {id}.
  return api.get("/repos/{owner}/{repo}/pulls/{index}/reviews/{id}/comments", {owner, repo, index, review_id})
      .list("PullReviewComment");
}

// ---- comparison and diff ----------------------------------------------------------------

rivozud::Result<Json> compare(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                              std::string_view basehead) {
  return api.get("/repos/{owner}/{repo}/compare/{basehead}", {owner, repo, basehead}).record("Compare");
}

std::optional<DiffType> parse_diff_type(std::string_view text) {
  if (text == "diff") return DiffType::diff;
  if (text == "patch") return DiffType::patch;
  return std::nullopt;
}

rivozud::Result<std::string> download_diff_or_patch(const rivozud::Client& api, std::string_view owner,
                                                    std::string_view repo, std::int64_t index, DiffType type) {
  // The suffix fills the placeholder after the dot, so index 7 with DiffType::patch asks for
  // /pulls/7.patch.
  std::string_view suffix = type == DiffType::patch ? "patch" : "diff";
  return api.get("/repos/{owner}/{repo}/pulls/{index}.{diffType}", {owner, repo, index, suffix}).text();
}

// ---- template -----------------------------------------------------------------------------

rivozud::Result<std::optional<TemplateFile>> get_template_file(const rivozud::Client& api, std::string_view owner,
                                                               std::string_view repo) {
  // The base is the outer loop, so all extensions of one base come before the next base:
  // .rivozud/pull_request_template.yaml wins over .gitea/pull_request_template.md.
  for (auto base : kTemplateBases) {
    for (auto ext : kTemplateExtensions) {
      std::string path = std::string(base) + "." + std::string(ext);
      auto bytes = api.get("/repos/{owner}/{repo}/raw/{filepath}", {owner, repo, path}).bytes();
      // The test is on the result, not on the content, so an empty file counts as found. Any
      // extension but "md" is flagged as YAML, which an extension added to the list would inherit.
      if (bytes) return std::optional<TemplateFile>(TemplateFile{std::move(*bytes), ext != "md"});
      // Only the forge's own not-found record says the file is missing; a bare 404 may
      // come from anything in front of the forge, and ends the search.
      const auto& e = bytes.error();
      if (e.kind != rivozud::ErrorKind::NotFound || !e.error_record) return std::unexpected(e);
    }
  }
  // A success holding none, so callers can tell a repository without a template from a failed
  // search.
  return std::optional<TemplateFile>{};
}

// ---- commit statuses ------------------------------------------------------------------------

rivozud::Result<CombinedStatusLenient> CombinedStatusLenient::from_response(const rivozud::Response& response) {
  pallo_client::json_reader::Reader reader(response.body);
  auto node = reader.value();
  // One value must parse and the input must then be at its end, so text after a complete JSON
  // value makes the body unreadable.
  if (!node || !reader.end()) return std::unexpected(bad_structure(response.status));
  auto combined = read_combined(*node);
  if (!combined) return std::unexpected(bad_structure(response.status));
  return std::move(*combined);
}

// One failed or unreadable page fails the whole call, and the statuses gathered from earlier pages
// are dropped.
rivozud::Result<std::vector<CommitStatusLenient>> get_commit_statuses(const rivozud::Client& api,
                                                                      std::string_view owner, std::string_view repo,
                                                                      std::string_view sha) {
  std::vector<CommitStatusLenient> all;
  for (std::uint32_t page = 1;; ++page) {
    auto r = api.get("/repos/{owner}/{repo}/commits/{ref}/status", {owner, repo, sha}).page(page).response();
    if (!r) return std::unexpected(r.error());
    auto combined = CombinedStatusLenient::from_response(*r);
    if (!combined) return std::unexpected(combined.error());
    auto& statuses = combined->statuses;
    // Ends the loop even when the announced total is higher. Without it, a total larger than what
    // the pages deliver would keep requests going on empty pages.
    if (!statuses || statuses->empty()) break;
    for (auto& s : *statuses) all.push_back(std::move(s));
    // Without a total there is no telling how many pages follow: stop here.
    auto total = total_count(*r);
    // With a total of 70 and pages of 30, the count goes 30, 60, 70 and the loop ends after page 3
    // without asking for an empty fourth.
    if (!total || *total <= static_cast<std::int64_t>(all.size())) break;
  }
  // Sorted once after the last page, so order holds across pages. Statuses sharing a context keep
  // the order in which the forge sent them.
  std::ranges::stable_sort(all, [](const auto& a, const auto& b) { return a.context < b.context; });
  return all;
}

// ---- creation and merging -------------------------------------------------------------------

rivozud::Result<Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                             const CreateOption& o) {
  // Title, head and base go in as plain strings, so an empty one is sent as "" and not as null.
  return api.post("/repos/{owner}/{repo}/pulls", {owner, repo})
      .body(rivozud::option("CreatePullRequestOption", {{"title", o.title},
                                                        {"head", o.head},
                                                        {"base", o.base},
                                                        {"body", nullable(o.body)},
                                                        {"assignees", nullable(o.assignees)},
                                                        {"milestone", nullable(o.milestone)},
                                                        {"labels", nullable(o.labels)}}))
      .record("PullRequest");
}

rivozud::Result<void> merge(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                            std::int64_t index, std::string_view style, const std::optional<std::string>& message) {
  // The style goes out as given; this function does not compare it with kMergeStyles.
  return api.post("/repos/{owner}/{repo}/pulls/{index}/merge", {owner, repo, index})
      .body(rivozud::option("MergePullRequestOption",
                            {{"Do", std::string(style)}, {"MergeMessageField", nullable(message)}}))
      .none();
}

// ---- search by head branch ------------------------------------------------------------------

rivozud::Result<std::optional<Json>> find_pr_from_branch(const rivozud::Client& api, std::string_view owner,
                                                         std::string_view repo, std::string_view head) {
  // The page callback can say only whether to go on, so it leaves its outcome in these three
  // variables, which are weighed after the listing ends.
  std::optional<Json> found;
  std::optional<rivozud::Error> stop;            // ends the search at once
  std::optional<rivozud::Error> lookup_failure;  // the first lookup failing other than 404
  auto listed = api.get("/repos/{owner}/{repo}/branches", {owner, repo}).pages("Branch", [&](Json& branches) {
    for (const auto& branch : branches) {
      auto name = branch.find("name");
      // get_ref below throws on a value that is not a string, so the type is checked first.
      if (name == branch.end() || !name->is_string()) {
        stop = rivozud::Error{rivozud::ErrorKind::Usage, 0, std::string(kBranchWithoutName)};
        return false;
      }
      auto pr = get_by_base_head(api, owner, repo, name->get_ref<const std::string&>(), head);
      if (pr) {
        // Returning false ends the listing, so neither further branches nor further pages are
        // requested.
        found = std::move(*pr);
        return false;
      }
      // 404: this pair has no pull request.
      if (pr.error().status != 404 && !lookup_failure) lookup_failure = pr.error();
    }
    return true;
  });
  // The order of these checks decides the outcome. A match wins over earlier lookup failures: if
  // branch a answers 500 and branch b has a pull request, b's is returned. A listing error comes
  // before a lookup failure because it means some branches were not tried.
  if (found) return found;
  if (stop) return std::unexpected(*stop);
  if (!listed) return std::unexpected(listed.error());
  if (lookup_failure) return std::unexpected(*lookup_failure);
  // Reached when the listing was complete and each lookup answered 404, or when there were no
  // branches.
  return std::optional<Json>{};
}

}  // namespace pallo_core::prs
