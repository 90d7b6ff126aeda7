// Argument records. A record lists its fields once, in declaration order:
//
//   struct RepoParams {
//     std::string owner;
//     std::string repo;
//     static constexpr auto record() {
//       return params::record<RepoParams>("RepoParams",
//           params::field("owner", &RepoParams::owner, "Repository owner ..."),
//           params::field("repo", &RepoParams::repo, "Repository name."));
//     }
//   };
//
// That one list drives both the decoder (params::decode) and the JSON Schema
// (params::schema, params::schema_text). The member's C++ type gives the field's kind:
//   std::string, std::int64_t, bool, std::vector<std::string>   required
//   std::optional<...> of those, of std::uint32_t or of TextMap  optional (null = absent)
//   std::vector<std::string> declared with params::field_default  list defaulting to []
//
// A text field declared with params::segment travels as one segment of a forge request's
// path. "." and ".." there would be read as dot segments on the way to the forge, so they
// are refused before any credential is read (params::dot_segment): by the tool table
// right after the tier gate, or, for a body with checks of its own before its forge
// client, right after those (server::PathCheck). Segment fields stand in the order their values take in the
// tool's request paths: the first offending one is the one named.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace server::params {

using TextMap = std::map<std::string, std::string>;

// The decoder's texts for one JSON value.
std::string describe(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
std::string missing_field(std::string_view key);

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// ---- value readers, one per kind -------------------------------------------------

// The kinds a field can have; each reader names its own.
enum class ValueKind : std::uint8_t { string, int64, uint32, boolean, strings, text_map };

template <class T>
struct Kind;

template <>
struct Kind<std::string> {
  static constexpr ValueKind kind = ValueKind::string;
  static std::optional<std::string> read(nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = std::move(v.get_ref<std::string&>());
    return std::nullopt;
  }
};

template <>
struct Kind<std::int64_t> {
  static constexpr ValueKind kind = ValueKind::int64;
  static std::optional<std::string> read(nlohmann::json& v, std::int64_t& out) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(v, "i64");
      out = static_cast<std::int64_t>(u);
      return std::nullopt;
    }
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return std::nullopt;
    }
    return invalid_type(v, "i64");
  }
};

template <>
struct Kind<std::uint32_t> {
  static constexpr ValueKind kind = ValueKind::uint32;
  static std::optional<std::string> read(nlohmann::json& v, std::uint32_t& out) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > UINT32_MAX) return invalid_value(v, "u32");
      out = static_cast<std::uint32_t>(u);
      return std::nullopt;
    }
    if (v.is_number_integer()) {
      // Parsed text holds non-negative integers as unsigned; a value built in code may not.
      auto i = v.get<std::int64_t>();
      if (i < 0 || i > static_cast<std::int64_t>(UINT32_MAX)) return invalid_value(v, "u32");
      out = static_cast<std::uint32_t>(i);
      return std::nullopt;
    }
    return invalid_type(v, "u32");
  }
};

template <>
struct Kind<bool> {
  static constexpr ValueKind kind = ValueKind::boolean;
  static std::optional<std::string> read(nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  }
};

template <>
struct Kind<std::vector<std::string>> {
  static constexpr ValueKind kind = ValueKind::strings;
  static std::optional<std::string> read(nlohmann::json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (auto& item : v) {
      if (!item.is_string()) return invalid_type(item, "a string");
      out.push_back(std::move(item.get_ref<std::string&>()));
    }
    return std::nullopt;
  }
};

template <>
struct Kind<TextMap> {
  static constexpr ValueKind kind = ValueKind::text_map;
  static std::optional<std::string> read(nlohmann::json& v, TextMap& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    out.clear();
    for (auto& [k, item] : v.items()) {
      if (!item.is_string()) return invalid_type(item, "a string");
      out.emplace(k, std::move(item.get_ref<std::string&>()));
    }
    return std::nullopt;
  }
};

// ---- fields ----------------------------------------------------------------------

enum class Presence { required, optional, defaulted };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  std::string_view description;
  bool defaulted = false;
  bool segment = false;  // the value travels as one path segment

  using Value = M;
};

template <class T>
struct OptionalOf {
  using type = void;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, std::string_view description) {
  return {key, member, description, false};
}

// A list of texts that is the empty list when absent (null is still refused).
template <class R>
constexpr Field<R, std::vector<std::string>> field_default(std::string_view key,
                                                           std::vector<std::string> R::*member,
                                                           std::string_view description) {
  return {key, member, description, true};
}

// A text (required or optional) that travels as one segment of a request path.
template <class R, class M>
  requires std::same_as<M, std::string> || std::same_as<M, std::optional<std::string>>
constexpr Field<R, M> segment(std::string_view key, M R::*member, std::string_view description) {
  return {key, member, description, false, true};
}

template <class R, class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class R, class... Fs>
constexpr Record<R, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>{fields...}};
}

// The same record for a tool that sends none of its fields in a path.
template <class R, class... Fs>
constexpr Record<R, Fs...> without_segments(Record<R, Fs...> rec) {
  std::apply([](auto&... f) { ((f.segment = false), ...); }, rec.fields);
  return rec;
}

