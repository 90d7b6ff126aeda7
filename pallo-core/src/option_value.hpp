// A member of a forge option body: unset values are written as null, never left out.
#pragma once

#include <optional>

#include "rivozud-api/client.hpp"

namespace pallo_core {

// Null when unset; otherwise the value itself (an empty list stays an empty list).
template <class T>
rivozud::Json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return rivozud::Json(*value);
}

}  // namespace pallo_core
