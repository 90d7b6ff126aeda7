// A body run in a forked child, for what must not touch the test's own process: a
// changed identity or namespace, a system-call filter, process-wide state such as the
// end of the process. The child's standard output is its message to the test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace test_child {

// How the child ended.
struct Ended {
  bool ended = false;  // false: it could not be started, or was killed at the time limit
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
  std::string message;   // what it wrote to its standard output

  bool exited_with(int status) const { return ended && signal == 0 && exit_status == status; }
  bool ended_by(int sig) const { return ended && signal == sig; }
  // The exit status, or 128 + the signal, as a shell reports it; -1 if it never ended.
  int status() const { return !ended ? -1 : signal ? 128 + signal : exit_status; }
  std::string how() const {
    if (!ended) return "never ended";
    if (signal) return std::string("ended by signal ") + ::strsignal(signal);
    return "exited with status " + std::to_string(exit_status);
  }
};

// Runs `body` in a forked child and waits at most `limit` for it to end (then kills
// it). The body's answer is the exit status: an int as it is, a bool true 0 and false
// 1, nothing 0. The child ends with _exit, so no destructor or atexit work of the
// test's process runs twice.
template <class Body>
Ended run(Body&& body, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  using Clock = std::chrono::steady_clock;
  int out[2];
  if (::pipe(out) != 0) return {};
  std::fflush(nullptr);  // nothing buffered in the test is written twice
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], 1);
    ::close(out[1]);
    int status = 0;
    using Answer = std::invoke_result_t<Body&>;
    if constexpr (std::is_void_v<Answer>) {
      body();
    } else if constexpr (std::is_same_v<Answer, bool>) {
      status = body() ? 0 : 1;
    } else {
      status = static_cast<int>(body());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(out[1]);
  Ended ended;
  if (pid < 0) {
    ::close(out[0]);
    return ended;
  }
  // The message until the child lets go of its output, then its end.
  auto deadline = Clock::now() + limit;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(ms < 0 ? 0 : ms);
  };
  for (pollfd p{out[0], POLLIN, 0};;) {
    int ready = ::poll(&p, 1, left());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ended.message.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 || left() == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return ended;
    }
    ::usleep(1000);
  }
  ended.ended = true;
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  else ended.exit_status = WEXITSTATUS(status);
  return ended;
}

}  // namespace test_child
