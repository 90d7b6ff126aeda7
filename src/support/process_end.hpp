// What must finish or be cleaned up before the process exits, registered by the layer
// that owns it (a renewal whose answer is still to be saved, the names of files still
// being written), so that the process's entry and its signal path make one call each.
#pragma once

#include <functional>

namespace support::process_end {

// Registers work that the exit waits for: `finish` is called once, when the process
// ends normally, and bounds its own wait.
void add(std::function<void()> finish);

// At a normal exit, after the transport has stopped: runs every registered finish in
// the order they were added, then removes the names of unfinished new files.
void finish();

// For a signal handler ending the process at once: only what is async-signal-safe
// (the names of unfinished new files).
void finish_now() noexcept;

}  // namespace support::process_end
