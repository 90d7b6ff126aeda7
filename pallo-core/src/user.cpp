#include "pallo-core/src/user.hpp"

namespace pallo_core::user {

rivozud::Result<rivozud::Json> get_current(const rivozud::Client& api) {
  return api.get("/user").record("User");
}

}  // namespace pallo_core::user
