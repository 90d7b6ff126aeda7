// Build-time generator: reads the forge's API description (swagger 2.0) and writes the
// C++ tables declared in rivozud-api/tables.hpp.
//
//   kr_forge_tablegen <rivozud-api.json> <out.cpp>
//
// Kept as a .cc file so that the folder's library glob (*.cpp) does not pick it up.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct Node {
  std::string kind;
  int arg = 0;
};
struct FieldOut {
  std::string name;
  int type;
};
struct DefOut {
  std::string name;
  int type = -1;
  std::vector<FieldOut> fields;
  const json* schema = nullptr;
};

struct Gen {
  std::vector<Node> nodes;
  std::map<std::pair<std::string, int>, int> node_index;
  std::vector<DefOut> defs;  // sorted by name once collected
  std::map<std::string, int> def_index;

  int node(const std::string& kind, int arg = 0) {
    auto key = std::make_pair(kind, arg);
    auto it = node_index.find(key);
    if (it != node_index.end()) return it->second;
    nodes.push_back({kind, arg});
    node_index.emplace(key, static_cast<int>(nodes.size() - 1));
    return static_cast<int>(nodes.size() - 1);
  }

  int ref(const std::string& r) {
    const std::string prefix = "#/definitions/";
    if (r.rfind(prefix, 0) != 0) throw std::runtime_error("unsupported $ref " + r);
    auto it = def_index.find(r.substr(prefix.size()));
    if (it == def_index.end()) throw std::runtime_error("unknown definition " + r);
    return node("Ref", it->second);
  }

  std::vector<FieldOut> record_fields(const json& schema, const std::string& context) {
    std::vector<FieldOut> out;
    if (schema.contains("properties")) {
      for (auto& [name, prop] : schema["properties"].items())
        out.push_back({name, type_of(prop, context + "." + name)});
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
  }

  int type_of(const json& s, const std::string& context) {
    if (s.contains("$ref")) return ref(s["$ref"].get<std::string>());
    if (s.contains("allOf") || s.contains("oneOf") || s.contains("anyOf"))
      throw std::runtime_error("unsupported composition at " + context);
    std::string t = s.value("type", "");
    if (t == "string") return node("String");
    if (t == "integer") return node(s.value("format", "") == "uint64" ? "UInt64" : "Int64");
    if (t == "number") return node("Number");
    if (t == "boolean") return node("Bool");
    if (t == "array") return node("Array", s.contains("items") ? type_of(s["items"], context + "[]") : node("Any"));
    if (s.contains("additionalProperties")) {
      const json& ap = s["additionalProperties"];
      if (ap.is_boolean()) return node("AnyObject");
      return node("Map", type_of(ap, context + "{}"));
    }
    if (s.contains("properties")) {
      // An inline object: a synthetic definition named after where it stands.
      DefOut d;
      d.name = context;
      d.schema = &s;
      defs.push_back(d);
      int idx = static_cast<int>(defs.size() - 1);
      def_index[context] = idx;
      auto fields = record_fields(s, context);
      defs[idx].fields = std::move(fields);
      defs[idx].type = node("Record", idx);
      return node("Ref", idx);
    }
    if (t == "object") return node("AnyObject");
    if (t.empty()) return node("Any");
    throw std::runtime_error("unsupported type " + t + " at " + context);
  }
};

std::string status_use(const json& resp, int status) {
  if (resp.contains("$ref")) {
    std::string r = resp["$ref"].get<std::string>();
    std::string name = r.substr(r.rfind('/') + 1);
    static const std::map<std::string, std::string> kinds = {
        {"error", "Api"},
        {"EmptyRepository", "Api"},
        {"forbidden", "AccessDenied"},
        {"invalidTopicsError", "InvalidTopics"},
        {"notFound", "NotFound"},
        {"repoArchivedError", "RepoArchived"},
        {"unauthorized", "Unauthorized"},
        {"validationError", "Validation"},
    };
    auto it = kinds.find(name);
    if (it != kinds.end()) return it->second;
    return "Status";
  }
  // Inline error answers are read by their status.
  switch (status) {
    case 401: return "Unauthorized";
    case 403: return "AccessDenied";
    case 404: return "NotFound";
    case 422: return "Validation";
    case 423: return "RepoArchived";
    default: return "Status";
  }
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kr_forge_tablegen <api.json> <out.cpp>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    json api = json::parse(in);
    Gen g;

    // Named definitions first, so that refs resolve to stable indices; synthetic
    // (inline) ones are appended while types are built, then everything is sorted.
    for (auto& [name, schema] : api["definitions"].items()) {
      DefOut d;
      d.name = name;
      d.schema = &schema;
      g.defs.push_back(d);
      g.def_index[name] = static_cast<int>(g.defs.size() - 1);
    }
    std::size_t named = g.defs.size();
    for (std::size_t i = 0; i < named; ++i) {
      const json& s = *g.defs[i].schema;
      bool is_record = s.value("type", "") == "object" && !s.contains("additionalProperties") &&
                       !s.contains("$ref");
      if (is_record) {
        auto fields = g.record_fields(s, g.defs[i].name);
        g.defs[i].fields = std::move(fields);
        g.defs[i].type = g.node("Record", static_cast<int>(i));
      } else {
        g.defs[i].type = g.type_of(s, g.defs[i].name);
      }
    }

    // Sort definitions by name and renumber Ref/Record arguments.
    std::vector<int> order(g.defs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return g.defs[a].name < g.defs[b].name; });
    std::vector<int> new_index(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) new_index[order[i]] = static_cast<int>(i);
    for (auto& n : g.nodes)
      if (n.kind == "Ref" || n.kind == "Record") n.arg = new_index[n.arg];

