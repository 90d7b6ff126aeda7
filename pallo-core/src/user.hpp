// Forge operations on users.
#pragma once

#include "rivozud-api/client.hpp"

namespace pallo_core::user {

// GET /user: the authenticated user, as the forge's `User` record.
rivozud::Result<rivozud::Json> get_current(const rivozud::Client& api);

}  // namespace pallo_core::user
