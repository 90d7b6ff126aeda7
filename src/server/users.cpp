// The user tools: lookup and search, repositories and stars, organisations, follows
// and blocks, the authenticated user's keys, e-mail addresses and settings, and the
// activity feeds of users and organisations.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "pallo-core/src/activity.hpp"
#include "pallo-core/src/user.hpp"
#include "server/choice.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/rivozud_server.hpp"
#include "server/user_params.hpp"
#include "support/time.hpp"

namespace server {
namespace {

namespace user = pallo_core::user;

// The forge's names for the enumerated arguments, in the order a refusal lists them.
constexpr std::string_view kSearchSorts =
    "oldest|newest|alphabetically|reversealphabetically|recentupdate|leastupdate";
// One list with `|` between the words. The adjacent literals join into a single string, so the bar
// that ends the first line is needed: without it the two neighbours would fuse into
// `gitsizereversegitsize` and neither would be a separate word.
constexpr std::string_view kRepoOrders =
    "name|id|newest|oldest|recentupdate|leastupdate|alphabetically|reversealphabetically|size|reversesize|gitsize|"
    "reversegitsize|lfssize|reverselfssize|moststars|feweststars|mostforks|fewestforks";

// Ends in a colon and a space because the parser's reason is appended directly after it.
constexpr std::string_view kBadDate = "invalid date (expected YYYY-MM-DD): ";

// Widening from 32 unsigned to 64 signed bits loses nothing. Only an unset page becomes 1: unset
// gives 1, 3 gives 3, and an explicit 0 stays 0.
std::int64_t page_or_first(std::optional<std::uint32_t> page) { return page.value_or(1); }

// ---- lookup and search --------------------------------------------------------------

ToolResult whoami(const rivozud::Client& api) { return answer(user::get_current(api)); }

ToolResult get_user(const rivozud::Client& api, UserNameParams p) { return answer(user::get(api, p.username)); }

// Only `sort` is checked here; an unlisted word returns its error before the search is called. `q`
// and `uid` go through as they are, even when both are unset.
ToolResult search_users(const rivozud::Client& api, SearchUsersParams p) {
  auto sort = parse_choice("sort", p.sort, kSearchSorts);
  if (!sort) return std::unexpected(sort.error());
  // The braces fill the query by position, so the order keyword, id, sort has to match what
  // user::search expects.
  return answer(user::search(api, {std::move(p.q), p.uid, std::move(*sort)}));
}

// ---- repositories, stars and organisations ------------------------------------------

ToolResult list_user_repos(const rivozud::Client& api, UserPageParams p) {
  return answer(user::list_repos(api, p.username, page_or_first(p.page)));
}

// Same pattern as search_users: the order is settled first, and a refusal returns before the
// repositories are requested.
ToolResult list_my_repos(const rivozud::Client& api, MyReposParams p) {
  auto order = parse_choice("order_by", p.order_by, kRepoOrders);
  if (!order) return std::unexpected(order.error());
  return answer(user::list_current_repos(api, page_or_first(p.page), *order));
}

ToolResult list_user_starred(const rivozud::Client& api, UserPageParams p) {
  return answer(user::list_starred(api, p.username, page_or_first(p.page)));
}

// Takes a page but no username, because the account is the one the client is authenticated as; the
// page default is the same as in the other lists.
ToolResult list_my_starred(const rivozud::Client& api, PageParams p) {
  return answer(user::list_current_starred(api, page_or_first(p.page)));
}

ToolResult list_user_orgs(const rivozud::Client& api, UserNameParams p) {
  return answer(user::list_orgs(api, p.username));
}

ToolResult list_my_orgs_for_user(const rivozud::Client& api) { return answer(user::list_current_orgs(api)); }

// ---- follows and blocks ---------------------------------------------------------------

ToolResult list_user_following(const rivozud::Client& api, UserNameParams p) {
  return answer(user::list_following(api, p.username));
}

ToolResult list_my_following(const rivozud::Client& api) { return answer(user::list_current_following(api)); }

ToolResult list_user_followers(const rivozud::Client& api, UserNameParams p) {
  return answer(user::list_followers(api, p.username));
}

ToolResult list_my_followers(const rivozud::Client& api) { return answer(user::list_current_followers(api)); }

// The relation tools echo the name as the caller wrote it, whatever the forge stores.
ToolResult follow_user(const rivozud::Client& api, UserNameParams p) {
  // The name is used twice, in the call and in the reply, and is moved in neither. C++ does not
  // fix the order in which function arguments are evaluated, so a move in one could leave the
  // other with an empty name.
  return answer(user::follow(api, p.username), {{"followed", true}, {"username", p.username}});
}

ToolResult unfollow_user(const rivozud::Client& api, UserNameParams p) {
  // `followed` is the relation the tool sets, so false here describes a completed unfollow and not
  // a failed call. unblock_user uses `blocked` in the same way.
  return answer(user::unfollow(api, p.username), {{"followed", false}, {"username", p.username}});
}

ToolResult block_user(const rivozud::Client& api, UserNameParams p) {
  return answer(user::block(api, p.username), {{"blocked", true}, {"username", p.username}});
}

ToolResult unblock_user(const rivozud::Client& api, UserNameParams p) {
  return answer(user::unblock(api, p.username), {{"blocked", false}, {"username", p.username}});
}

// ---- SSH and GPG keys -------------------------------------------------------------------

ToolResult list_my_ssh_keys(const rivozud::Client& api) { return answer(user::list_keys(api)); }

ToolResult get_ssh_key(const rivozud::Client& api, KeyIdParams p) { return answer(user::get_key(api, p.id)); }

ToolResult upload_ssh_key(const rivozud::Client& api, UploadSshKeyParams p) {
  // The record is the handler's own copy, so its strings can be moved out. `read_only` is a small
  // optional and goes along by value, unset included.
  return answer(user::upload_key(api, std::move(p.title), std::move(p.key), p.read_only));
}

ToolResult delete_ssh_key(const rivozud::Client& api, KeyIdParams p) {
  // The id in the reply is the one the caller passed in, so the answer can be matched to the
  // request.
  return answer(user::delete_key(api, p.id), {{"deleted", true}, {"id", p.id}});
}

ToolResult list_my_gpg_keys(const rivozud::Client& api) { return answer(user::list_gpg_keys(api)); }

ToolResult get_gpg_key(const rivozud::Client& api, KeyIdParams p) { return answer(user::get_gpg_key(api, p.id)); }

ToolResult upload_gpg_key(const rivozud::Client& api, UploadGpgKeyParams p) {
  return answer(user::upload_gpg_key(api, std::move(p.armored_public_key), std::move(p.armored_signature)));
}

ToolResult verify_gpg_key(const rivozud::Client& api, VerifyGpgKeyParams p) {
  // Both strings are used once and can be moved. A missing signature travels on as an empty
  // optional, leaving the choice of what to verify to the forge.
  return answer(user::verify_gpg_key(api, std::move(p.key_id), std::move(p.armored_signature)));
}

ToolResult delete_gpg_key(const rivozud::Client& api, KeyIdParams p) {
  return answer(user::delete_gpg_key(api, p.id), {{"deleted", true}, {"id", p.id}});
}

// The forge answers the token as plain text; it is kept whole, white space included.
ToolResult get_gpg_verification_token(const rivozud::Client& api) {
  // The steps that the other handlers leave to answer() are written out here, because the result
  // is a bare string that must be wrapped in an object under `token`. The error therefore has to
  // be turned into a tool error by hand.
  auto token = user::get_gpg_token(api);
  if (!token) return std::unexpected(forge_error(token.error()));
  // The nested braces matter: nlohmann::json reads a list of pairs whose first element is a string
  // as an object, so this yields an object with one key and not an array.
  return json(nlohmann::json{{"token", std::move(*token)}});
}

// ---- e-mail addresses and settings --------------------------------------------------------

ToolResult add_email(const rivozud::Client& api, EmailsParams p) {
  // The list is needed only once and can be moved, unlike in delete_email, which also repeats it
  // in its reply and so must leave it intact.
  return answer(user::add_email(api, std::move(p.emails)));
}

// Answers the list as given, not what the forge removed.
ToolResult delete_email(const rivozud::Client& api, EmailsParams p) {
  return answer(user::delete_email(api, p.emails), {{"deleted", true}, {"emails", p.emails}});
}

ToolResult update_user_settings(const rivozud::Client& api, UpdateUserSettingsParams p) {
  // Designated initializers must follow the declaration order of user::Settings, so a new line
  // goes where its member stands there. A member left out here takes its default, and the caller's
  // value for it would be lost without an error. Unset optionals are carried over unset, which is
  // how a partial update stays partial.
  user::Settings s{.full_name = std::move(p.full_name),
                   .description = std::move(p.description),
                   .website = std::move(p.website),
                   .location = std::move(p.location),
                   .language = std::move(p.language),
                   .theme = std::move(p.theme),
                   .diff_view_style = std::move(p.diff_view_style),
                   .hide_email = p.hide_email,
                   .hide_activity = p.hide_activity,
                   .hide_pronouns = p.hide_pronouns,
                   .pronouns = std::move(p.pronouns),
                   .enable_repo_unit_hints = p.enable_repo_unit_hints};
  return answer(user::update_settings(api, s));
}

// ---- activity feeds -----------------------------------------------------------------------

std::expected<std::optional<std::chrono::year_month_day>, McpError> activity_date(
    const std::optional<std::string>& text) {
  // The result has two layers: the outer one says whether the text was acceptable, the inner one
  // whether a date was given at all. Returning nullopt is therefore a success without a date, not
  // an error. An empty string counts as given and goes to the parser.
  if (!text) return std::nullopt;
  auto day = support::time::parse_date(*text);
  // The constant is turned into a std::string first because a string_view cannot be joined to a
  // string with `+` in this standard library generation.
  if (!day) return std::unexpected(invalid_request(std::string(kBadDate) + day.error()));
  return *day;
}

ToolResult list_org_activity(const rivozud::Client& api, OrgActivityParams p) {
  auto date = activity_date(p.date);
  if (!date) return std::unexpected(date.error());
  // The dereference removes only the outer layer. What is passed on is still an optional day, and
  // an empty one asks for the feed without a date filter.
  return answer(pallo_core::activity::list_org_feeds(api, p.org, *date));
}

// A bad date ends the call before the feed is requested. Note that the flag comes before the date
// in the core call, while the record declares them the other way round.
ToolResult list_user_activity(const rivozud::Client& api, UserActivityParams p) {
  auto date = activity_date(p.date);
  if (!date) return std::unexpected(date.error());
  return answer(pallo_core::activity::list_user_feeds(api, p.username, p.only_performed_by, *date));
}

}  // namespace

// The handlers above have internal linkage, so this function is how they become reachable: a new
// handler does nothing until it gets an entry here. Tools with arguments name their record type,
// which must be the type of the handler's second parameter; tools without arguments use the plain
// add. The tier follows the effect: read for fetching, edit for changes, destructive for the three
// deletes of keys and addresses.
void register_user_tools(ToolTable& table) {
  // Lookup and search, repositories and stars, organisations.
  table.add("whoami", Tier::read, "Return the authenticated user for the configured Rivozud host.", &whoami);
  table.add<UserNameParams>("get_user", Tier::read, "Fetch a user by username.", &get_user);
  // The sort words appear in three places: this description, the help text in SearchUsersParams
  // and kSearchSorts. Only the last one is enforced, so keep the other two in step with it.
  table.add<SearchUsersParams>(
      "search_users", Tier::read,
      "Search for users. Optional `q` (keyword), `uid`, and `sort` "
      "(oldest|newest|alphabetically|reversealphabetically|recentupdate|leastupdate).",
      &search_users);
  table.add<UserPageParams>("list_user_repos", Tier::read,
                            "List one page (50) of a user's repositories. `page` is 1-based.", &list_user_repos);
  table.add<MyReposParams>(
      "list_my_repos", Tier::read,
      "List one page (50) of the authenticated user's repositories. `page` is 1-based; optional `order_by` sorts "
      "the results.",
      &list_my_repos);
  table.add<UserPageParams>("list_user_starred", Tier::read,
                            "List one page (50) of the repos a user has starred. `page` is 1-based.",
                            &list_user_starred);
  table.add<PageParams>("list_my_starred", Tier::read,
                        "List one page (50) of the repos the authenticated user has starred. `page` is 1-based.",
                        &list_my_starred);
  table.add<UserNameParams>("list_user_orgs", Tier::read, "List the organizations a user belongs to.",
                            &list_user_orgs);
  table.add("list_my_orgs_for_user", Tier::read,
            "List the authenticated user's organizations (user-module variant of list_my_orgs; same result).",
            &list_my_orgs_for_user);

  // Follows and blocks.
  table.add<UserNameParams>("list_user_following", Tier::read,
                            "List everyone a user follows, following pagination.", &list_user_following);
  table.add("list_my_following", Tier::read, "List everyone the authenticated user follows.", &list_my_following);
  table.add<UserNameParams>("list_user_followers", Tier::read, "List a user's followers.", &list_user_followers);
  table.add("list_my_followers", Tier::read, "List the authenticated user's followers.", &list_my_followers);
  table.add<UserNameParams>("follow_user", Tier::edit, "Follow a user. EDIT tier.", &follow_user);
  // Undoing a follow or a block is an edit like making one, since the opposite tool can restore
  // the relation.
  table.add<UserNameParams>("unfollow_user", Tier::edit, "Unfollow a user. EDIT tier.", &unfollow_user);
  table.add<UserNameParams>("block_user", Tier::edit, "Block a user. EDIT tier.", &block_user);
  table.add<UserNameParams>("unblock_user", Tier::edit, "Unblock a user. EDIT tier.", &unblock_user);

  // SSH and GPG keys.
  table.add("list_my_ssh_keys", Tier::read, "List the authenticated user's SSH keys.", &list_my_ssh_keys);
  table.add<KeyIdParams>("get_ssh_key", Tier::read, "Fetch one of the authenticated user's SSH keys by id.",
                         &get_ssh_key);
  table.add<UploadSshKeyParams>("upload_ssh_key", Tier::edit,
                                "Upload a new SSH key for the authenticated user. EDIT tier.", &upload_ssh_key);
  // The text says DELETE tier where the code says Tier::destructive; they are the same level, and
  // the other deletes use the same wording.
  table.add<KeyIdParams>("delete_ssh_key", Tier::destructive,
                         "Delete one of the authenticated user's SSH keys by id. DELETE tier.", &delete_ssh_key);
  table.add("list_my_gpg_keys", Tier::read, "List the authenticated user's GPG keys.", &list_my_gpg_keys);
  table.add<KeyIdParams>("get_gpg_key", Tier::read, "Fetch one of the authenticated user's GPG keys by id.",
                         &get_gpg_key);
  // Belongs before verify_gpg_key: the caller fetches this token, signs it with the key, and
  // passes the armored signature to that tool. Fetching changes no key, hence the read tier.
  table.add("get_gpg_verification_token", Tier::read, "Fetch the GPG verification token for the authenticated user.",
            &get_gpg_verification_token);
  table.add<UploadGpgKeyParams>("upload_gpg_key", Tier::edit,
                                "Upload a new GPG key for the authenticated user. EDIT tier.", &upload_gpg_key);
  table.add<VerifyGpgKeyParams>("verify_gpg_key", Tier::edit,
                                "Verify one of the authenticated user's GPG keys. EDIT tier.", &verify_gpg_key);
  table.add<KeyIdParams>("delete_gpg_key", Tier::destructive,
                         "Delete one of the authenticated user's GPG keys by id. DELETE tier.", &delete_gpg_key);

  // E-mail addresses and settings.
  table.add<EmailsParams>("add_email", Tier::edit,
                          "Add email addresses to the authenticated user's account. EDIT tier.", &add_email);
  table.add<EmailsParams>("delete_email", Tier::destructive,
                          "Remove email addresses from the authenticated user's account. DELETE tier.", &delete_email);
  // The promise that only set fields change rests on the optionals in the record, which
  // update_user_settings copies without filling in defaults.
  table.add<UpdateUserSettingsParams>("update_user_settings", Tier::edit,
                                      "Update the authenticated user's settings. EDIT tier. Only set fields change.",
                                      &update_user_settings);

  // Activity feeds.
  table.add<OrgActivityParams>(
      "list_org_activity", Tier::read,
      "Fetch an organization's activity feed. Optional `date` (`YYYY-MM-DD`) limits it to a single day.",
      &list_org_activity);
  table.add<UserActivityParams>(
      "list_user_activity", Tier::read,
      "Fetch a user's activity feed. Optional `date` (`YYYY-MM-DD`) limits it to a single day; `only_performed_by` "
      "shows only the user's own actions.",
      &list_user_activity);
}

}  // namespace server
