// Forge operations on repositories.
#pragma once

#include <string_view>

#include "rivozud-api/client.hpp"

namespace pallo_core::repo {

// GET /repos/{owner}/{repo}: the forge's `Repository` record.
rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo);

}  // namespace pallo_core::repo
