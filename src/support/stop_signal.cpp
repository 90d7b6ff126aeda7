// The stop signals' handler and its wake-up pipe.
#include "support/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "support/process_end.hpp"

namespace support::stop_signal {
namespace {

// The handler touches only these, through lock-free atomics.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_first{0};
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_end_at_once{true};
std::atomic<bool> g_installed{false};
// The signal that is ending the process at once, 0 before any: set first thing in
// end_by, so that the exit running on another thread ends by it as well.
std::atomic<int> g_ending_by{0};

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  const bool first = g_first.compare_exchange_strong(none, sig);
  if (first && g_wake_fd.load() >= 0) {
    // A full pipe is already readable: the byte may be lost without harm.
    const char byte = 1;
    (void)!::write(g_wake_fd.load(), &byte, 1);
  } else if (!first && sig == SIGHUP) {
    // One hangup however often it comes: a closed terminal sends it twice, and the
    // second must not cut short the stop the first began.
  } else if (g_end_at_once.load()) {
    end_by(sig);
  }
  errno = saved_errno;
}

// Moves `fd` above the standard streams: started with one of them closed, the process
// would otherwise read the pipe as its input. -1 when it cannot.
int above_standard_streams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

int make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  fds[0] = above_standard_streams(fds[0]);
  fds[1] = above_standard_streams(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) {
    g_wake_fd.store(fds[1]);
    return fds[0];
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

int install(Further further) {
  static const int read_end = make_pipe();
  // Without a pipe nothing could wake the stop: every signal ends the process.
  g_end_at_once.store(further == Further::end_at_once || read_end < 0);
  if (g_installed.exchange(true)) return read_end;

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // The process goes on after the first signal: a thread's blocking call (a lock on
  // keys.json, a read) resumes rather than failing with EINTR.
  action.sa_flags = SA_RESTART;
  // One handler at a time, whichever signal comes.
  action.sa_mask = stop_set();
  for (int sig : kSignals) {
    // Ignored by whoever started the process (nohup for SIGHUP, a shell's background
    // job for SIGINT): that is how it asked not to be stopped by this signal.
    struct sigaction at_start {};
    if (::sigaction(sig, nullptr, &at_start) == 0 && at_start.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  return read_end;
}

int received() noexcept { return g_first.load(); }

void end_by(int sig) noexcept {
  int none = 0;
  g_ending_by.compare_exchange_strong(none, sig);
  process_end::finish_now();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  // Within the handler the signal is blocked: its default action comes as it is let through.
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);  // only if the signal's action could not end the process
}

void exit_with(int status) noexcept {
  // From here on no handler runs in this thread, so an end by a signal that has begun
  // is one on another thread, and it is seen below (all but one whose handler has not
  // yet run its first instruction: that one races the exit).
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (int sig = g_ending_by.load()) end_by(sig);
  std::_Exit(status);
}

}  // namespace support::stop_signal
