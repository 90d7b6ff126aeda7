// The stop signals' handler against the sections it waits for and the process's exit:
// the sections block every stop signal, the handler never waits on its own thread, and
// an exit that a further signal overtakes ends by that signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/new_file.hpp"
#include "support/stop_signal.hpp"
#include "support/stop_signal_set.hpp"
#include "tests/common/child.hpp"
#include "tests/common/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// A directory of its own for one test, removed after it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/stop-signal-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Waits up to 5 s for `done`; false if it never came.
bool wait_until(const std::function<bool()>& done) {
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(100us))
    if (done()) return true;
  return false;
}

// A thread that makes names for new files without end, each in a section that holds the
// stop signals back: NewFile::create where unnamed files are refused makes a hidden name.
struct NameMaker {
  std::atomic<long> made{0};
  std::thread thread;
  explicit NameMaker(int dir) {
    thread = std::thread([this, dir] {
      for (;;) {
        auto file = support::NewFile::create(dir);
        ++made;
      }
    });
  }
};

// The first stop signal, sent to a thread while it keeps making names, ends the process
// when no wake-up pipe could be made: its handler, run on that thread, waits for the
// sections that make names, so none may be the thread's own. A section that held back
// only some of the stop signals let the handler in, which then waited for itself.
TEST(StopSignal, AStopSignalOnAThreadMakingNamesEndsTheProcess) {
  if (!test_sandbox::can_make(test_sandbox::without_unnamed_files)) GTEST_SKIP() << "cannot refuse unnamed files here";
  TempDir dir;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      auto child = test_child::run(
          [&] {
            if (!test_sandbox::without_unnamed_files()) ::_exit(126);
            int fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            // Every descriptor taken, so that no wake-up pipe can be made: then even the
            // first stop signal ends the process at once.
            rlimit few{64, 64};
            if (fd < 0 || ::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(101);
            std::vector<int> taken;
            for (int d; (d = ::dup(fd)) >= 0;) taken.push_back(d);
            if (support::stop_signal::install(support::stop_signal::Further::end_at_once) != -1) ::_exit(102);
            for (int d : taken) ::close(d);
            NameMaker maker(fd);
            if (!wait_until([&] { return maker.made > 10; })) ::_exit(103);
            ::pthread_kill(maker.thread.native_handle(), sig);
            for (;;) ::pause();
          },
          5s);
      ASSERT_TRUE(child.ended) << "the process never ended: its handler waited for its own thread";
      if (child.exited_with(126)) GTEST_SKIP() << "the sandbox cannot be made in the child";
      ASSERT_TRUE(child.ended_by(sig)) << child.how();
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// Holds the calling thread's openat calls that create a file exclusively (as the making
// of a hidden name does) until a supervisor lets each through: the listener descriptor
// that receives them, -1 when the filter cannot be loaded. Other threads are not held.
int hold_exclusive_creates() { return test_sandbox::hold_syscall(__NR_openat, 2, O_EXCL); }

// The exit's last step while a further stop signal is ending the process on another
// thread, its handler still waiting for a name being made: the process ends by that
// signal, not with the exit's status.
TEST(StopSignal, AnExitOvertakenByAFurtherSignalEndsByThatSignal) {
  if (!test_sandbox::can_make(test_sandbox::without_unnamed_files)) GTEST_SKIP() << "cannot refuse unnamed files here";
  TempDir dir;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto child = test_child::run(
        [&] {
          if (!test_sandbox::without_unnamed_files()) ::_exit(126);
          int fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
          int wake = support::stop_signal::install(support::stop_signal::Further::end_at_once);
          if (fd < 0 || wake < 0) ::_exit(101);
          // The first signal asks for the graceful stop, whose exit then runs.
          char byte = 0;
          if (::raise(SIGTERM) != 0 || ::read(wake, &byte, 1) != 1) ::_exit(102);

          // A name being made, held inside its section until 100 ms after the exit began.
          std::atomic<int> listener{0};
          std::atomic<bool> held{false};
          std::atomic<Clock::time_point> exit_began{};
          std::thread maker([&] {
            listener = hold_exclusive_creates();
            if (listener >= 0) (void)support::NewFile::create(fd);
          });
          if (!wait_until([&] { return listener != 0; }) || listener < 0) ::_exit(126);
          std::thread supervisor([&] {
            __u64 request = test_sandbox::next_held_call(listener);
            if (request == 0) ::_exit(103);
            held = true;
            while (exit_began.load() == Clock::time_point{} || Clock::now() < exit_began.load() + 100ms)
              std::this_thread::sleep_for(1ms);
            test_sandbox::let_through(listener, request);
          });
          if (!wait_until([&] { return held.load(); })) ::_exit(104);

          // The further signal, on a thread of its own: its handler starts the end, then
          // waits for the name; the process is ending once no further name can be made.
          std::thread taker([] {
            for (;;) ::pause();
          });
          ::pthread_kill(taker.native_handle(), SIGTERM);
          auto ending = [&] {
            auto file = support::NewFile::create(fd);
            return !file && file.error() == ECANCELED;
          };
          if (!wait_until(ending)) ::_exit(105);

          exit_began = Clock::now();
          support::stop_signal::exit_with(0);
        },
        10s);
    ASSERT_TRUE(child.ended) << "the process never ended";
    if (child.exited_with(126)) GTEST_SKIP() << "the sandbox cannot be made in the child";
    ASSERT_TRUE(child.ended_by(SIGTERM)) << child.how();
  }
  EXPECT_TRUE(fs::is_empty(dir.path));
}

}  // namespace
