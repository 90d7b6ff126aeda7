// The users tools: argument records, bodies and their registration.
#include "server/rivozud_server.hpp"

namespace server {

void register_user_tools(ToolTable&) {}

}  // namespace server
