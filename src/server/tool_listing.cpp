#include "server/tool_listing.hpp"

#include <charconv>
#include <unordered_map>
#include <utility>

namespace server {

namespace {

using json = nlohmann::json;

// Compact JSON of a schema value, as nlohmann's dump() writes it, without its
// serializer's per-character output: members in the object's (sorted) order.
void append_compact(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      char sep = '{';
      for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
        out += sep;
        sep = ',';
        params::append_json_string(out, key);
        out += ':';
        append_compact(out, item);
      }
      if (sep == '{') out += '{';
      out += '}';
      return;
    }
    case json::value_t::array: {
      char sep = '[';
      for (const auto& item : v.get_ref<const json::array_t&>()) {
        out += sep;
        sep = ',';
        append_compact(out, item);
      }
      if (sep == '[') out += '[';
      out += ']';
      return;
    }
    case json::value_t::string: params::append_json_string(out, v.get_ref<const std::string&>()); return;
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      char buf[24];
      auto [end, ec] = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                              : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, end);
      return;
    }
    default: out += v.dump(); return;  // floats and the rest: nlohmann's own text
  }
}

}  // namespace

std::string render_tools_list(const ToolTable& table) {
  const auto& entries = table.entries();
  std::string out;
  out.reserve(64 + entries.size() * 1024);
  out += R"({"tools":[)";
  // Tools of one record share its schema object: it is written once, then copied.
  std::unordered_map<const nlohmann::json*, std::pair<std::size_t, std::size_t>> written;
  written.reserve(entries.size());
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += R"({"description":)";
    params::append_json_string(out, e.description);
    out += R"(,"inputSchema":)";
    if (auto it = written.find(e.input_schema); it != written.end()) {
      const auto [offset, length] = it->second;
      out.reserve(out.size() + length);  // the copy below then never moves its source
      out.append(out.data() + offset, length);
    } else {
      std::size_t offset = out.size();
      append_compact(out, *e.input_schema);
      written.emplace(e.input_schema, std::pair{offset, out.size() - offset});
    }
    out += R"(,"name":)";
    params::append_json_string(out, e.name);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace server
