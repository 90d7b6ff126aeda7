// The lock between the readers and the in-place writer of a file's text.
#include "support/text_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <thread>

namespace support {
namespace {

// The whole text, as far as it may ever grow.
bool set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = kBeyondText;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

bool lock_text(int fd, TextLock kind, std::chrono::milliseconds bound) {
  const short type = kind == TextLock::shared ? F_RDLCK : F_WRLCK;
  const auto give_up = std::chrono::steady_clock::now() + bound;
  // Polled rather than waited for in the kernel: a holder that never lets go holds
  // nobody past the bound.
  while (!set_lock(fd, type)) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void unlock_text(int fd) { set_lock(fd, F_UNLCK); }

}  // namespace support
