// Whether the tool call this thread runs has been cancelled, and the error it then ends
// with: for the waits on keys.json and its locks, which check between their tries.
#pragma once

#include <string>

#include "rivozud-api/client.hpp"
#include "support/call_context.hpp"
#include "support/report.hpp"

namespace pallo_client::keys {

inline bool cancelled() {
  const auto* call = support::CallContext::current();
  return call && call->cancelled();
}

inline support::Report cancelled_error() { return support::Report(std::string(rivozud::kCancelled)); }

}  // namespace pallo_client::keys
