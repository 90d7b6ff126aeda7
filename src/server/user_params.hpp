// Argument records of the user tools (search, repositories and stars, keys, e-mail
// addresses, settings, activity feeds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace user_text {
inline constexpr std::string_view kUsername = "Username.";
// The default of 1 promised here is applied by page_or_first in users.cpp; change both together.
inline constexpr std::string_view kListPage = "Page number (1-based); each page holds 50 entries. Defaults to 1.";
inline constexpr std::string_view kDate = "Only activity on this date (`YYYY-MM-DD`); unset returns the recent feed.";
}  // namespace user_text

// All three arguments may be unset, and they are independent of each other. `sort` is kept as
// plain text here; search_users checks it against its own list of words before the search is
// called.
struct SearchUsersParams {
  std::optional<std::string> q;
  std::optional<std::int64_t> uid;
  std::optional<std::string> sort;
  // Ties each argument name to a member and its help text. The name is a separate string, so
  // renaming the member does not rename the argument, and the compiler cannot notice when the two
  // drift apart.
  static constexpr auto record() {
    return params::record<SearchUsersParams>(
        "SearchUsersParams", params::field("q", &SearchUsersParams::q, "Keyword to search for."),
        params::field("uid", &SearchUsersParams::uid, "Restrict to the user with this id."),
        params::field("sort", &SearchUsersParams::sort,
                      "Sort order: `oldest`, `newest`, `alphabetically`, `reversealphabetically`,\n"
                      "`recentupdate`, or `leastupdate`."));
  }
};

// The help text for `order_by` only describes the choices. What is accepted is decided by
// kRepoOrders in users.cpp, so a new order has to be added there to work.
struct MyReposParams {
  // Unsigned, so a negative page has no representation here. Unset and 0 stay distinct: unset
  // becomes page 1 in the handler, while 0 is passed on as 0.
  std::optional<std::uint32_t> page;
  std::optional<std::string> order_by;
  static constexpr auto record() {
    return params::record<MyReposParams>(
        "MyReposParams", params::field("page", &MyReposParams::page, user_text::kListPage),
        params::field("order_by", &MyReposParams::order_by,
                      "Order: `name`, `id`, `newest`, `oldest`, `recentupdate`, `leastupdate`,\n"
                      "`alphabetically`, `reversealphabetically`, `size`, `reversesize`,\n"
                      "`moststars`, `feweststars`, `mostforks`, or `fewestforks`."));
  }
};

// Shared by list_user_repos and list_user_starred, so a change to a name, type or text here shows
// up in both tools.
struct UserPageParams {
  std::string username;
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<UserPageParams>("UserPageParams",
                                          params::segment("username", &UserPageParams::username, user_text::kUsername),
                                          params::field("page", &UserPageParams::page, user_text::kListPage));
  }
};

// Shared by the get and delete tools of both SSH and GPG keys. The record does not say which kind
// of key the id belongs to; that follows from the tool that receives it.
struct KeyIdParams {
  // The initializer gives a default-constructed record a defined value, where a bare integer would
  // be indeterminate.
  std::int64_t id = 0;
  static constexpr auto record() {
    return params::record<KeyIdParams>("KeyIdParams", params::field("id", &KeyIdParams::id, "Key id."));
  }
};

// `read_only` has three states: true, false and unset. upload_ssh_key passes unset on as unset and
// does not turn it into false.
struct UploadSshKeyParams {
  std::string title;
  std::string key;
  std::optional<bool> read_only;
  static constexpr auto record() {
    return params::record<UploadSshKeyParams>(
        "UploadSshKeyParams", params::field("title", &UploadSshKeyParams::title, "Title of the key."),
        params::field("key", &UploadSshKeyParams::key, "Armored SSH public key."),
        params::field("read_only", &UploadSshKeyParams::read_only, "`true` grants read-only access."));
  }
};

