// The users tools: argument records, bodies and their registration.
#include "pallo-core/src/user.hpp"
#include "server/forge_answer.hpp"
#include "server/rivozud_server.hpp"

namespace server {
namespace {

ToolResult whoami(const rivozud::Client& api) {
  return answer(pallo_core::user::get_current(api));
}

}  // namespace

void register_user_tools(ToolTable& table) {
  table.add("whoami", Tier::read, "Return the authenticated user for the configured Rivozud host.", &whoami);
}

}  // namespace server
