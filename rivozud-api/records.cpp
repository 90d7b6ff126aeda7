// Forge records: JSON answers decoded against the generated definitions and rendered
// in the record's own field order; option bodies with every member.
#include <algorithm>
#include <limits>

#include "rivozud-api/client.hpp"
#include "rivozud-api/tables.hpp"

namespace rivozud {
namespace tables {

const Definition* find_definition(std::string_view name) {
  auto defs = definitions();
  auto it = std::lower_bound(defs.begin(), defs.end(), name,
                             [](const Definition& d, std::string_view n) { return d.name < n; });
  if (it == defs.end() || it->name != name) return nullptr;
  return &*it;
}

const Endpoint* find_endpoint(std::string_view method, std::string_view path_template) {
  auto eps = endpoints();
  std::string key;
  key.reserve(method.size() + 1 + path_template.size());
  key.append(method).append(" ").append(path_template);
  auto it = std::lower_bound(eps.begin(), eps.end(), std::string_view(key),
                             [](const Endpoint& e, std::string_view k) { return e.key < k; });
  if (it == eps.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace tables

namespace {

using tables::TypeKind;

struct Decoder {
  std::span<const tables::TypeNode> types = tables::types();
  std::span<const tables::Field> fields = tables::fields();
  std::span<const tables::Definition> defs = tables::definitions();

  // Any JSON value as it is; objects keep the reader's (ascending) key order.
  static Json copy_any(const nlohmann::json& v) { return Json(v); }

  bool decode(const nlohmann::json& v, std::uint16_t type, Json& out) const {
    if (v.is_null()) {
      out = nullptr;
      return true;
    }
    const auto& node = types[type];
    switch (node.kind) {
      case TypeKind::Any:
        out = copy_any(v);
        return true;
      case TypeKind::AnyObject:
        if (!v.is_object()) return false;
        out = copy_any(v);
        return true;
      case TypeKind::String:
        if (!v.is_string()) return false;
        out = v.get_ref<const std::string&>();
        return true;
      case TypeKind::Int64:
        if (v.is_number_unsigned()) {
          if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
          out = v.get<std::int64_t>();
          return true;
        }
        if (!v.is_number_integer()) return false;
        out = v.get<std::int64_t>();
        return true;
      case TypeKind::UInt64:
        if (v.is_number_unsigned()) {
          out = v.get<std::uint64_t>();
          return true;
        }
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return false;
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return true;
      case TypeKind::Number:
        if (!v.is_number()) return false;
        out = copy_any(v);
        return true;
      case TypeKind::Bool:
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
      case TypeKind::Ref:
        return decode(v, defs[node.arg].type, out);
      case TypeKind::Record:
        return decode_fields(v, defs[node.arg], out);
      case TypeKind::Array: {
        if (!v.is_array()) return false;
        out = Json::array();
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(v.size());
        for (const auto& item : v) {
          arr.emplace_back();
          if (!decode(item, node.arg, arr.back())) return false;
        }
        return true;
      }
      case TypeKind::Map: {
        if (!v.is_object()) return false;
        out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
          Json value;
          if (!decode(it.value(), node.arg, value)) return false;
          out.emplace(it.key(), std::move(value));
        }
        return true;
      }
    }
    return false;
  }

  bool decode_fields(const nlohmann::json& v, const tables::Definition& def, Json& out) const {
    if (!v.is_object()) return false;
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    obj.reserve(def.field_count);
    const auto& src = v.get_ref<const nlohmann::json::object_t&>();
    for (std::uint16_t i = 0; i < def.field_count; ++i) {
      const auto& f = fields[def.first_field + i];
      // ordered_map::emplace searches linearly; the fields come in order and are
      // unique, so append directly.
      obj.push_back({std::string(f.name), Json()});
      auto it = src.find(std::string(f.name));
      if (it == src.end()) continue;
      if (!decode(it->second, f.type, obj.back().second)) return false;
    }
    return true;
  }
};

Error bad_structure() { return Error{ErrorKind::BadStructure, 0, std::nullopt}; }

Error usage(std::string message) { return Error{ErrorKind::Usage, 0, std::move(message)}; }

Result<Json> decode_as(std::string_view definition, const nlohmann::json& value, bool as_list) {
  const auto* def = tables::find_definition(definition);
  if (!def) return std::unexpected(usage("unknown forge record `" + std::string(definition) + "`"));
  Decoder d;
  Json out;
  if (as_list) {
    if (!value.is_array()) return std::unexpected(bad_structure());
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(value.size());
    for (const auto& item : value) {
      arr.emplace_back();
      // A list's entries are records: null is not a record.
      if (item.is_null() || !d.decode(item, def->type, arr.back())) return std::unexpected(bad_structure());
    }
    return out;
  }
  if (value.is_null() || !d.decode(value, def->type, out)) return std::unexpected(bad_structure());
  return out;
}

}  // namespace

Result<Json> decode_record(std::string_view definition, const nlohmann::json& value) {
  return decode_as(definition, value, false);
}

Result<Json> decode_list(std::string_view definition, const nlohmann::json& value) {
  return decode_as(definition, value, true);
}

Result<Json> option(std::string_view definition, const std::vector<std::pair<std::string, Json>>& members) {
  const auto* def = tables::find_definition(definition);
  if (!def) return std::unexpected(usage("unknown forge record `" + std::string(definition) + "`"));
  auto fs = tables::fields().subspan(def->first_field, def->field_count);
  for (const auto& [name, value] : members) {
    bool known = std::any_of(fs.begin(), fs.end(), [&](const auto& f) { return f.name == name; });
    if (!known)
      return std::unexpected(
          usage("`" + name + "` is not a member of " + std::string(definition)));
  }
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  for (const auto& f : fs) {
    obj.push_back({std::string(f.name), Json()});
    // The last value given for a member wins.
    for (const auto& [name, value] : members)
      if (name == f.name) obj.back().second = value;
  }
  return out;
}

Result<Json> option(std::string_view definition,
                    std::initializer_list<std::pair<std::string_view, Json>> members) {
  std::vector<std::pair<std::string, Json>> v;
  v.reserve(members.size());
  for (const auto& [name, value] : members) v.emplace_back(std::string(name), value);
  return option(definition, v);
}

}  // namespace rivozud
