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
// (params::schema). The member's C++ type gives the field's kind:
//   std::string, std::int64_t, bool, std::vector<std::string>   required
//   std::optional<...> of those, of std::uint32_t or of TextMap  optional (null = absent)
//   std::vector<std::string> declared with params::field_default  list defaulting to []
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

template <class T>
struct Kind;

template <>
struct Kind<std::string> {
  static std::optional<std::string> read(nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = std::move(v.get_ref<std::string&>());
    return std::nullopt;
  }
  static nlohmann::json schema() { return {{"type", "string"}}; }
};

template <>
struct Kind<std::int64_t> {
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
  static nlohmann::json schema() { return {{"type", "integer"}, {"format", "int64"}}; }
};

template <>
struct Kind<std::uint32_t> {
  static std::optional<std::string> read(nlohmann::json& v, std::uint32_t& out) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > UINT32_MAX) return invalid_value(v, "u32");
      out = static_cast<std::uint32_t>(u);
      return std::nullopt;
    }
    if (v.is_number_integer()) return invalid_value(v, "u32");  // negative
    return invalid_type(v, "u32");
  }
  static nlohmann::json schema() {
    return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
  }
};

template <>
struct Kind<bool> {
  static std::optional<std::string> read(nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  }
  static nlohmann::json schema() { return {{"type", "boolean"}}; }
};

template <>
struct Kind<std::vector<std::string>> {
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
  static nlohmann::json schema() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }
};

template <>
struct Kind<TextMap> {
  static std::optional<std::string> read(nlohmann::json& v, TextMap& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    out.clear();
    for (auto& [k, item] : v.items()) {
      if (!item.is_string()) return invalid_type(item, "a string");
      out.emplace(k, std::move(item.get_ref<std::string&>()));
    }
    return std::nullopt;
  }
  static nlohmann::json schema() {
    return {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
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

template <class R, class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class R, class... Fs>
constexpr Record<R, Fs...> record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>{fields...}};
}

namespace detail {

template <class R, class M>
Presence presence(const Field<R, M>& f) {
  if (f.defaulted) return Presence::defaulted;
  if constexpr (!std::is_void_v<typename OptionalOf<M>::type>) return Presence::optional;
  return Presence::required;
}

// Reads one value into the record's member; nullopt on success, else the text.
template <class R, class M>
std::optional<std::string> read_field(const Field<R, M>& f, R& rec, nlohmann::json& v) {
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

template <class R, class M>
nlohmann::json field_schema(const Field<R, M>& f) {
  using Inner = typename OptionalOf<M>::type;
  nlohmann::json s;
  if constexpr (!std::is_void_v<Inner>) {
    s = Kind<Inner>::schema();
    s["type"] = nlohmann::json::array({s["type"], "null"});
    s["default"] = nullptr;
  } else {
    s = Kind<M>::schema();
    if (f.defaulted) s["default"] = nlohmann::json::array();
  }
  if (!f.description.empty()) s["description"] = f.description;
  return s;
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

// The record's input schema (draft 2020-12, keys sorted, "required" in field order).
template <class R>
nlohmann::json schema() {
  constexpr auto rec = R::record();
  nlohmann::json props = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  std::apply(
      [&](const auto&... f) {
        ((props[std::string(f.key)] = detail::field_schema(f),
          detail::presence(f) == Presence::required ? (required.push_back(f.key), 0) : 0),
         ...);
      },
      rec.fields);
  nlohmann::json s = {{"$schema", kSchemaDialect},
                      {"title", rec.name},
                      {"type", "object"},
                      {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// The schema of a tool that takes no arguments.
nlohmann::json empty_schema();

}  // namespace server::params
