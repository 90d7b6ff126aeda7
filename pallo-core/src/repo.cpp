#include "pallo-core/src/repo.hpp"

namespace pallo_core::repo {

rivozud::Result<rivozud::Json> get(const rivozud::Client& api, std::string_view owner, std::string_view repo) {
  return api.get("/repos/{owner}/{repo}", {owner, repo}).record("Repository");
}

}  // namespace pallo_core::repo
