/*
 * Sends the forge requests that concern user accounts: lookup, repositories, stars, follows,
 * blocks, keys, e-mail addresses and settings. Functions for the signed-in user address paths
 * under /user and take no username, while those for a named user go under /users/{username}. Most
 * build a request and let the client decode the answer in the finishing call. The search is the
 * exception: it takes the raw response and checks its structure here, using bad_structure for its
 * own errors.
 */
#include "pallo-core/src/user.hpp"

#include <utility>

namespace pallo_core::user {
namespace {

using rivozud::Json;

using rivozud::nullable;

// Reports an answer that arrived but does not have the expected shape. The HTTP status is kept, so
// the error can carry 200 when the request succeeded and its content did not fit.
rivozud::Error bad_structure(int status) {
  return rivozud::Error{rivozud::ErrorKind::BadStructure, status, std::nullopt};
}

}  // namespace

// ---- lookup and search --------------------------------------------------------------

rivozud::Result<Json> get_current(const rivozud::Client& api) { return api.get("/user").record("User"); }

rivozud::Result<Json> get(const rivozud::Client& api, std::string_view username) {
  return api.get("/users/{username}", {username}).record("User");
}

// Uses response instead of record, so parsing and checking happen below. The result is an object
// with two members, data and ok, both always present.
rivozud::Result<Json> search(const rivozud::Client& api, const SearchQuery& query) {
  auto r = api.get("/users/search").query("q", query.q).query("uid", query.uid).query("sort", query.sort).response();
  // Errors from the request itself pass through unchanged, and r must not be dereferenced before
  // this test.
  if (!r) return std::unexpected(r.error());
  // The forge describes this answer inline rather than as a named record, so it is
  // read here by the same rules: known members in order, absent ones null.
  auto body = nlohmann::json::parse(r->body, nullptr, false);
  // The parse runs with exceptions turned off, so malformed text comes back as a discarded value
  // and has to be tested for. Valid JSON of another kind, such as [] or null, is rejected too,
  // since the lookups below need an object.
  if (body.is_discarded() || !body.is_object()) return std::unexpected(bad_structure(r->status));
  Json out = Json::object();
  // Null is set first and replaced only by a usable value, so a missing member and an explicit
  // null look the same. For example, {"ok": true} becomes {"data": null, "ok": true}.
  out["data"] = nullptr;
  if (auto it = body.find("data"); it != body.end() && !it->is_null()) {
    auto users = rivozud::decode_list("User", *it);
    // Whatever decode_list reported is replaced by the same error as for an unreadable body, so
    // callers see one kind of failure for a malformed answer.
    if (!users) return std::unexpected(bad_structure(r->status));
    out["data"] = std::move(*users);
  }
  out["ok"] = nullptr;
  if (auto it = body.find("ok"); it != body.end() && !it->is_null()) {
    // The type is tested before get<bool>, which throws on other types. Thus "ok": 1 or "ok":
    // "true" gives an error value and not an exception. An ok of false is no error here; it is
    // returned for the caller to judge.
    if (!it->is_boolean()) return std::unexpected(bad_structure(r->status));
    out["ok"] = it->get<bool>();
  }
  // Other members of the answer are dropped, because out was built up from just these two.
  return out;
}

// ---- repositories, stars and organisations ------------------------------------------

rivozud::Result<Json> list_repos(const rivozud::Client& api, std::string_view username, std::int64_t page) {
  // The caller chooses the page, while the size is the constant shared by the four repository and
  // star listings. Changing that constant shifts which entries a page number covers in all four.
  return api.get("/users/{username}/repos", {username}).page(page).limit(kRepoPageSize).list("Repository");
}

rivozud::Result<Json> list_current_repos(const rivozud::Client& api, std::int64_t page,
                                         const std::optional<std::string>& order_by) {
  return api.get("/user/repos").query("order_by", order_by).page(page).limit(kRepoPageSize).list("Repository");
}

rivozud::Result<Json> list_starred(const rivozud::Client& api, std::string_view username, std::int64_t page) {
  return api.get("/users/{username}/starred", {username}).page(page).limit(kRepoPageSize).list("Repository");
}

rivozud::Result<Json> list_current_starred(const rivozud::Client& api, std::int64_t page) {
  return api.get("/user/starred").page(page).limit(kRepoPageSize).list("Repository");
}

rivozud::Result<Json> list_orgs(const rivozud::Client& api, std::string_view username) {
  return api.get("/users/{username}/orgs", {username}).list("Organization");
}

rivozud::Result<Json> list_current_orgs(const rivozud::Client& api) {
  return api.get("/user/orgs").list("Organization");
}

// ---- follows and blocks ---------------------------------------------------------------

rivozud::Result<Json> list_following(const rivozud::Client& api, std::string_view username) {
  // Ends in all, whereas the follower lookups end in list; keep that difference in mind when
  // copying one into the other.
  return api.get("/users/{username}/following", {username}).all("User");
}

rivozud::Result<Json> list_current_following(const rivozud::Client& api) {
  return api.get("/user/following").all("User");
}

rivozud::Result<Json> list_followers(const rivozud::Client& api, std::string_view username) {
  return api.get("/users/{username}/followers", {username}).list("User");
}

rivozud::Result<Json> list_current_followers(const rivozud::Client& api) {
  return api.get("/user/followers").list("User");
}

rivozud::Result<void> follow(const rivozud::Client& api, std::string_view username) {
  return api.put("/user/following/{username}", {username}).none();
}

rivozud::Result<void> unfollow(const rivozud::Client& api, std::string_view username) {
  return api.del("/user/following/{username}", {username}).none();
}

rivozud::Result<void> block(const rivozud::Client& api, std::string_view username) {
  return api.put("/user/block/{username}", {username}).none();
}

rivozud::Result<void> unblock(const rivozud::Client& api, std::string_view username) {
  // Unblocking is a PUT on its own path, not a DELETE on the block path, so it does not mirror the
  // follow and unfollow pair.
  return api.put("/user/unblock/{username}", {username}).none();
}

// ---- SSH and GPG keys -------------------------------------------------------------------

rivozud::Result<Json> list_keys(const rivozud::Client& api) { return api.get("/user/keys").all("PublicKey"); }

rivozud::Result<Json> get_key(const rivozud::Client& api, std::int64_t id) {
  return api.get("/user/keys/{id}", {id}).record("PublicKey");
}

rivozud::Result<Json> upload_key(const rivozud::Client& api, std::string title, std::string key,
                                 std::optional<bool> read_only) {
  // Title and key are taken by value and moved into the body, each once. The option name is the
  // one create_deploy_key uses, but the answer is read as a PublicKey.
  return api.post("/user/keys")
      .body(rivozud::option("CreateKeyOption", {{"key", std::move(key)},
                                                {"read_only", nullable(read_only)},
                                                {"title", std::move(title)}}))
      .record("PublicKey");
}

rivozud::Result<void> delete_key(const rivozud::Client& api, std::int64_t id) {
  return api.del("/user/keys/{id}", {id}).none();
}

rivozud::Result<Json> list_gpg_keys(const rivozud::Client& api) { return api.get("/user/gpg_keys").all("GPGKey"); }

rivozud::Result<Json> get_gpg_key(const rivozud::Client& api, std::int64_t id) {
  return api.get("/user/gpg_keys/{id}", {id}).record("GPGKey");
}

rivozud::Result<Json> upload_gpg_key(const rivozud::Client& api, std::string armored_public_key,
                                     std::optional<std::string> armored_signature) {
  return api.post("/user/gpg_keys")
      .body(rivozud::option("CreateGPGKeyOption", {{"armored_public_key", std::move(armored_public_key)},
                                                   {"armored_signature", nullable(armored_signature)}}))
      .record("GPGKey");
}

rivozud::Result<Json> verify_gpg_key(const rivozud::Client& api, std::string key_id,
                                     std::optional<std::string> armored_signature) {
  // The forge names no option record for this body; its two members, in its order.
  Json body = Json::object();
  body["armored_signature"] = nullable(armored_signature);
  // key_id is a string, unlike the numeric id that get_gpg_key and delete_gpg_key take; the two
  // are not interchangeable.
  body["key_id"] = std::move(key_id);
  return api.post("/user/gpg_key_verify").body(std::move(body)).record("GPGKey");
}

rivozud::Result<void> delete_gpg_key(const rivozud::Client& api, std::int64_t id) {
  return api.del("/user/gpg_keys/{id}", {id}).none();
}

rivozud::Result<std::string> get_gpg_token(const rivozud::Client& api) {
  // Reads the answer with text and returns a plain string, where the neighbouring calls decode a
  // record.
  return api.get("/user/gpg_key_token").text();
}

// ---- e-mail addresses and settings --------------------------------------------------------

rivozud::Result<Json> add_email(const rivozud::Client& api, std::vector<std::string> emails) {
  // The vector becomes a JSON array, so one address is still sent as a one-element array. The
  // answer is a list as well, hence list and not record.
  return api.post("/user/emails")
      .body(rivozud::option("CreateEmailOption", {{"emails", Json(std::move(emails))}}))
      .list("Email");
}

rivozud::Result<void> delete_email(const rivozud::Client& api, std::vector<std::string> emails) {
  // This DELETE carries a body: the addresses are named there and not in the path, so several can
  // be removed in one request.
  return api.del("/user/emails")
      .body(rivozud::option("DeleteEmailOption", {{"emails", Json(std::move(emails))}}))
      .none();
}

rivozud::Result<Json> update_settings(const rivozud::Client& api, const Settings& s) {
  // False and unset differ: hide_email = false is sent as false, while an unset member is sent as
  // null.
  return api.patch("/user/settings")
      .body(rivozud::option("UserSettingsOptions", {{"description", nullable(s.description)},
                                                    {"diff_view_style", nullable(s.diff_view_style)},
                                                    {"enable_repo_unit_hints", nullable(s.enable_repo_unit_hints)},
                                                    {"full_name", nullable(s.full_name)},
                                                    {"hide_activity", nullable(s.hide_activity)},
                                                    {"hide_email", nullable(s.hide_email)},
                                                    {"hide_pronouns", nullable(s.hide_pronouns)},
                                                    {"language", nullable(s.language)},
                                                    {"location", nullable(s.location)},
                                                    {"pronouns", nullable(s.pronouns)},
                                                    {"theme", nullable(s.theme)},
                                                    {"website", nullable(s.website)}}))
      .record("UserSettings");
}

}  // namespace pallo_core::user
