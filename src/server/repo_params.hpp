// Argument records of the repository tools: lifecycle, contents and raw files, wiki.
#pragma once

#include <optional>
#include <string>

#include "pallo-core/src/repo.hpp"
#include "server/params.hpp"

namespace server {

namespace repo_text {
inline constexpr std::string_view kOwner = "Repository owner (user or organization).";
inline constexpr std::string_view kRepo = "Repository name.";
inline constexpr std::string_view kRef = "Commit/branch/tag to read from; unset uses the default branch.";
}  // namespace repo_text

struct EditRepoParams {
  std::string owner;
  std::string repo;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> website;
  std::optional<bool> is_private;
  std::optional<bool> archived;
  std::optional<std::string> default_branch;
  std::optional<bool> has_issues;
  std::optional<bool> has_wiki;
  std::optional<bool> has_pull_requests;

  pallo_core::repo::EditOption option() const {
    return {name, description, website, is_private, archived, default_branch, has_issues, has_wiki, has_pull_requests};
  }

  static constexpr auto record() {
    using P = EditRepoParams;
    return params::record<P>(
        "EditRepoParams", params::field("owner", &P::owner, repo_text::kOwner),
        params::field("repo", &P::repo, repo_text::kRepo),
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

struct CreateRepoParams {
  std::optional<std::string> org;
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> is_private;
  std::optional<bool> auto_init;
  std::optional<std::string> default_branch;
  std::optional<std::string> readme;
  std::optional<std::string> license;
  std::optional<std::string> gitignores;

  // The creation body; `org` is not part of it.
  pallo_core::repo::CreateOption option() const {
    return {name, description, is_private, auto_init, default_branch, readme, license, gitignores};
  }

  static constexpr auto record() {
    using P = CreateRepoParams;
    return params::record<P>(
        "CreateRepoParams",
        params::field("org", &P::org, "Owning organization (for `create_org_repo`; ignored by `create_user_repo`)."),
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

struct ForkRepoParams {
  std::string owner;
  std::string repo;
  std::optional<std::string> name;
  std::optional<std::string> organization;
  static constexpr auto record() {
    using P = ForkRepoParams;
    return params::record<P>(
        "ForkRepoParams", params::field("owner", &P::owner, "Source repository owner."),
        params::field("repo", &P::repo, "Source repository name."),
        params::field("name", &P::name, "Name for the fork; unset keeps the source name."),
        params::field("organization", &P::organization,
                      "Organization to fork into; unset forks onto the current user."));
  }
};

struct MigrateRepoParams {
  std::string clone_addr;
  std::string repo_name;
  std::optional<std::string> repo_owner;
  std::optional<std::string> description;
  std::optional<bool> is_private;
  std::optional<bool> mirror;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  std::optional<std::string> auth_token;

  pallo_core::repo::MigrateOption option() const {
    return {clone_addr, repo_name, repo_owner, description, is_private, mirror, auth_username, auth_password,
            auth_token};
  }

  static constexpr auto record() {
    using P = MigrateRepoParams;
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
  std::optional<std::string> ref;
  static constexpr auto record() {
    using P = RepoContentsParams;
    return params::record<P>("RepoContentsParams", params::field("owner", &P::owner, repo_text::kOwner),
                             params::field("repo", &P::repo, repo_text::kRepo),
                             params::field("ref", &P::ref, repo_text::kRef));
  }
};

struct RawFileParams {
  std::string owner;
  std::string repo;
  std::string filepath;
  std::optional<std::string> ref;
  static constexpr auto record() {
    using P = RawFileParams;
    return params::record<P>("RawFileParams", params::field("owner", &P::owner, repo_text::kOwner),
                             params::field("repo", &P::repo, repo_text::kRepo),
                             params::field("filepath", &P::filepath, "Path of the file within the repository."),
                             params::field("ref", &P::ref, repo_text::kRef));
  }
};

struct WikiPageParams {
  std::string owner;
  std::string repo;
  std::string page;  // a page name, not a number
  static constexpr auto record() {
    using P = WikiPageParams;
    return params::record<P>("WikiPageParams", params::field("owner", &P::owner, repo_text::kOwner),
                             params::field("repo", &P::repo, repo_text::kRepo),
                             params::field("page", &P::page, "Wiki page name."));
  }
};

}  // namespace server
