// The stdio transport's SIGINT and SIGTERM handler and its wake-up pipe.
#include "mcp/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace mcp {
namespace {

// The handler touches only these, through lock-free atomics.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);
std::atomic<int> g_received{0};
std::atomic<int> g_wake_fd{-1};
std::atomic<void (*)()> g_before_end{nullptr};

void on_stop_signal(int sig) {
  const int saved_errno = errno;
  if (g_received.fetch_add(1) == 0) {
    // A full pipe is already readable: the byte may be lost without harm.
    const char byte = 1;
    (void)!::write(g_wake_fd.load(), &byte, 1);
  } else {
    if (auto before_end = g_before_end.load()) before_end();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    // Blocked while this handler runs: the default action comes as it returns.
    ::raise(sig);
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

}  // namespace

int install_stop_signal(void (*before_end)()) {
  int fds[2];
  bool piped = ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0;
  if (piped) {
    fds[0] = above_standard_streams(fds[0]);
    fds[1] = above_standard_streams(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
      piped = false;
    }
  }
  g_before_end.store(before_end);
  if (piped) {
    g_wake_fd.store(fds[1]);
  } else {
    g_received.store(1);  // nothing could wake the reader: the first signal ends the process
  }

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // The process goes on after the first signal: a thread's blocking call (a lock on
  // keys.json, a read) resumes rather than failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // One handler at a time, whichever of the two signals comes.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return piped ? fds[0] : -1;
}

}  // namespace mcp
