// Tables generated at build time from the forge's API description
// (rivozud-api/rivozud-api.json, by rivozud-api/tablegen/tablegen.cc): per endpoint
// its success statuses and documented error statuses, per definition its fields.
// They are constant data: nothing is parsed when the program starts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace rivozud::tables {

enum class TypeKind : std::uint8_t {
  Any,        // any JSON value, kept as it is
  AnyObject,  // any JSON object
  String,     // text (date-time values included, kept as text)
  Int64,
  UInt64,
  Number,
  Bool,
  Ref,        // arg: definition index; decoded by that definition's type
  Record,     // arg: definition index; decoded field by field
  Array,      // arg: element type
  Map,        // arg: value type (string keys)
};

struct TypeNode {
  TypeKind kind;
  std::uint16_t arg;
};

struct Field {
  std::string_view name;
  std::uint16_t type;
};

struct Definition {
  std::string_view name;
  std::uint16_t type;         // its own type (a Record for object definitions)
  std::uint16_t first_field;  // fields in ascending byte order of their names
  std::uint16_t field_count;
};

// How a documented status of an endpoint is read. Success first, then the kinds of
// error answers (the values match ErrorKind's first members).
enum class StatusUse : std::uint8_t {
  Success,
  Api,
  AccessDenied,
  InvalidTopics,
  NotFound,
  RepoArchived,
  Unauthorized,
  Validation,
  Status,
};

struct StatusEntry {
  std::uint16_t status;
  StatusUse use;
};

struct Endpoint {
  std::string_view key;  // "GET /repos/{owner}/{repo}"
  std::uint16_t first_status;
  std::uint16_t status_count;
};

std::span<const TypeNode> types();
std::span<const Field> fields();
std::span<const Definition> definitions();  // sorted by name
std::span<const StatusEntry> statuses();
std::span<const Endpoint> endpoints();      // sorted by key

const Definition* find_definition(std::string_view name);
const Endpoint* find_endpoint(std::string_view method, std::string_view path_template);

}  // namespace rivozud::tables
