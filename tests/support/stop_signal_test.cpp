// The sections that the stop signals' handler may wait for block every stop signal.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include "support/stop_signal_set.hpp"

namespace {

sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

TEST(StopSignal, BlockedHoldsBackEveryStopSignalForItsScopeOnly) {
  sigset_t before = current_mask();
  for (int sig : support::stop_signal::kSignals) ASSERT_FALSE(sigismember(&before, sig)) << sig;
  {
    support::stop_signal::Blocked blocked;
    sigset_t inside = current_mask();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(sigismember(&inside, sig)) << sig;
  }
  sigset_t after = current_mask();
  for (int sig : support::stop_signal::kSignals) EXPECT_FALSE(sigismember(&after, sig)) << sig;
}

}  // namespace
