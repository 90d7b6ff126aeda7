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
                                                               const struct stat* known,
                                                               std::chrono::milliseconds lock_wait) {
  // The descriptor, not the path, is checked: nothing can be swapped in between.
  struct stat st {};
  if (known) st = *known;
  else if (::fstat(fd, &st) != 0) return system_fault(errno);
  if (S_ISDIR(st.st_mode)) return system_fault(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(RegularFileFault{RegularFileFault::Kind::NotRegular});
  auto too_large = [] { return std::unexpected(RegularFileFault{RegularFileFault::Kind::TooLarge}); };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  // The lock goes with the read: a caller that keeps the descriptor must not hold back
  // writers, its own process's among them.
  if (text_locked) lock_text(fd, TextLock::shared, lock_wait);
  ScopeGuard unlock([&] {
    if (text_locked) unlock_text(fd);
  });

  // One read asks for a byte more than the status gave: a file of that size ends in a
  // short read at that size. One that changed meanwhile (a writer just before the lock,
  // a proc file that says 0) is read on until a read finds its end.
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string bytes;
  std::size_t got = 0, want = size + 1;
  for (;;) {
    bytes.resize(got + want);
    ssize_t n = ::pread(fd, bytes.data() + got, want, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_fault(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A file that grows while it is read is held to the same limit.
    if (got > max_bytes) return too_large();
    if (static_cast<std::size_t>(n) < want && got == size) break;
    want = got < size ? size - got + 1 : 65536;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace support
