// Enumerated arguments (visibility, team permission, sort orders): the caller's text,
// lower-cased in ASCII only, must equal one of the forge's names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/error.hpp"

namespace server {

// The matched name (lower case, as the forge spells it), or -32600
// "unknown {name} `{value}`; expected one of {choices}" with the value as written.
// `choices` is the names joined by "|", in the order the refusal lists them.
std::expected<std::string, McpError> parse_choice(std::string_view name, std::string_view value,
                                                  std::string_view choices);

// The same for an optional argument: an absent one stays absent and is not examined.
std::expected<std::optional<std::string>, McpError> parse_choice(std::string_view name,
                                                                 const std::optional<std::string>& value,
                                                                 std::string_view choices);

}  // namespace server
