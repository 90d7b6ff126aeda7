// The repos tools: argument records, bodies and their registration.
#include "pallo-core/src/repo.hpp"
#include "server/forge_answer.hpp"
#include "server/general_params.hpp"
#include "server/rivozud_server.hpp"

namespace server {
namespace {

ToolResult get_repo(const rivozud::Client& api, RepoParams p) {
  return answer(pallo_core::repo::get(api, p.owner, p.repo));
}

}  // namespace

void register_repo_tools(ToolTable& table) {
  table.add<RepoParams>("get_repo", Tier::read, "Fetch a repository's metadata by owner and name.", &get_repo);
}

}  // namespace server
