// The whole content of a regular file, read through its own descriptor.
#include "support/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/text_lock.hpp"
#include "support/unique_fd.hpp"

namespace support {
namespace {

std::unexpected<RegularFileFault> system_fault(int err) {
  return std::unexpected(RegularFileFault{RegularFileFault::Kind::System, err});
}

}  // namespace

std::expected<std::string, RegularFileFault> read_regular_file(const std::filesystem::path& path,
                                                               std::uintmax_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return system_fault(errno);
  return read_regular_file(fd.get(), max_bytes, /*text_locked=*/false);
}

std::expected<std::string, RegularFileFault> read_regular_file(int fd, std::uintmax_t max_bytes, bool text_locked,
                                                               struct stat* read, std::chrono::milliseconds lock_wait) {
  // The descriptor, not the path, is checked: nothing can be swapped in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_fault(errno);
  if (S_ISDIR(st.st_mode)) return system_fault(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(RegularFileFault{RegularFileFault::Kind::NotRegular});
  auto too_large = [] { return std::unexpected(RegularFileFault{RegularFileFault::Kind::TooLarge}); };
  // The lock goes with the read: a caller that keeps the descriptor must not hold back
  // writers, its own process's among them.
  if (text_locked) lock_text(fd, TextLock::shared, lock_wait);
  ScopeGuard unlock([&] {
    if (text_locked) unlock_text(fd);
  });
  // Its size is taken again under the lock: a writer may have just changed it.
  if (text_locked && ::fstat(fd, &st) != 0) return system_fault(errno);
  if (read) *read = st;
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_fault(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (bytes.size() + static_cast<std::uintmax_t>(n) > max_bytes) return too_large();
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace support