    std::ostringstream out;
    out << "// Generated by kr_forge_tablegen from rivozud-api.json. Do not edit.\n"
        << "#include \"rivozud-api/tables.hpp\"\n\n#include <algorithm>\n\n"
        << "namespace rivozud::tables {\nnamespace {\n\n";
    out << "constexpr TypeNode kTypes[] = {\n";
    for (auto& n : g.nodes) out << "    {TypeKind::" << n.kind << ", " << n.arg << "},\n";
    out << "};\n\nconstexpr Field kFields[] = {\n";
    std::vector<std::pair<int, int>> field_ranges;
    int next = 0;
    for (int i : order) {
      field_ranges.emplace_back(next, static_cast<int>(g.defs[i].fields.size()));
      for (auto& f : g.defs[i].fields) out << "    {" << quoted(f.name) << ", " << f.type << "},\n";
      next += static_cast<int>(g.defs[i].fields.size());
    }
    out << "};\n\nconstexpr Definition kDefinitions[] = {\n";
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto& d = g.defs[order[k]];
      out << "    {" << quoted(d.name) << ", " << d.type << ", " << field_ranges[k].first << ", "
          << field_ranges[k].second << "},\n";
    }
    out << "};\n\n";

    // Endpoints: "METHOD /path" sorted; statuses as documented.
    std::vector<std::tuple<std::string, std::vector<std::pair<int, std::string>>>> eps;
    for (auto& [path, methods] : api["paths"].items()) {
      for (auto& [method, op] : methods.items()) {
        if (method == "parameters") continue;
        std::string m = method;
        std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
        std::vector<std::pair<int, std::string>> sts;
        for (auto& [code, resp] : op["responses"].items()) {
          if (code == "default") continue;
          int status = std::stoi(code);
          sts.emplace_back(status, status >= 200 && status < 300 ? "Success" : status_use(resp, status));
        }
        std::sort(sts.begin(), sts.end());
        eps.emplace_back(m + " " + path, std::move(sts));
      }
    }
    std::sort(eps.begin(), eps.end());
    out << "constexpr StatusEntry kStatuses[] = {\n";
    for (auto& [key, sts] : eps)
      for (auto& [status, use] : sts) out << "    {" << status << ", StatusUse::" << use << "},\n";
    out << "};\n\nconstexpr Endpoint kEndpoints[] = {\n";
    int first = 0;
    for (auto& [key, sts] : eps) {
      out << "    {" << quoted(key) << ", " << first << ", " << sts.size() << "},\n";
      first += static_cast<int>(sts.size());
    }
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const TypeNode> types() { return kTypes; }\n"
        << "std::span<const Field> fields() { return kFields; }\n"
        << "std::span<const Definition> definitions() { return kDefinitions; }\n"
        << "std::span<const StatusEntry> statuses() { return kStatuses; }\n"
        << "std::span<const Endpoint> endpoints() { return kEndpoints; }\n\n"
        << "}  // namespace rivozud::tables\n";

    std::string text = out.str();
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
      o << text;
      if (!o) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kr_forge_tablegen: " << e.what() << "\n";
    return 1;
  }
}
