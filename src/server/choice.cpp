/*
 * Walks the list of names in place, comparing one whole name at a time, and the optional overload
 * hands a present value to the plain one.
 */
#include "server/choice.hpp"

#include <fmt/format.h>

namespace server {

std::expected<std::string, McpError> parse_choice(std::string_view name, std::string_view value,
                                                  std::string_view choices) {
  std::string lower(value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // With "asc|desc" (size 8) start runs 0, 4, 9, and 9 ends the loop.
  for (std::size_t start = 0; start <= choices.size();) {
    auto end = choices.find('|', start);
    if (end == std::string_view::npos) end = choices.size();
    // Only the value is folded, so a listed name with an ASCII capital could never match.
    if (choices.substr(start, end - start) == lower) return lower;
    start = end + 1;
  }
  return std::unexpected(invalid_request(fmt::format("unknown {} `{}`; expected one of {}", name, value, choices)));
}

std::expected<std::optional<std::string>, McpError> parse_choice(std::string_view name,
                                                                 const std::optional<std::string>& value,
                                                                 std::string_view choices) {
  if (!value) return std::optional<std::string>{};
  // The explicit view selects the overload above; a plain std::string would convert equally well
  // to either, which is ambiguous.
  auto matched = parse_choice(name, std::string_view(*value), choices);
  if (!matched) return std::unexpected(matched.error());
  return std::optional<std::string>(std::move(*matched));
}

}  // namespace server
