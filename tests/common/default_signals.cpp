// Linked into every test binary: the stop signals take their default action in the
// tests and so in every process they start, whatever the runner left ignored (a
// script's background job starts with SIGINT ignored). Tests that want one ignored,
// as nohup does, ignore it in their child.
#include <signal.h>

#include "support/stop_signal_set.hpp"

namespace {

[[maybe_unused]] const bool defaults_restored = [] {
  for (int sig : support::stop_signal::kSignals) ::signal(sig, SIG_DFL);
  return true;
}();

}  // namespace
