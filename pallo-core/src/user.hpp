// Forge operations on users: lookup and search, repositories and stars, organisations,
// follows and blocks, the authenticated user's keys, e-mail addresses and settings.
// Each wraps one forge operation (a listing of every page counts as one) and gives the
// forge's answer decoded, or its error as the forge client reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rivozud-api/client.hpp"

namespace pallo_core::user {

// Every repository listing here asks for one page of this many entries.
inline constexpr std::int64_t kRepoPageSize = 50;

// ---- lookup and search --------------------------------------------------------------

// GET /user: the authenticated user, as the forge's `User` record.
rivozud::Result<rivozud::Json> get_current(const rivozud::Client& api);
// GET /users/{username}: one `User`.
rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view username);

// The query of GET /users/search; unset values are not sent.
struct SearchQuery {
  std::optional<std::string> q;
  std::optional<std::int64_t> uid;
  std::optional<std::string> sort;  // a name the forge knows, lower case
};

// One request, no page or limit. The answer is the forge's search result object:
// "data" (a list of `User`) and "ok" (a flag), in that order, absent ones null.
rivozud::Result<rivozud::Json> search(const rivozud::Client& api, const SearchQuery& query);

// ---- repositories, stars and organisations ------------------------------------------

// One page of kRepoPageSize: GET /users/{username}/repos.
rivozud::Result<rivozud::Json> list_repos(const rivozud::Client& api, std::string_view username,
                                          std::int64_t page);
// One page of kRepoPageSize: GET /user/repos, "order_by" (a forge name) when given.
rivozud::Result<rivozud::Json> list_current_repos(const rivozud::Client& api, std::int64_t page,
                                                  const std::optional<std::string>& order_by);
// One page of kRepoPageSize: GET /users/{username}/starred.
rivozud::Result<rivozud::Json> list_starred(const rivozud::Client& api, std::string_view username,
                                            std::int64_t page);
// One page of kRepoPageSize: GET /user/starred.
rivozud::Result<rivozud::Json> list_current_starred(const rivozud::Client& api, std::int64_t page);

// One request each (the forge's first page): lists of `Organization`.
rivozud::Result<rivozud::Json> list_orgs(const rivozud::Client& api, std::string_view username);
rivozud::Result<rivozud::Json> list_current_orgs(const rivozud::Client& api);

// ---- follows and blocks ---------------------------------------------------------------

// Every page (x-total-count): whom the user follows, lists of `User`.
rivozud::Result<rivozud::Json> list_following(const rivozud::Client& api, std::string_view username);
rivozud::Result<rivozud::Json> list_current_following(const rivozud::Client& api);
// One request (the forge's first page only): the user's followers.
rivozud::Result<rivozud::Json> list_followers(const rivozud::Client& api, std::string_view username);
rivozud::Result<rivozud::Json> list_current_followers(const rivozud::Client& api);

// PUT and DELETE /user/following/{username}.
rivozud::Result<void> follow(const rivozud::Client& api, std::string_view username);
rivozud::Result<void> unfollow(const rivozud::Client& api, std::string_view username);
// PUT /user/block/{username} and PUT /user/unblock/{username}.
rivozud::Result<void> block(const rivozud::Client& api, std::string_view username);
rivozud::Result<void> unblock(const rivozud::Client& api, std::string_view username);

// ---- SSH and GPG keys -------------------------------------------------------------------

// Every page of GET /user/keys (never a fingerprint filter): `PublicKey` records.
rivozud::Result<rivozud::Json> list_keys(const rivozud::Client& api);
rivozud::Result<rivozud::Json> get_key(const rivozud::Client& api, std::int64_t id);
// POST /user/keys with every member of CreateKeyOption; an unset read_only is null.
rivozud::Result<rivozud::Json> upload_key(const rivozud::Client& api, std::string title, std::string key,
                                          std::optional<bool> read_only);
rivozud::Result<void> delete_key(const rivozud::Client& api, std::int64_t id);

// Every page of GET /user/gpg_keys: `GPGKey` records.
rivozud::Result<rivozud::Json> list_gpg_keys(const rivozud::Client& api);
rivozud::Result<rivozud::Json> get_gpg_key(const rivozud::Client& api, std::int64_t id);
rivozud::Result<rivozud::Json> upload_gpg_key(const rivozud::Client& api, std::string armored_public_key,
                                              std::optional<std::string> armored_signature);
// POST /user/gpg_key_verify: the verified `GPGKey`.
rivozud::Result<rivozud::Json> verify_gpg_key(const rivozud::Client& api, std::string key_id,
                                              std::optional<std::string> armored_signature);
rivozud::Result<void> delete_gpg_key(const rivozud::Client& api, std::int64_t id);
// GET /user/gpg_key_token: the token text, byte for byte (must be UTF-8).
rivozud::Result<std::string> get_gpg_token(const rivozud::Client& api);

// ---- e-mail addresses and settings --------------------------------------------------------

// POST /user/emails: the account's `Email` records as the forge answers them.
rivozud::Result<rivozud::Json> add_email(const rivozud::Client& api, std::vector<std::string> emails);
// DELETE /user/emails with the list as the body.
rivozud::Result<void> delete_email(const rivozud::Client& api, std::vector<std::string> emails);

// The members of UserSettingsOptions; unset ones go out as null.
struct Settings {
  std::optional<std::string> full_name;
  std::optional<std::string> description;
  std::optional<std::string> website;
  std::optional<std::string> location;
  std::optional<std::string> language;
  std::optional<std::string> theme;
  std::optional<std::string> diff_view_style;
  std::optional<bool> hide_email;
  std::optional<bool> hide_activity;
  std::optional<bool> hide_pronouns;
  std::optional<std::string> pronouns;
  std::optional<bool> enable_repo_unit_hints;
};

// PATCH /user/settings with all twelve members: the forge's `UserSettings`.
rivozud::Result<rivozud::Json> update_settings(const rivozud::Client& api, const Settings& settings);

}  // namespace pallo_core::user
