// Runs a program as a child process for tests: exactly the given arguments and
// environment, `input` on its stdin, both output streams collected until it exits.
// A child still writing after 10 s without a pause is killed, so a hang fails the
// test instead of blocking it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_process {

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out, err;
};

// `before_exec` runs in the child (dropping privileges, say); when it fails the child
// exits 126.
// Pipes for a child's standard streams, each end closed on exec: a child that another
// thread starts meanwhile must not keep this one's input open, which would never end
// then. False when they cannot be made.
inline bool std_pipes(int (&in)[2], int (&out)[2], int (&err)[2]) {
  return pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0;
}

// In the child: the pipes' ends as its standard streams, kept across exec, the rest
// closed.
inline void attach_std(const int (&in)[2], const int (&out)[2], const int (&err)[2]) {
  dup2(in[0], 0);
  dup2(out[1], 1);
  dup2(err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    if (fd > 2) close(fd);
  for (int fd : {0, 1, 2}) fcntl(fd, F_SETFD, 0);
}

inline Outcome run(const char* binary, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& input = "",
                   const std::function<bool()>& before_exec = {}) {
  int in[2], out[2], err[2];
  if (!std_pipes(in, out, err)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    attach_std(in, out, err);
    if (before_exec && !before_exec()) _exit(126);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv_text(args);
    std::vector<char*> argv{const_cast<char*>(binary)}, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(binary, argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  for (std::size_t off = 0; off < input.size();) {
    ssize_t n = write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(in[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) {
    kill(pid, SIGKILL);
    for (auto& fd : fds)
      if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

}  // namespace test_process
