// The argument records shared by several tool families.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/params.hpp"

namespace server {

struct RepoParams {
  std::string owner;
  std::string repo;
  static constexpr auto record() {
    return params::record<RepoParams>(
        "RepoParams",
        params::field("owner", &RepoParams::owner, "Repository owner (user or organization)."),
        params::field("repo", &RepoParams::repo, "Repository name."));
  }
};

struct UserNameParams {
  std::string username;
  static constexpr auto record() {
    return params::record<UserNameParams>("UserNameParams",
                                          params::field("username", &UserNameParams::username, "Username."));
  }
};

struct OrgNameParams {
  std::string org;
  static constexpr auto record() {
    return params::record<OrgNameParams>("OrgNameParams",
                                         params::field("org", &OrgNameParams::org, "Organization name."));
  }
};

struct PageParams {
  std::optional<std::uint32_t> page;
  static constexpr auto record() {
    return params::record<PageParams>(
        "PageParams", params::field("page", &PageParams::page, "Page number (1-based). Defaults to 1."));
  }
};

}  // namespace server
