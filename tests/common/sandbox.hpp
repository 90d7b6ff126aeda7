// Hooks that run in a test's child process before it starts kestrune, to make the
// system look like one the tests cannot otherwise reach: a file system without unnamed
// files, a sandbox without /proc. System calls only; false when one fails (the child
// then ends with status 126 and the test skips itself).
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace test_sandbox {

// Loads a seccomp filter, kept across exec, that answers `nr` with `err` where the
// argument `arg` (its low half) has any bit of `bits` set, and lets everything else
// through.
inline bool refuse_syscall_with(int nr, int arg, unsigned bits, int err) {
#if defined(__x86_64__)
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, args) + arg * sizeof(__u64))),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)nr, (void)arg, (void)bits, (void)err;
  return false;
#endif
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

}  // namespace test_sandbox
