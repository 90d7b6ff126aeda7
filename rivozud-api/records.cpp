// Forge records: JSON answers decoded against the generated definitions and rendered
// in the record's own field order; option bodies with every member.
#include <algorithm>
#include <limits>

#include "rivozud-api/client.hpp"
#include "rivozud-api/records.hpp"
#include "rivozud-api/tables.hpp"

namespace rivozud {
namespace tables {

// Looks up record definitions and endpoints by binary search in constant tables, and uses the
// definitions to turn parsed JSON into ordered records or to build option bodies. Decoding
// recurses through the value and the type table side by side, and a mismatch anywhere returns
// false up through the whole recursion, where decode_as turns it into one BadStructure error.
// Single records and lists share that path and differ only in a flag. Option bodies check member
// names but not value types. The lookups and the field walk rely on the tables being sorted
// ascending by name or key.
const Definition* find_definition(std::string_view name) {
  auto defs = definitions();
  auto it = std::lower_bound(defs.begin(), defs.end(), name,
                             [](const Definition& d, std::string_view n) { return d.name < n; });
  // lower_bound gives the first name not less than the wanted one, so an absent name lands on its
  // neighbour or on the end. Both have to be ruled out before the entry is returned.
  if (it == defs.end() || it->name != name) return nullptr;
  return &*it;
}

// The key is the method, one blank and the unfilled template, so "GET" with "/x" searches for "GET
// /x". The spelling must match the table exactly, placeholders included; otherwise the result is
// null.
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

// Holds only views of the tables and changes nothing while decoding, so one instance can serve a
// whole list. The meaning of a node's arg depends on its kind: for Ref and Record it indexes defs,
// for Array and Map it indexes types. When a call returns false, out may be half filled and has to
// be dropped.
struct Decoder {
  std::span<const tables::TypeNode> types = tables::types();
  std::span<const tables::Field> fields = tables::fields();
  std::span<const tables::Definition> defs = tables::definitions();

  // `depth` counts the arrays and objects around v; a container kept deeper than
  // kMaxDepth fails, as it does when the answer is read from its text.
  static bool too_deep(const nlohmann::json& v, std::size_t depth) {
    // With the limit at 512, a container with 511 others around it passes and one with 512 around
    // it fails. Scalars pass at whatever depth they are found.
    return (v.is_object() || v.is_array()) && depth + 1 > kMaxDepth;
  }

  // Any JSON value as it is; objects keep the reader's (ascending) key order.
  static bool copy_any(const nlohmann::json& v, std::size_t depth, Json& out) {
    if (too_deep(v, depth)) return false;
    if (v.is_object()) {
      out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      obj.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The member is appended empty and then filled in place, which avoids building a subtree
        // and moving it. The recursive call writes only to that child, so the reference from
        // back() stays valid meanwhile.
        obj.push_back({it.key(), Json()});
        if (!copy_any(it.value(), depth + 1, obj.back().second)) return false;
      }
      return true;
    }
    if (v.is_array()) {
      out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      arr.reserve(v.size());
      for (const auto& item : v) {
        arr.emplace_back();
        if (!copy_any(item, depth + 1, arr.back())) return false;
      }
      return true;
    }
    out = Json(v);  // a scalar: same kind, same value
    return true;
  }

