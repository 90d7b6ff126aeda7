#include "pallo-client/src/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pallo_client::files {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<ReadFailure> os_failure(int err) { return std::unexpected(ReadFailure{err, {}}); }

}  // namespace

std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return os_failure(errno);
  // The descriptor, not the path, is checked: nothing can be swapped in between.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ReadFailure{0, path.string() + " is not a regular file"});
  auto too_large = [&] { return std::unexpected(ReadFailure{0, path.string() + " is larger than 16 MiB"}); };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) return too_large();

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return too_large();
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace pallo_client::files
