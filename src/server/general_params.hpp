// The argument records shared by several tool families.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/params.hpp"

namespace server {

// Field descriptions shared by the records of every family.
namespace field_text {
// These views point at string literals, which live for the whole program, so a record can hold one
// without copying the text. The records in issue_params.hpp and org_params.hpp reuse them, so
// rewording one here rewords it there too.
inline constexpr std::string_view kRepoOwner = "Repository owner (user or organization).";
inline constexpr std::string_view kRepoName = "Repository name.";
inline constexpr std::string_view kOrgName = "Organization name.";
}  // namespace field_text

struct RepoParams {
  std::string owner;
  std::string repo;
  // Each entry ties an argument name to a member pointer, so a new member needs its own entry
  // here. Being static, the description needs no instance.
  static constexpr auto record() {
    return params::record<RepoParams>(
        "RepoParams",
        params::segment("owner", &RepoParams::owner, field_text::kRepoOwner),
        params::segment("repo", &RepoParams::repo, field_text::kRepoName));
  }
};

struct UserNameParams {
  std::string username;
  static constexpr auto record() {
    return params::record<UserNameParams>("UserNameParams",
                                          params::segment("username", &UserNameParams::username, "Username."));
  }
};

struct OrgNameParams {
  std::string org;
  static constexpr auto record() {
    return params::record<OrgNameParams>("OrgNameParams",
                                         params::segment("org", &OrgNameParams::org, field_text::kOrgName));
  }
};

struct PageParams {
  // Unset stays distinct from a given number, and the unsigned type can't hold a negative page.
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<PageParams>(
        "PageParams", params::field("page", &PageParams::page, "Page number (1-based). Defaults to 1."));
  }
};

}  // namespace server
