// A child process kept running while a test talks to it, for tests of the server as a
// process: its standard streams are pipes the test holds.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/run_process.hpp"

namespace test_process {

// A child kept running while the test talks to it (the shared runner writes all of
// its input at once and closes it). Optionally with a cap on its address space, and
// with `in_child` run in the child before it starts kestrune (system calls only; it
// ends the child with status 126 when it fails).
struct Live {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;

  Live(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, rlim_t address_space = 0,
       const std::function<bool()>& in_child = {}, const std::string& binary = KESTRUNE_BINARY) {
    int i[2], o[2], e[2];
    if (!std_pipes(i, o, e)) return;
    pid = fork();
    if (pid == 0) {
      if (address_space) {
        rlimit limit{address_space, address_space};
        setrlimit(RLIMIT_AS, &limit);
      }
      if (in_child && !in_child()) _exit(126);
      attach_std(i, o, e);
      std::vector<std::string> texts(args), envs;
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())}, envp;
      for (auto& a : texts) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& x : envs) envp.push_back(x.data());
      envp.push_back(nullptr);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(i[0]), close(o[1]), close(e[1]);
    in = i[1], out = o[0], err = e[0];
    signal(SIGPIPE, SIG_IGN);
  }

  bool write(const std::string& text) {
    for (std::size_t off = 0; off < text.size();) {
      ssize_t n = ::write(in, text.data() + off, text.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads `fd` until `text` has arrived, the stream ends or 10 s pass.
  static std::string read_until(int fd, std::string_view text) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while ((text.empty() || got.find(text) == std::string::npos) && poll(&p, 1, 10000) > 0) {
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Closes stdin (or, with `close_input` false, leaves it open until the child has
  // ended: it must end on its own), reads both streams to their end (stdout first) and
  // reaps the child.
  test_process::Outcome finish(bool close_input = true) {
    if (close_input) close(in);
    test_process::Outcome o;
    o.out = read_until(out, "");
    o.err = read_until(err, "");
    close(out), close(err);
    int wstatus = 0;
    if (waitpid(pid, &wstatus, WNOHANG) == 0) {
      for (int i = 0; i < 100 && waitpid(pid, &wstatus, WNOHANG) == 0; ++i) usleep(100000);
      if (kill(pid, 0) == 0) kill(pid, SIGKILL), waitpid(pid, &wstatus, 0);
    }
    if (!close_input) close(in);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return o;
  }
};

}  // namespace test_process
