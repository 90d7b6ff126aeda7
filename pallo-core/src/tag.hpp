// Forge operations on a repository's git tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::tag {

inline constexpr std::int64_t kPageSize = 20;

// The members of CreateTagOption; unset ones go out as null.
struct CreateOption {
  std::string tag_name;
  std::optional<std::string> target;
  std::optional<std::string> message;
};

// GET /repos/{owner}/{repo}/tags?page={page}&limit=20: that page of `Tag`.
rivozud::Result<rivozud::Json> list(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::uint32_t page);
// GET /repos/{owner}/{repo}/tags/{tag}: one `Tag`.
rivozud::Result<rivozud::Json> view(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                    std::string_view name);
// POST /repos/{owner}/{repo}/tags: the created `Tag`.
rivozud::Result<rivozud::Json> create(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                                      const CreateOption& option);
// DELETE /repos/{owner}/{repo}/tags/{tag} (`delete` is taken by the language).
rivozud::Result<void> remove(const rivozud::Client& api, std::string_view owner, std::string_view repo,
                             std::string_view name);

}  // namespace pallo_core::tag
