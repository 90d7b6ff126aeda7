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
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tests/common/child.hpp"

namespace test_sandbox {

// Loads a seccomp filter on the calling thread (kept across exec, and taken by the
// threads it starts later) that gives the system call `nr` the answer `action` and lets
// everything else through. `matched` runs once the call's number matched: it falls
// through to `action`, or jumps one past it to let the call through. What seccomp
// answers: 0, or with SECCOMP_FILTER_FLAG_NEW_LISTENER in `flags` the listener
// descriptor; -1 when the filter cannot be loaded.
template <std::size_t N>
inline int load_filter(int nr, const sock_filter (&matched)[N], unsigned action, unsigned flags = 0) {
#if defined(__x86_64__)
  constexpr unsigned char n = N;
  sock_filter code[4 + N + 2] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, n + 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, n + 1),
  };
  for (std::size_t i = 0; i < N; ++i) code[4 + i] = matched[i];
  code[4 + N] = BPF_STMT(BPF_RET | BPF_K, action);
  code[5 + N] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
#else
  (void)nr, (void)matched, (void)action, (void)flags;
  return -1;
#endif
}

// Answers the system call `nr` with `err` where `refused` falls through (as above).
template <std::size_t N>
inline bool load_refusal(int nr, const sock_filter (&refused)[N], int err) {
  return load_filter(nr, refused, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)) == 0;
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

// Holds the calling thread's calls of `nr` whose argument `arg` (its low half) has any
// bit of `bits` set (all of them, with `bits` 0) until a supervisor lets each through:
// the listener descriptor that receives them, -1 when the filter cannot be loaded. The
// threads already running are not held. A call stays held while the listener is open.
inline int hold_syscall(int nr, int arg = 0, unsigned bits = 0) {
  if (bits == 0) {
    const sock_filter every[] = {BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, 0, 0, 0)};
    return load_filter(nr, every, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
  }
  const sock_filter matched[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + arg * sizeof(__u64))),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
  };
  return load_filter(nr, matched, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

// Holds the calling thread's calls of `a` and of `b`, as hold_syscall holds one.
inline int hold_syscalls(int a, int b) {
#if defined(__x86_64__)
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(a), 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(b), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
#else
  (void)a, (void)b;
  return -1;
#endif
}

// Waits for the next call held behind `listener`, at most `limit_ms` (-1: for good): its
// id, 0 when none came.
inline __u64 next_held_call(int listener, int limit_ms = -1) {
  pollfd ready{listener, POLLIN, 0};
  if (poll(&ready, 1, limit_ms) != 1) return 0;
  seccomp_notif request{};
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) == 0 ? request.id : 0;
}

// Lets the held call `id` run as it was made.
inline bool let_through(int listener, __u64 id) {
  seccomp_notif_resp go{};
  go.id = id;
  go.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go) == 0;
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
  return test_child::run([&]() -> bool { return make(); }).exited_with(0);
}

}  // namespace test_sandbox
