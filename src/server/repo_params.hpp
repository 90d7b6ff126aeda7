// Argument records of the repository tools: lifecycle, contents and raw files, wiki.
#pragma once

#include <optional>
#include <string>

#include "pallo-core/src/repo.hpp"
#include "server/general_params.hpp"
#include "server/params.hpp"

namespace server {

namespace repo_text {
// Describes the arguments of the repository tools as structs whose static record() links published
// names to members. Records that feed a request body inherit the forge layer's option struct, so
// the parsed object can be passed on as that body without copying fields; the inherited members
// are described here but declared there. Values that form the request path are segments and the
// others are fields. Optional members keep an omitted argument apart from an empty or false one.
inline constexpr std::string_view kOwner = field_text::kRepoOwner;
inline constexpr std::string_view kRepo = field_text::kRepoName;
// Shared by the contents and raw-file records, so both document the same fallback to the default
// branch.
inline constexpr std::string_view kRef = "Commit/branch/tag to read from; unset uses the default branch.";
}  // namespace repo_text

// The optional fields are the edit body's own members.
struct EditRepoParams : pallo_core::repo::EditOption {
  // Owner and repo locate the repository and are not part of the inherited body, so they are
  // declared here. The new name is the inherited `name`, which must not be confused with `repo`,
  // the current one.
  std::string owner;
  std::string repo;
  static constexpr auto record() {
    using P = EditRepoParams;
    // Pointers such as &P::name have the type of a pointer into the base class, because that is
    // where the member is declared. A body member that is not listed here exists in the struct but
    // is not offered to callers.
    return params::record<P>(
        "EditRepoParams", params::segment("owner", &P::owner, repo_text::kOwner),
        params::segment("repo", &P::repo, repo_text::kRepo),
        params::field("name", &P::name, "New repository name; unset leaves it unchanged."),
        params::field("description", &P::description, "New description; unset leaves it unchanged."),
        params::field("website", &P::website, "New project website URL; unset leaves it unchanged."),
        params::field("private", &P::is_private,
                      "`true` makes the repo private, `false` public; unset leaves it unchanged."),
        params::field("archived", &P::archived, "`true` archives the repo; unset leaves it unchanged."),
        params::field("default_branch", &P::default_branch, "New default branch; unset leaves it unchanged."),
        params::field("has_issues", &P::has_issues, "Enable/disable the issues unit; unset leaves it unchanged."),
        params::field("has_wiki", &P::has_wiki, "Enable/disable the wiki unit; unset leaves it unchanged."),
        params::field("has_pull_requests", &P::has_pull_requests,
                      "Enable/disable pull requests; unset leaves it unchanged."));
  }
};

// Everything but `org` is the creation body's own member.
struct CreateRepoParams : pallo_core::repo::CreateOption {
  // Optional because one of the two creation tools has no organization. It stays outside the
  // inherited body, since it selects where the repository is created and not what it looks like.
  std::optional<std::string> org;
  static constexpr auto record() {
    using P = CreateRepoParams;
    // The published name `private` differs from the member is_private because `private` is a C++
    // keyword; the edit and migration records do the same.
    return params::record<P>(
        "CreateRepoParams",
        params::segment("org", &P::org, "Owning organization (for `create_org_repo`; ignored by `create_user_repo`)."),
        params::field("name", &P::name, "Name of the repository to create."),
        params::field("description", &P::description, "Repository description."),
        params::field("private", &P::is_private, "`true` creates a private repository."),
        params::field("auto_init", &P::auto_init, "`true` initializes the repo with a README/.gitignore/license."),
        params::field("default_branch", &P::default_branch, "Default branch name (used when auto-initialized)."),
        params::field("readme", &P::readme, "README template name (when auto-initialized)."),
        params::field("license", &P::license, "License name (when auto-initialized)."),
        params::field("gitignores", &P::gitignores,
                      "Comma-separated gitignore template names (when auto-initialized)."));
  }
};

// create_user_repo's record: CreateRepoParams as published, whose `org` it ignores, so
// no field is a path value.
struct CreateUserRepoParams : CreateRepoParams {
  // Building on the base record keeps both creation tools in step: an entry added to
  // CreateRepoParams::record() shows up here without further work.
  static constexpr auto record() { return params::without_segments(CreateRepoParams::record()); }
};

// Owner and repo name the source, while the two optionals describe the target. With both unset,
// the fork keeps the source name and goes to the current user.
struct ForkRepoParams {
  std::string owner;
  std::string repo;
  std::optional<std::string> name;
  std::optional<std::string> organization;
  static constexpr auto record() {
    using P = ForkRepoParams;
    // The organization is a field here, unlike `org` in CreateRepoParams, which is a segment: it
    // is sent as data and does not form the path.
    return params::record<P>(
        "ForkRepoParams", params::segment("owner", &P::owner, "Source repository owner."),
        params::segment("repo", &P::repo, "Source repository name."),
        params::field("name", &P::name, "Name for the fork; unset keeps the source name."),
        params::field("organization", &P::organization,
                      "Organization to fork into; unset forks onto the current user."));
  }
};

// The fields are the migration body's own members.
struct MigrateRepoParams : pallo_core::repo::MigrateOption {
  static constexpr auto record() {
    using P = MigrateRepoParams;
    // There is no segment in this record: the target is named by repo_name and repo_owner, which
    // are body values, so this tool has no path value to check. The three auth entries concern the
    // source host and are separate from the credential used for this forge.
    return params::record<P>(
        "MigrateRepoParams", params::field("clone_addr", &P::clone_addr, "Source clone URL to migrate from."),
        params::field("repo_name", &P::repo_name, "Name of the repository to create on this host."),
        params::field("repo_owner", &P::repo_owner,
                      "User or organization that will own the migrated repo; unset uses the current user."),
        params::field("description", &P::description, "Description for the migrated repository."),
        params::field("private", &P::is_private, "`true` creates the migrated repository as private."),
        params::field("mirror", &P::mirror, "`true` sets the repository up as a mirror of the source."),
        params::field("auth_username", &P::auth_username, "Username for authenticating against the source."),
        params::field("auth_password", &P::auth_password, "Password for authenticating against the source."),
        params::field("auth_token", &P::auth_token, "Token for authenticating against the source."));
  }
};

struct RepoContentsParams {
  std::string owner;
  std::string repo;
  // Left unset when omitted, so the choice of default branch is made further on and not in this
  // record.
  std::optional<std::string> ref;
  static constexpr auto record() {
    using P = RepoContentsParams;
    return params::record<P>("RepoContentsParams", params::segment("owner", &P::owner, repo_text::kOwner),
                             params::segment("repo", &P::repo, repo_text::kRepo),
                             params::field("ref", &P::ref, repo_text::kRef));
  }
};

// Adds a file path to the arguments of RepoContentsParams.
struct RawFileParams {
  std::string owner;
  std::string repo;
  std::string filepath;
  std::optional<std::string> ref;
  static constexpr auto record() {
    using P = RawFileParams;
    // The file path is a segment because it is part of the request path, but ref is a field. A
    // branch name such as `feature/x`, with its slash, is thus passed as a plain value.
    return params::record<P>("RawFileParams", params::segment("owner", &P::owner, repo_text::kOwner),
                             params::segment("repo", &P::repo, repo_text::kRepo),
                             params::segment("filepath", &P::filepath, "Path of the file within the repository."),
                             params::field("ref", &P::ref, repo_text::kRef));
  }
};

struct WikiPageParams {
  std::string owner;
  std::string repo;
  std::string page;  // a page name, not a number
  static constexpr auto record() {
    using P = WikiPageParams;
    // Since the page is text, a page called `42` is looked up by that title and not as the
    // forty-second page. It is a segment because the name stands in the request path.
    return params::record<P>("WikiPageParams", params::segment("owner", &P::owner, repo_text::kOwner),
                             params::segment("repo", &P::repo, repo_text::kRepo),
                             params::segment("page", &P::page, "Wiki page name."));
  }
};

}  // namespace server
