// The packages tools: argument records, bodies and their registration.
#include "server/rivozud_server.hpp"

namespace server {

void register_package_tools(ToolTable&) {}

}  // namespace server
