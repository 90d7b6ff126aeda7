// Small pieces both halves of the forge client use (transport.cpp, requests.cpp): the
// error value and the trimming of header values. Not part of the public interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rivozud-api/client.hpp"

namespace rivozud::detail {

inline Error make_error(ErrorKind kind, int status = 0, std::optional<std::string> message = std::nullopt) {
  return Error{kind, status, std::move(message)};
}

// A header value without the blanks around it (and the line end libcurl leaves on it).
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace rivozud::detail