  // Null is accepted for every type before the type is looked at, so the cases below deal only
  // with real values. Callers that need an actual record must refuse null themselves, as decode_as
  // does.
  bool decode(const nlohmann::json& v, std::uint16_t type, Json& out, std::size_t depth) const {
    if (v.is_null()) {
      out = nullptr;
      return true;
    }
    const auto& node = types[type];
    switch (node.kind) {
      case TypeKind::Any:
        return copy_any(v, depth, out);
      case TypeKind::AnyObject:
        if (!v.is_object()) return false;
        return copy_any(v, depth, out);
      case TypeKind::String:
        if (!v.is_string()) return false;
        out = v.get_ref<const std::string&>();
        return true;
      case TypeKind::Int64:
        // The unsigned test comes first because the library's is_number_integer is also true for
        // unsigned values. 9223372036854775807 passes here, while one more fails instead of
        // wrapping to a negative number.
        if (v.is_number_unsigned()) {
          if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
          out = v.get<std::int64_t>();
          return true;
        }
        // A number written with a fraction or exponent, such as 1.0, is stored as floating point
        // and is refused, even when its value is whole.
        if (!v.is_number_integer()) return false;
        out = v.get<std::int64_t>();
        return true;
      case TypeKind::UInt64:
        if (v.is_number_unsigned()) {
          out = v.get<std::uint64_t>();
          return true;
        }
        // A signed value can still be non-negative when the document was built in code instead of
        // parsed. 5 is converted and -1 fails.
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return false;
        out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return true;
      case TypeKind::Number:
        if (!v.is_number()) return false;
        // The number keeps the kind it had in the source: 3 stays an integer and 3.5 a floating
        // value.
        out = Json(v);
        return true;
      case TypeKind::Bool:
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
      case TypeKind::Ref:
        // Following a reference enters no container, so depth is passed on unchanged.
        return decode(v, defs[node.arg].type, out, depth);
      case TypeKind::Record:
        return decode_fields(v, defs[node.arg], out, depth);
      case TypeKind::Array: {
        if (!v.is_array() || too_deep(v, depth)) return false;
        out = Json::array();
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(v.size());
        for (const auto& item : v) {
          arr.emplace_back();
          if (!decode(item, node.arg, arr.back(), depth + 1)) return false;
        }
        return true;
      }
      case TypeKind::Map: {
        if (!v.is_object() || too_deep(v, depth)) return false;
        out = Json::object();
        auto& obj = out.get_ref<Json::object_t&>();
        obj.reserve(v.size());
        // The source's keys are unique and ascending: append in that order.
        for (auto it = v.begin(); it != v.end(); ++it) {
          obj.push_back({it.key(), Json()});
          if (!decode(it.value(), node.arg, obj.back().second, depth + 1)) return false;
        }
        return true;
      }
    }
    return false;
  }

  // The result has exactly the definition's members in table order. A member absent from the
  // source stays null, and a source key the definition does not know is skipped without an error.
  bool decode_fields(const nlohmann::json& v, const tables::Definition& def, Json& out, std::size_t depth) const {
    if (!v.is_object() || too_deep(v, depth)) return false;
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    obj.reserve(def.field_count);
    const auto& src = v.get_ref<const nlohmann::json::object_t&>();
    // Both the record's fields and the source's keys are in ascending byte order:
    // one merging walk finds every field without a lookup.
    auto it = src.begin();
    for (std::uint16_t i = 0; i < def.field_count; ++i) {
      const auto& f = fields[def.first_field + i];
      // ordered_map::emplace searches linearly; the fields come in order and are
      // unique, so append directly.
      obj.push_back({std::string(f.name), Json()});
      while (it != src.end() && std::string_view(it->first) < f.name) ++it;
      // The iterator stays put when the names differ, because the key it stopped at may belong to
      // a later field. With fields b and d and source keys a, c and d, field b skips a, stops at c
      // and stays null; field d then skips c and matches.
      if (it == src.end() || it->first != f.name) continue;
      if (!decode(it->second, f.type, obj.back().second, depth + 1)) return false;
    }
    return true;
  }
};

Error bad_structure() { return Error{ErrorKind::BadStructure, 0, std::nullopt}; }

Error usage(std::string message) { return Error{ErrorKind::Usage, 0, std::move(message)}; }

// An unknown definition is the caller's mistake and gives a Usage error before the value is
// examined. In list form one bad entry fails the whole list, while an empty array gives an empty
// list. Entries start at depth 1 because the list itself is the first container.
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
      if (item.is_null() || !d.decode(item, def->type, arr.back(), 1)) return std::unexpected(bad_structure());
    }
    return out;
  }
  if (value.is_null() || !d.decode(value, def->type, out, 0)) return std::unexpected(bad_structure());
  return out;
}

}  // namespace

Result<Json> decode_record(std::string_view definition, const nlohmann::json& value) {
  return decode_as(definition, value, false);
}

Result<Json> decode_list(std::string_view definition, const nlohmann::json& value) {
  return decode_as(definition, value, true);
}

// Names are checked before anything is built, so an unknown one fails the whole call. Members that
// were not given are still written, as null.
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
  // Walking the table's fields rather than the given members fixes the output order whatever the
  // caller's order was. Given a=1 and then a=2, the inner loop runs to its end and leaves 2.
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
  // The other overload needs owned strings, and the elements of an initializer list are const, so
  // names and values are copied here.
  std::vector<std::pair<std::string, Json>> v;
  v.reserve(members.size());
  for (const auto& [name, value] : members) v.emplace_back(std::string(name), value);
  return option(definition, v);
}

}  // namespace rivozud
