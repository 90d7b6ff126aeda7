// SIGINT, SIGTERM and SIGHUP, the signals that ask the process to stop (SIGHUP: its
// terminal or SSH session went away), taken in one place for every way the process
// serves: the first asks for a graceful stop through a pipe that the transport (or the
// self-update) watches; what a further signal does is the caller's choice. A signal
// is read as its sender meant it: a hangup that comes twice (a closed terminal sends
// one from the shell and one from the kernel) is one hangup, and a stop signal that the
// process was started with ignored (nohup, a script's background job) stays ignored.
#pragma once

#include "support/stop_signal_set.hpp"

namespace support::stop_signal {

// What a signal after the first does.
enum class Further {
  end_at_once,  // the names of unfinished files removed, then the signal's default action;
                // a further SIGHUP still changes nothing
  ignored,      // nothing: the stop under way finishes
};

// Installs the handlers for the stop signals that were not ignored when the process
// started; a later call only changes what a further signal does. Returns the read end
// of a pipe (non-blocking, close-on-exec, above the standard streams) that becomes
// readable at the first signal. Returns -1 when no pipe could be made: every signal
// then ends the process at once, as with Further::end_at_once.
int install(Further further);

// The first stop signal received, 0 before any.
int received() noexcept;

// Ends the process as `sig` would have by default, the names of unfinished files
// removed first; for a stop that must keep the signal's meaning for its parent. Safe
// to run on two threads at once: the handler's and exit_with's.
[[noreturn]] void end_by(int sig) noexcept;

// The process's last step in place of _Exit(status): with the stop signals held back in
// the calling thread, it ends with `status`, unless a further signal is ending the
// process on another thread (its handler waiting for the names of unfinished files to
// be removed, say); then it ends by that signal too, so the status never tells of a
// normal exit that a signal cut short.
[[noreturn]] void exit_with(int status) noexcept;

}  // namespace support::stop_signal
