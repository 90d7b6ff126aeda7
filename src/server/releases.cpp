// The releases tools: argument records, bodies and their registration.
#include "server/rivozud_server.hpp"

namespace server {

void register_release_tools(ToolTable&) {}

}  // namespace server
