/*
 * Writes the tool listing into one string, in the order of the table's entries, and reuses the
 * schema text of a record already written.
 */
#include "server/tool_listing.hpp"

#include <unordered_map>
#include <utility>

namespace server {

std::string render_tools_list(const ToolTable& table) {
  const auto& entries = table.entries();
  std::string out;
  out.reserve(64 + entries.size() * 1024);
  out += R"({"tools":[)";
  // Tools of one record share its schema object: it is written once, then copied.
  std::unordered_map<const params::RecordInfo*, std::pair<std::size_t, std::size_t>> written;
  written.reserve(entries.size());
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += R"({"description":)";
    params::append_json_string(out, e.description);
    out += R"(,"inputSchema":)";
    // A tool without arguments has no record, so it gets a fixed empty object schema.
    if (!e.record) {
      out += R"({"properties":{},"type":"object"})";
    } else if (auto it = written.find(e.record); it != written.end()) {
      // The position is kept as an offset, not a pointer, because the string may move as it grows.
      const auto [offset, length] = it->second;
      out.reserve(out.size() + length);  // the copy below then never moves its source
      out.append(out.data() + offset, length);
    } else {
      std::size_t offset = out.size();
      out += params::schema_text(*e.record);
      // The length is taken after the schema has been appended, so it covers exactly the schema
      // text.
      written.emplace(e.record, std::pair{offset, out.size() - offset});
    }
    out += R"(,"name":)";
    params::append_json_string(out, e.name);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace server
