// SIGINT and SIGTERM for the stdio transport, which has no event loop to take them:
// the first asks the server to stop as the end of its input would (calls under way get
// their grace, a renewal under way is saved), a second ends the process at once.
#pragma once

namespace mcp {

// Installs the handlers for SIGINT and SIGTERM, once per process. Returns the read end
// of a pipe (non-blocking, close-on-exec) that becomes readable at the first signal,
// for serve_stdio's `stop_fd`; at any later signal the handler runs `before_end`, which
// must be async-signal-safe, then lets the signal's default action end the process.
// Returns -1 when no pipe could be made: every signal then ends the process at once, as
// a later one would.
int install_stop_signal(void (*before_end)());

}  // namespace mcp
