// Input schemas of the argument records, generated from each record's field table:
// as a JSON value (lookups, tests) and as text written directly (the tools/list
// answer), the two agreeing byte for byte.
#include <algorithm>
#include <array>

#include "server/params.hpp"

namespace server::params {

namespace {

using json = nlohmann::json;

// The trailing return only serves a value outside the enumerators. With no default case, the
// compiler can warn when a new kind is left out.
std::string_view type_name(ValueKind k) {
  switch (k) {
    case ValueKind::string: return "string";
    case ValueKind::int64:
    case ValueKind::uint32: return "integer";
    case ValueKind::boolean: return "boolean";
    case ValueKind::strings: return "array";
    case ValueKind::text_map: return "object";
  }
  return "string";
}

// An empty result means the kind has no format, and both writers then leave the key out.
std::string_view format_name(ValueKind k) {
  if (k == ValueKind::int64) return "int64";
  if (k == ValueKind::uint32) return "uint32";
  return {};
}

// The fields in ascending key order, a repeated key kept once (its last declaration,
// as a map assignment would leave it).
std::vector<const FieldInfo*> sorted_fields(std::span<const FieldInfo> fields) {
  // Works on pointers into the record's own field table, so the result is valid only as long as
  // that table. For keys b, a, b the sort gives a, b, b, and the pass below keeps a and the second
  // b.
  std::vector<const FieldInfo*> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(&f);
  // The sort must be stable: it keeps equal keys in declaration order, so the last of a run is the
  // last declared.
  std::stable_sort(out.begin(), out.end(), [](const FieldInfo* a, const FieldInfo* b) { return a->key < b->key; });
  std::vector<const FieldInfo*> unique;
  unique.reserve(out.size());
  // An entry survives only if it is the final one or the next key differs, which drops all but the
  // last of each run.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i + 1 == out.size() || out[i + 1]->key != out[i]->key) unique.push_back(out[i]);
  return unique;
}

// Object members go in already sorted, so each insertion lands at the end.
void put(json::object_t& o, std::string_view key, json value) {
  // The end hint makes each insertion cheap, but a key already present would keep its old value,
  // so callers must not put a key twice.
  o.emplace_hint(o.end(), std::string(key), std::move(value));
}

json type_only(std::string_view type) {
  json v(json::value_t::object);
  put(v.get_ref<json::object_t&>(), "type", json(type));
  return v;
}

// The puts follow ascending key order, from additionalProperties to type, and append_property_text
// writes the same keys under the same conditions. A key added to one must be added to the other at
// the same place, or the two forms stop agreeing.
json property_value(const FieldInfo& f) {
  json v(json::value_t::object);
  auto& o = v.get_ref<json::object_t&>();
  const bool nullable = f.presence == Presence::optional;
  if (f.kind == ValueKind::text_map) put(o, "additionalProperties", type_only("string"));
  if (nullable) put(o, "default", json());
  // Presence is either optional or defaulted, so `default` is put at most once. A defaulted field
  // shows an empty array whatever its kind.
  if (f.presence == Presence::defaulted) put(o, "default", json(json::value_t::array));
  if (!f.description.empty()) put(o, "description", json(f.description));
  if (auto format = format_name(f.kind); !format.empty()) put(o, "format", json(format));
  if (f.kind == ValueKind::strings) put(o, "items", type_only("string"));
  if (f.kind == ValueKind::uint32) put(o, "minimum", json(0));
  if (nullable) {
    // An optional field accepts null as well, so its type becomes a pair such as
    // ["string","null"].
    json types(json::value_t::array);
    auto& a = types.get_ref<json::array_t&>();
    a.reserve(2);
    a.emplace_back(type_name(f.kind));
    a.emplace_back("null");
    put(o, "type", std::move(types));
  } else {
    put(o, "type", json(type_name(f.kind)));
  }
  return v;
}

// An optional uint32 without a description comes out as
// {"default":null,"format":"uint32","minimum":0,"type":["integer","null"]}.
void append_property_text(std::string& out, const FieldInfo& f) {
  const bool nullable = f.presence == Presence::optional;
  // The first key is preceded by the opening brace and later ones by a comma. `type` is written
  // unconditionally, so the brace is opened even when no other key applies.
  char sep = '{';
  auto key = [&](std::string_view k) {
    out += sep;
    sep = ',';
    out += '"';
    // Key names here are plain literals, so they need no escaping, unlike the description.
    out += k;
    out += "\":";
  };
  if (f.kind == ValueKind::text_map) {
    key("additionalProperties");
    out += R"({"type":"string"})";
  }
  if (nullable) {
    key("default");
    out += "null";
  }
  if (f.presence == Presence::defaulted) {
    key("default");
    out += "[]";
  }
  if (!f.description.empty()) {
    key("description");
    append_json_string(out, f.description);
  }
  if (auto format = format_name(f.kind); !format.empty()) {
    key("format");
    out += '"';
    out += format;
    out += '"';
  }
  if (f.kind == ValueKind::strings) {
    key("items");
    out += R"({"type":"string"})";
  }
  if (f.kind == ValueKind::uint32) {
    key("minimum");
    out += '0';
  }
  key("type");
  if (nullable) out += '[';
  out += '"';
  out += type_name(f.kind);
  out += '"';
  if (nullable) out += R"(,"null"])";
  out += '}';
}

}  // namespace

json schema_value(const RecordInfo& record) {
  json props(json::value_t::object);
  auto& p = props.get_ref<json::object_t&>();
  for (const FieldInfo* f : sorted_fields(record.fields)) put(p, f->key, property_value(*f));
  // The required names keep their declaration order and are not sorted, since the order of an
  // array shows in the output. schema_text walks the same list.
  json required(json::value_t::array);
  for (const auto& f : record.fields)
    if (f.presence == Presence::required) required.get_ref<json::array_t&>().emplace_back(f.key);

  json s(json::value_t::object);
  auto& o = s.get_ref<json::object_t&>();
  put(o, "$schema", json(kSchemaDialect));
  put(o, "properties", std::move(props));
  // A record with no required field has no `required` key at all, rather than an empty array.
  if (!required.empty()) put(o, "required", std::move(required));
  put(o, "title", json(record.title));
  put(o, "type", json("object"));
  return s;
}

std::string schema_text(const RecordInfo& record) {
  std::string out;
  // The size is only a guess to save reallocations; longer descriptions simply make the string
  // grow.
  out.reserve(128 + record.fields.size() * 128);
  out += R"({"$schema":")";
  out += kSchemaDialect;
  out += R"(","properties":{)";
  bool first = true;
  for (const FieldInfo* f : sorted_fields(record.fields)) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, f->key);
    out += ':';
    append_property_text(out, *f);
  }
  out += '}';
  first = true;
  for (const auto& f : record.fields) {
    if (f.presence != Presence::required) continue;
    // The first required field opens the array and later ones add a comma. If none was found,
    // `first` is still true and the closing bracket below is left out with the rest.
    out += first ? R"(,"required":[)" : ",";
    first = false;
    append_json_string(out, f.key);
  }
  if (!first) out += ']';
  out += R"(,"title":)";
  append_json_string(out, record.title);
  out += R"(,"type":"object"})";
  return out;
}

// Copies runs of ordinary bytes whole and breaks off only at a byte that needs escaping. For a"b
// the quote at index 1 flushes a, writes \" and sets plain to 2, and the final append adds b.
// Bytes from 0x80 up pass through, so UTF-8 text stays as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative, fall below 0x20 and be escaped as
    // control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

}  // namespace server::params
