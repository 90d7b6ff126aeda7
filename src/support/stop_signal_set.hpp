// The stop signals (SIGINT, SIGTERM, SIGHUP), listed once, and a scope that holds them
// back in its thread. Below both the handler (stop_signal) and the sections it may wait
// for (new_file's making of names), which use this one list.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace support::stop_signal {

// The stop signals: the handler takes these, and every section that must not be
// entered by the handler blocks these.
inline constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals as a set, for a handler's mask and a thread's.
inline sigset_t stop_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// Blocks the stop signals in the calling thread for one scope: the handler, which may
// wait for such a section to end, can then never run on the thread inside it.
class Blocked {
 public:
  Blocked() noexcept {
    const sigset_t set = stop_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~Blocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace support::stop_signal
