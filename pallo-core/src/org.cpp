/*
 * Turns organisation operations into requests on the forge client: a path template with its
 * values, then a body or page where needed, then a closing call that names the record expected
 * back. Creation and editing draw their bodies from shared builders, so both send the same members
 * under different definition names. The membership tests leave that route, because they judge bare
 * status codes and may have to follow a redirect. Nothing is kept between calls, and failures go
 * back to the caller inside the `Result`.
 */
#include "pallo-core/src/org.hpp"

namespace pallo_core::org {
namespace {

using rivozud::Error;
using rivozud::ErrorKind;
using rivozud::Json;

using rivozud::nullable;

// The members both organisation option records share, by name.
std::vector<std::pair<std::string, Json>> option_members(const Option& o) {
  // Only members known to both definitions belong here, since `edit` sends this list as it stands.
  // A member of one record alone is added by its caller, as `create` does with the handle.
  return {{"description", nullable(o.description)},
          {"email", nullable(o.email)},
          {"full_name", nullable(o.full_name)},
          {"location", nullable(o.location)},
          {"repo_admin_change_team_access", nullable(o.repo_admin_change_team_access)},
          {"visibility", nullable(o.visibility)},
          {"website", nullable(o.website)}};
}

// The definition name is all that differs between the two callers, so a member added here reaches
// label creation and label editing alike.
rivozud::Result<Json> label_option(std::string_view definition, const LabelOption& o) {
  return rivozud::option(definition, {{"color", nullable(o.color)},
                                      {"description", nullable(o.description)},
                                      {"exclusive", nullable(o.exclusive)},
                                      {"name", nullable(o.name)}});
}

// ---- membership tests -------------------------------------------------------------------

Error redirect_error(std::string why) { return Error{ErrorKind::Status, 303, std::move(why)}; }

// 204 is a member, 404 is not; any other status is one the test does not document
// for a final answer, reported as the forge client reports such a status.
rivozud::Result<bool> membership_answer(const rivozud::Response& r) {
  if (r.status == 204) return true;
  if (r.status == 404) return false;
  // A 303 ends here too when it was not to be followed, and the error then carries 303 as its
  // status.
  return std::unexpected(Error{ErrorKind::UnexpectedStatus, r.status, std::nullopt});
}

// The forge client follows no redirect, and its status check would turn the member
// test's documented 303 into an error without its Location, so the test is sent raw.
rivozud::Result<bool> membership(const rivozud::Client& api, const rivozud::Request& request,
                                 bool follow_redirect) {
  // The path is built and checked before anything is sent, so a target that cannot be formed
  // returns its error without a request.
  auto target = request.target();
  if (!target) return std::unexpected(target.error());
  auto url = api.base().join(*target);
  // Status 0 marks a failure that came before any answer from the forge, the same meaning
  // `member_count` relies on.
  if (!url) return std::unexpected(Error{ErrorKind::Usage, 0, url.error()});
  auto r = api.send_raw("GET", *url);
  if (!r) return std::unexpected(r.error());
  // Only a 303 with `follow_redirect` set goes further. A 204 or 404 is settled here after one
  // request.
  if (r->status != 303 || !follow_redirect) return membership_answer(*r);

  auto location = r->header("location");
  if (!location || location->empty()) return std::unexpected(redirect_error("redirect without a location"));
  // Joined to the URL just requested, not to the base, so a relative Location resolves against the
  // address that sent it. The origin is compared after the join, when the host is known for
  // relative and absolute forms alike.
  auto next = url->join(*location);
  // The redirected request carries the token: only to the forge itself.
  if (!next || next->origin() != api.base().origin())
    return std::unexpected(redirect_error("redirect away from the forge not followed"));
  // One hop at most: the second answer is judged directly. A 303 followed by 204 gives true, while
  // a 303 followed by another 303 gives an unexpected-status error.
  auto followed = api.send_raw("GET", *next);
  if (!followed) return std::unexpected(followed.error());
  return membership_answer(*followed);
}

}  // namespace

rivozud::Result<Json> get(const rivozud::Client& api, std::string_view org) {
  return api.get("/orgs/{org}", {org}).record("Organization");
}

rivozud::Result<Json> create(const rivozud::Client& api, std::string_view username, const Option& option) {
  auto members = option_members(option);
  // The handle is a member of the creation body only; `edit` names the organisation in its path
  // instead.
  members.emplace_back("username", std::string(username));
  return api.post("/orgs").body(rivozud::option("CreateOrgOption", members)).record("Organization");
}

rivozud::Result<Json> edit(const rivozud::Client& api, std::string_view org, const Option& option) {
  return api.patch("/orgs/{org}", {org})
      .body(rivozud::option("EditOrgOption", option_members(option)))
      .record("Organization");
}

rivozud::Result<Json> list_all(const rivozud::Client& api, std::int64_t page) {
  return api.get("/orgs").page(page).list("Organization");
}

rivozud::Result<Json> list_mine(const rivozud::Client& api) { return api.get("/user/orgs").list("Organization"); }

rivozud::Result<Json> list_repos(const rivozud::Client& api, std::string_view org, std::int64_t page) {
  return api.get("/orgs/{org}/repos", {org}).page(page).list("Repository");
}

// ---- members and counts ---------------------------------------------------------------

rivozud::Result<Json> list_members(const rivozud::Client& api, std::string_view org, std::int64_t page) {
  return api.get("/orgs/{org}/members", {org}).page(page).list("User");
}

rivozud::Result<Json> list_public_members(const rivozud::Client& api, std::string_view org, std::int64_t page) {
  return api.get("/orgs/{org}/public_members", {org}).page(page).list("User");
}

rivozud::Result<std::int64_t> member_count(const rivozud::Client& api, std::string_view org) {
  auto n = api.get("/orgs/{org}/members", {org}).count("User");
  // Without a status the forge never answered (or the request was refused before
  // sending): the public count would not be a stand-in, only a second failure.
  if (n || n.error().status == 0) return n;
  // A 403 on the member listing, for example, carries a status, so this second request runs and
  // its outcome replaces the first, error included. The caller cannot tell from the number which
  // of the two listings was counted.
  return api.get("/orgs/{org}/public_members", {org}).count("User");
}

rivozud::Result<std::int64_t> team_count(const rivozud::Client& api, std::string_view org) {
  return api.get("/orgs/{org}/teams", {org}).count("Team");
}

rivozud::Result<bool> is_member(const rivozud::Client& api, std::string_view org, std::string_view username) {
  // Passing true allows the single redirect, so the answer may come from the address the forge
  // points to.
  return membership(api, api.get("/orgs/{org}/members/{username}", {org, username}), true);
}

rivozud::Result<bool> is_public_member(const rivozud::Client& api, std::string_view org,
                                       std::string_view username) {
  // Passing false makes a 303 an error here, so this test sends one request at most.
  return membership(api, api.get("/orgs/{org}/public_members/{username}", {org, username}), false);
}

// Deletes the entry in the public listing, not the membership: the user stays in the organisation.
rivozud::Result<void> conceal_member(const rivozud::Client& api, std::string_view org, std::string_view username) {
  return api.del("/orgs/{org}/public_members/{username}", {org, username}).none();
}

// ---- labels ---------------------------------------------------------------------------

rivozud::Result<Json> list_labels(const rivozud::Client& api, std::string_view org) {
  // `all` gathers every page, unlike the listings above, which end in `list` and give one page.
  return api.get("/orgs/{org}/labels", {org}).all("Label");
}

rivozud::Result<Json> create_label(const rivozud::Client& api, std::string_view org, const LabelOption& option) {
  return api.post("/orgs/{org}/labels", {org}).body(label_option("CreateLabelOption", option)).record("Label");
}

rivozud::Result<Json> edit_label(const rivozud::Client& api, std::string_view org, std::int64_t id,
                                 const LabelOption& option) {
  // The label is addressed by its id, so a new name in the option renames it without affecting the
  // path.
  return api.patch("/orgs/{org}/labels/{id}", {org, id})
      .body(label_option("EditLabelOption", option))
      .record("Label");
}

rivozud::Result<void> delete_label(const rivozud::Client& api, std::string_view org, std::int64_t id) {
  return api.del("/orgs/{org}/labels/{id}", {org, id}).none();
}

}  // namespace pallo_core::org
