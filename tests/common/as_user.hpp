// Becoming another user in a test's child process, for what root's rights would hide
// (root may write any file). Needs root.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace test_user {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Becomes `uid` in group `gid` for good: the supplementary groups dropped (else root's
// would still open files to the new user), then the real, effective and saved group and
// user ids set, the user last since it takes the right to change the group. System calls
// only, so it may run between fork and exec. Whether it worked.
inline bool become(uid_t uid = kNobody, gid_t gid = kNogroup) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

}  // namespace test_user
