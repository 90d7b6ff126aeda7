// The issues tools: argument records, bodies and their registration.
#include "server/rivozud_server.hpp"

namespace server {

void register_issue_tools(ToolTable&) {}

}  // namespace server
