// Hooks that run in a test's child process before it starts kestrune, to make the
// system look like one the tests cannot otherwise reach: a file system without unnamed
// files, a sandbox without /proc or one that refuses hard links, a container that maps
// only some ids. System calls only; false when one fails (the child then ends with
// status 126 and the test skips itself).
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace test_sandbox {

// Loads a seccomp filter, kept across exec, that answers the system call `nr` with `err`
// and lets everything else through. `refused` runs once the call's number matched: it
// falls through to the refusal, or jumps one past it to let the call through.
template <std::size_t N>
inline bool load_refusal(int nr, const sock_filter (&refused)[N], int err) {
#if defined(__x86_64__)
  constexpr unsigned char n = N;
  sock_filter code[4 + N + 2] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, n + 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, n + 1),
  };
  for (std::size_t i = 0; i < N; ++i) code[4 + i] = refused[i];
  code[4 + N] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err));
  code[5 + N] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)nr, (void)refused, (void)err;
  return false;
#endif
}

// Answers `nr` with `err` where the argument `arg` (its low half) has any bit of `bits`
// set.
inline bool refuse_syscall_with(int nr, int arg, unsigned bits, int err) {
  const sock_filter refused[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + arg * sizeof(__u64))),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
  };
  return load_refusal(nr, refused, err);
}

// Answers every call of `nr` with `err`, whatever its arguments.
inline bool refuse_syscall(int nr, int err) {
  const sock_filter refused[] = {BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, 0, 0, 0)};
  return load_refusal(nr, refused, err);
}

// A file system without unnamed files: opening with O_TMPFILE fails with EOPNOTSUPP.
inline bool without_unnamed_files() {
  return refuse_syscall_with(__NR_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP);
}

// A sandbox without /proc on a kernel before 6.10 (Debian 12 runs 6.1): /proc hidden
// under an empty tmpfs in a mount namespace of the child's own (needs root), and linkat
// with AT_EMPTY_PATH refused with ENOENT, as those kernels refuse it to a process
// without CAP_DAC_READ_SEARCH.
inline bool without_proc() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, nullptr) == 0 &&
         refuse_syscall_with(__NR_linkat, 4, AT_EMPTY_PATH, ENOENT);
}

// A container's one-file volume: `file` bind-mounted over `target` in a mount namespace
// of the child's own (needs root).
inline bool bind_file(const char* file, const char* target) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(file, target, nullptr, MS_BIND, nullptr) == 0;
}

// A sandbox whose system-call filter refuses hard links (EPERM), /proc left in place:
// an unnamed file can be made but not named.
inline bool without_links() {
  return refuse_syscall(__NR_linkat, EPERM) && refuse_syscall(__NR_link, EPERM);
}

// A container that maps only some ids: a user namespace of the caller's own whose maps
// are `uid_map` and `gid_map` ("inside outside count" lines), written by a helper left
// in the parent namespace, which may map any id where it is root. A file whose owner
// is not mapped shows the overflow id (65534) there. The caller must have one thread.
inline bool in_user_namespace(const char* uid_map, const char* gid_map) {
  int go[2];
  if (pipe(go) != 0) return false;
  pid_t self = getpid();
  pid_t helper = fork();
  if (helper == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);
    auto put = [&](const char* file, const char* text) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(self), file);
      int fd = open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      bool whole = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
      return close(fd) == 0 && whole;
    };
    _exit(put("uid_map", uid_map) && put("gid_map", gid_map) ? 0 : 1);
  }
  close(go[0]);
  bool made = helper > 0 && unshare(CLONE_NEWUSER) == 0;
  // The helper writes the maps once the namespace is there; a closed pipe ends it.
  if (made) made = write(go[1], "x", 1) == 1;
  close(go[1]);
  int status = 0;
  return helper > 0 && waitpid(helper, &status, 0) == helper && made && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Whether `make` (a hook as above) succeeds here, tried in a child of its own: for a
// test that runs its sandboxed part in a child that cannot skip the test itself.
template <class Make>
inline bool can_make(Make make) {
  pid_t pid = fork();
  if (pid == 0) _exit(make() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_sandbox
