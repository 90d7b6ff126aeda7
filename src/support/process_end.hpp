// The end of the process: named stages in a fixed order, each waiting within its own
// bound for its own work. The layer that owns a piece of work registers it under its
// stage (a renewal whose answer is still to be saved, a login kept in memory); the
// process's entry and its signal path make one call each.
#pragma once

#include <functional>

namespace support::process_end {

// The stages, in the order they run.
enum class Stage {
  // The calls under way answered: the transport stops taking requests, gives the calls
  // in flight their grace (10 s) and cancels the rest, whether or not their client is
  // still connected. Both transports do so before they return, so this stage is over
  // when finish() is called; work registered here still runs first.
  calls_answered,
  // Renewals under way settled: a forge answer that spent a refresh token saved or left
  // in memory (at most 125 s: the token request's limit and the save).
  renewals_settled,
  // Logins that earlier saves left in memory saved (at most 5 s for the lock).
  kept_logins_saved,
  // The names of new files still being written removed; no further one is made.
  unfinished_files_removed,
};

// Registers `work` under `stage`: called once, when the process ends normally; it bounds
// its own wait. Works of one stage run in the order they were added.
void add(Stage stage, std::function<void()> work);

// At a normal exit, after the transport has stopped: runs every stage in order.
void finish();

// For a signal handler ending the process at once: only what is async-signal-safe
// (the names of unfinished new files).
void finish_now() noexcept;

}  // namespace support::process_end
