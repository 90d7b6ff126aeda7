// Writing a replaced file in place.
#include "support/in_place_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "support/new_file.hpp"
#include "support/text_lock.hpp"

namespace support {
namespace {

// Writes all of `bytes` at `offset` of `fd`: 0, or the errno. Allocates nothing.
int write_at(int fd, std::string_view bytes, off_t offset) noexcept {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The whole of the open file `fd`, from its start.
std::expected<std::string, int> read_all(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int reserve_room(int fd, std::uint64_t bytes) {
  if (bytes == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ? 0 : errno;
}

std::expected<InPlaceFile, ReplaceError> InPlaceFile::open(int dir, const std::filesystem::path& target, int dir_err,
                                                           const Options& options) {
  // A whole text is written at offset 0 over the old one, which it first reads.
  const int access = options.whole_text ? O_RDWR : O_WRONLY | O_APPEND;
  UniqueFd fd(::openat(dir, target.filename().c_str(), access | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(os_failure(errno == ELOOP || dir_err == 0 ? errno : dir_err));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReplaceError{Refusal::special, 0, st.st_mode});
  if (options.lock && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(ReplaceError{Refusal::locked, EWOULDBLOCK, 0});
    return std::unexpected(os_failure(errno));
  }
  return InPlaceFile(target, std::move(fd), st, options.pad);
}

std::expected<void, ReplaceError> InPlaceFile::empty() {
  // Another owner's file may not have its mode changed: the kernel drops its setuid and
  // setgid bits itself as the server truncates it.
  mode_t mode = st_.st_mode;
  if ((mode & 07000) && ::fchmod(fd_.get(), mode & 0777) != 0 && errno != EPERM)
    return std::unexpected(os_failure(errno));
  if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(os_failure(errno));
  emptied_ = true;
  return {};
}

std::expected<void, ReplaceError> InPlaceFile::write(std::string_view bytes) {
  if (!emptied_)
    if (auto emptied = empty(); !emptied) return emptied;
  if (int err = write_fully(fd_.get(), bytes)) return std::unexpected(os_failure(err));
  bytes_ += bytes.size();
  return {};
}

std::expected<void, ReplaceError> InPlaceFile::put(std::string_view text, const TextOrigin& origin,
                                                   std::chrono::steady_clock::time_point readers_until) {
  const int fd = fd_.get();
  {
    // Readers wait for the write, and the old text read now is what a failure puts back.
    // The lock goes before the flush: readers need not wait for the disk.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        readers_until - std::chrono::steady_clock::now());
    lock_text(fd, TextLock::exclusive, std::max(left, std::chrono::milliseconds::zero()));
    ScopeGuard unlock([fd] { unlock_text(fd); });
    // A file renamed over this one while the lock was waited for, or a link pointed
    // elsewhere, is the one that counts now: written here, the text would not be at the
    // path, and it was made from another file's.
    if (auto here = at_path(); !here) return here;
    if (FileId::of(st_) != origin.file || !origin.path_leads_there())
      return std::unexpected(ReplaceError{Refusal::removed_meanwhile, 0, 0});
    auto old = read_all(fd);
    if (!old) return std::unexpected(os_failure(old.error()));
    // Another program's save since the text was read (the file emptied, cut or written
    // anew): the text, made from other bytes, would go over whatever that program is
    // writing, and its write would then land over ours, leaving a mix of the two.
    if (origin.text && *old != *origin.text) return std::unexpected(ReplaceError{Refusal::changed_since_read, 0, 0});
    std::string written(text);
    if (pad_ && written.size() < old->size()) written.append(old->size() - written.size(), pad_);
    // The old text, padded likewise, so that it covers whatever a failed write changed
    // even where the file cannot be cut back.
    std::string restore = *old;
    if (pad_ && restore.size() < written.size()) restore.append(written.size() - restore.size(), pad_);
    // Room first, where the file system can give it ahead: a disk without room for the
    // longer text refuses it before a byte changes.
    if (written.size() > old->size())
      if (int err = reserve_room(fd, written.size())) return std::unexpected(os_failure(err));
    int err = 0;
    const off_t old_size = static_cast<off_t>(old->size()), new_size = static_cast<off_t>(text.size());
    // The padding that a longer text first grows the file by: the file then holds the
    // old text whole still, and the write of the new one changes no size, so a reader
    // that takes no lock never finds new bytes cut at the old length.
    const std::string_view growth = std::string_view(restore).substr(old->size());
    bool made = unless_ending([&]() noexcept {
      err = write_at(fd, growth, old_size);
      if (!err) err = write_at(fd, written, 0);
      if (!err && ::ftruncate(fd, new_size) != 0) err = errno;
      if (err) {
        write_at(fd, restore, 0);
        ::ftruncate(fd, old_size);
      }
    });
    if (!made) return std::unexpected(ReplaceError{Refusal::ending, ECANCELED, 0});
    if (err) return std::unexpected(os_failure(err));
  }
  emptied_ = true;
  bytes_ = text.size();
  return flushed(text);
}

std::expected<void, ReplaceError> InPlaceFile::at_path() const {
  auto now = file_at(target_, /*follow=*/false);
  if (!now) return std::unexpected(os_failure(now.error()));
  if (*now != FileId::of(st_)) return std::unexpected(ReplaceError{Refusal::removed_meanwhile, 0, 0});
  return {};
}

std::expected<void, ReplaceError> InPlaceFile::finish() {
  if (!emptied_)
    if (auto emptied = empty(); !emptied) return emptied;
  return flushed(std::nullopt);
}

std::expected<void, ReplaceError> InPlaceFile::flushed(std::optional<std::string_view> text) {
  if (::fsync(fd_.get()) != 0) return std::unexpected(os_failure(errno));
  if (auto here = at_path(); !here) return here;
  struct stat written {};
  if (::fstat(fd_.get(), &written) != 0) return std::unexpected(os_failure(errno));
  if (static_cast<std::uint64_t>(written.st_size) != bytes_)
    return std::unexpected(ReplaceError{Refusal::changed_meanwhile, 0, 0});
  if (text) {
    // Of the size written, yet maybe another program's text of the same length.
    auto now = read_all(fd_.get());
    if (!now) return std::unexpected(os_failure(now.error()));
    if (*now != *text) return std::unexpected(ReplaceError{Refusal::changed_meanwhile, 0, 0});
  }
  if (int err = fd_.close()) return std::unexpected(os_failure(err));
  return {};
}

}  // namespace support