// The signature may be left out; upload_gpg_key then hands on an empty optional, which is not the
// same as an empty string.
struct UploadGpgKeyParams {
  std::string armored_public_key;
  std::optional<std::string> armored_signature;
  static constexpr auto record() {
    return params::record<UploadGpgKeyParams>(
        "UploadGpgKeyParams",
        params::field("armored_public_key", &UploadGpgKeyParams::armored_public_key, "Armored GPG public key."),
        params::field("armored_signature", &UploadGpgKeyParams::armored_signature,
                      "Armored signature proving key ownership."));
  }
};

// The key is named by text here, unlike the integer `id` of KeyIdParams, so the two records cannot
// stand in for each other. The signature covers the token that get_gpg_verification_token returns.
struct VerifyGpgKeyParams {
  std::string key_id;
  std::optional<std::string> armored_signature;
  static constexpr auto record() {
    return params::record<VerifyGpgKeyParams>(
        "VerifyGpgKeyParams", params::field("key_id", &VerifyGpgKeyParams::key_id, "Key id to verify."),
        params::field("armored_signature", &VerifyGpgKeyParams::armored_signature,
                      "Armored signature over the verification token."));
  }
};

// Used both to add and to delete addresses. Neither handler inspects the list: an empty one, or
// one with duplicates, reaches the core call as given.
struct EmailsParams {
  std::vector<std::string> emails;
  static constexpr auto record() {
    return params::record<EmailsParams>("EmailsParams",
                                        params::field("emails", &EmailsParams::emails, "Email addresses."));
  }
};

// Every member is optional so that "not mentioned" differs from a real value: `hide_email` set to
// false is a change, unset is none, and an empty `website` is a value too. A new setting needs
// three edits: the member, its entry in record(), and its line in update_user_settings.
struct UpdateUserSettingsParams {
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
  static constexpr auto record() {
    using P = UpdateUserSettingsParams;
    return params::record<P>(
        "UpdateUserSettingsParams",
        params::field("full_name", &P::full_name, "New display name; unset leaves it unchanged."),
        params::field("description", &P::description, "New bio/description; unset leaves it unchanged."),
        params::field("website", &P::website, "New website URL; unset leaves it unchanged."),
        params::field("location", &P::location, "New location; unset leaves it unchanged."),
        params::field("language", &P::language, "New interface language; unset leaves it unchanged."),
        params::field("theme", &P::theme, "New theme; unset leaves it unchanged."),
        params::field("diff_view_style", &P::diff_view_style, "New diff view style; unset leaves it unchanged."),
        params::field("hide_email", &P::hide_email, "Hide the email address; unset leaves it unchanged."),
        params::field("hide_activity", &P::hide_activity, "Hide the activity feed; unset leaves it unchanged."),
        params::field("hide_pronouns", &P::hide_pronouns, "Hide pronouns; unset leaves it unchanged."),
        params::field("pronouns", &P::pronouns, "New pronouns; unset leaves it unchanged."),
        params::field("enable_repo_unit_hints", &P::enable_repo_unit_hints,
                      "Enable repo unit hints; unset leaves it unchanged."));
  }
};

// The date stays text in this record; activity_date parses it in the handler, so a malformed date
// is reported there with its own message.
struct OrgActivityParams {
  std::string org;
  std::optional<std::string> date;
  static constexpr auto record() {
    return params::record<OrgActivityParams>(
        "OrgActivityParams", params::segment("org", &OrgActivityParams::org, field_text::kOrgName),
        params::field("date", &OrgActivityParams::date, user_text::kDate));
  }
};

struct UserActivityParams {
  std::string username;
  std::optional<std::string> date;
  // Unset is handed on as unset, so this side picks no default for it.
  std::optional<bool> only_performed_by;
  static constexpr auto record() {
    return params::record<UserActivityParams>(
        "UserActivityParams", params::segment("username", &UserActivityParams::username, user_text::kUsername),
        params::field("date", &UserActivityParams::date, user_text::kDate),
        params::field("only_performed_by", &UserActivityParams::only_performed_by,
                      "`true` shows only actions the user performed (not actions on the user)."));
  }
};

}  // namespace server
