// The tools/list answer of a tool table, written straight as text: {"tools":[...]}
// with every descriptor's keys in ascending order ("description", "inputSchema",
// "name"), compact, byte for byte what nlohmann's dump of the same objects gives.
// Rendering it through nlohmann trees deep-copies every schema once per tool, which
// at start-up cost tens of microseconds per tool.
#pragma once

#include <string>
#include <string_view>

#include "server/tool_table.hpp"

namespace server {

std::string render_tools_list(const ToolTable& table);


}  // namespace server
