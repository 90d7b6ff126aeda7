// The text of an errno value as messages show it.
#include "support/os_error.hpp"

#include <cstring>

namespace support {

std::string os_error_text(int err) {
  // strerrordesc_np: the English text whatever the locale, and safe in threads.
  const char* text = ::strerrordesc_np(err);
  return std::string(text ? text : std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace support