namespace detail {

template <class R, class M>
constexpr Presence presence(const Field<R, M>& f) {
  if (f.defaulted) return Presence::defaulted;
  if constexpr (!std::is_void_v<typename OptionalOf<M>::type>) return Presence::optional;
  return Presence::required;
}

// Reads one value into the record's member; nullopt on success, else the text. The
// record may derive from the class that declares the member.
template <class R, class M>
std::optional<std::string> read_field(const Field<R, M>& f, std::type_identity_t<R>& rec, nlohmann::json& v) {
  using Inner = typename OptionalOf<M>::type;
  if constexpr (!std::is_void_v<Inner>) {
    if (v.is_null()) {
      (rec.*f.member).reset();
      return std::nullopt;
    }
    Inner inner{};
    if (auto err = Kind<Inner>::read(v, inner)) return err;
    rec.*f.member = std::move(inner);
    return std::nullopt;
  } else {
    return Kind<M>::read(v, rec.*f.member);
  }
}

}  // namespace detail

// Decodes a call's `arguments` (null: the empty object) into R, taking strings and lists
// out of it. On failure the text is the decoder's own ("missing field `owner`", ...).
template <class R>
std::expected<R, std::string> decode(nlohmann::json arguments) {
  constexpr auto rec = R::record();
  constexpr std::size_t n = std::tuple_size_v<decltype(rec.fields)>;
  R out{};
  bool seen[n ? n : 1] = {};
  if (arguments.is_object()) {
    // nlohmann::json keeps object members sorted by key bytes: the order we must walk.
    for (auto& [key, value] : arguments.items()) {
      std::optional<std::string> err;
      bool matched = false;
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            ((!matched && f.key == key
                  ? (matched = true, seen[i] = true,
                     err = detail::read_field(f, out, value), 0)
                  : 0,
              ++i),
             ...);
          },
          rec.fields);
      if (err) return std::unexpected(std::move(*err));
    }
  }
  std::optional<std::string> missing;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((!missing && !seen[i] && detail::presence(f) == Presence::required
              ? (missing = missing_field(f.key), 0)
              : 0,
          ++i),
         ...);
      },
      rec.fields);
  if (missing) return std::unexpected(std::move(*missing));
  return out;
}

// The first path value of a decoded record that is "." or "..", in field order (an
// optional one only when given); none when there is none.
template <class R>
std::optional<std::string_view> dot_segment(const R& rec) {
  constexpr auto record = R::record();
  std::optional<std::string_view> found;
  auto check = [&](std::string_view v) {
    if (!found && (v == "." || v == "..")) found = v;
  };
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!field.segment) return;
          const auto& value = rec.*field.member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            check(value);
          } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>) {
            if (value) check(*value);
          }
        };
        (one(f), ...);
      },
      record.fields);
  return found;
}

// ---- schemas ---------------------------------------------------------------------
//
// A record's schema is generated from a flat description of its fields (key, kind,
// presence, description) by code shared by every record, so each record adds a
// constant table and no code of its own.

struct FieldInfo {
  std::string_view key;
  ValueKind kind;
  Presence presence;
  std::string_view description;
};

struct RecordInfo {
  std::string_view title;
  std::span<const FieldInfo> fields;  // declaration order
};

namespace detail {

template <class R, class M>
constexpr FieldInfo field_info(const Field<R, M>& f) {
  using Inner = typename OptionalOf<M>::type;
  if constexpr (!std::is_void_v<Inner>)
    return {f.key, Kind<Inner>::kind, presence(f), f.description};
  else
    return {f.key, Kind<M>::kind, presence(f), f.description};
}

template <class R>
inline constexpr auto kFieldInfos = std::apply(
    [](const auto&... f) { return std::array<FieldInfo, sizeof...(f)>{field_info(f)...}; }, R::record().fields);

}  // namespace detail

template <class R>
constexpr RecordInfo record_info() {
  return {R::record().name, detail::kFieldInfos<R>};
}

// One RecordInfo object per record type, with a stable address.
template <class R>
inline constexpr RecordInfo kRecordInfo = record_info<R>();

// The input schema (draft 2020-12) as a JSON value: keys sorted, "required" in field
// order.
nlohmann::json schema_value(const RecordInfo& record);
// The same schema as compact JSON text, written directly: byte for byte the dump of
// schema_value.
std::string schema_text(const RecordInfo& record);

template <class R>
nlohmann::json schema() {
  return schema_value(record_info<R>());
}

template <class R>
std::string schema_text() {
  return schema_text(record_info<R>());
}

// Appends `text` as a JSON string escaped the way nlohmann's dump escapes valid UTF-8:
// the bytes kept as they are, '"' and '\\' and control characters escaped (\b \f \n
// \r \t, others as \u00xx).
void append_json_string(std::string& out, std::string_view text);

// The schema of a tool that takes no arguments.
nlohmann::json empty_schema();

}  // namespace server::params
