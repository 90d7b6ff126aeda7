// The kernel's notice of changes to a watched file.
#include "support/write_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace support {

WriteWatch WriteWatch::of(int fd) {
  WriteWatch watch;
  UniqueFd notices(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notices) return watch;
  // The descriptor's own entry in /proc leads to the inode it has open, whatever name
  // it has now: the file read is the file watched.
  const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
  // IN_MODIFY covers a write and a truncate; IN_CLOSE_WRITE is left out, since a program
  // that only opens the file for writing (another server's lock) sends it too.
  constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
  if (::inotify_add_watch(notices.get(), open_file.c_str(), kChanges) < 0) return watch;
  watch.fd_ = std::move(notices);
  return watch;
}

bool WriteWatch::written() {
  if (!fd_) return false;
  bool any = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      any = true;  // an overflow of the queue says as much
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace support
