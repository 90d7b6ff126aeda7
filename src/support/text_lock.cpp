// The lock between the readers and the in-place writer of a file's text.
#include "support/text_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <thread>

namespace support {
namespace {

struct flock text_range(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = kTextLockLength;
  return lock;
}

bool set_lock(int fd, short type) {
  struct flock lock = text_range(type);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether what keeps `type` from `fd` now is another program's lock: ours cover exactly
// the text range. A lock gone meanwhile is not.
bool held_by_another_program(int fd, short type) {
  struct flock lock = text_range(type);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return false;
  return lock.l_start != 0 || lock.l_len != kTextLockLength;
}

}  // namespace

bool lock_text(int fd, TextLock kind, std::chrono::milliseconds bound) {
  const short type = kind == TextLock::shared ? F_RDLCK : F_WRLCK;
  const auto give_up = std::chrono::steady_clock::now() + bound;
  // Polled rather than waited for in the kernel: a holder that never lets go holds
  // nobody past the bound.
  while (!set_lock(fd, type)) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (errno != EINTR && held_by_another_program(fd, type)) return false;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void unlock_text(int fd) { set_lock(fd, F_UNLCK); }

}  // namespace support
