// ASCII-only case folding. Header names, scheme and host names, environment values
// and date words compare this way whatever the process locale is; bytes outside
// A-Z (UTF-8 included) are left alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace support::ascii {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace support::ascii
