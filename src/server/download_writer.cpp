// Writing a download's bytes: through a support::NewFile given the target's owner and
// renamed over it, or into the target itself, locked, where the new file could not be
// given back to the target's owner or its directory takes no new file.
#include "server/download_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "server/download_target.hpp"
#include "support/os_error.hpp"
#include "support/umask.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProcessEnding = "the process is ending";
constexpr std::string_view kHeldByAnother = "another download is writing it";
constexpr std::string_view kRemovedMeanwhile = "it was removed or replaced while it was written";

// Writeback is started every this many bytes, so that the final fsync does not flush
// the whole download at once.
constexpr std::uint64_t kWritebackStep = 8u << 20;

// 0666 less the umask the process started with.
mode_t new_file_mode() { return 0666 & ~support::process_umask(); }

}  // namespace

bool PartFile::prepare() {
  struct stat st {};
  if (::lstat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return open();
}

bool PartFile::write(std::string_view piece) {
  if (error_ || (fd() < 0 && !open())) return false;
  if (in_place_ && !truncated_ && !start_in_place()) return false;
  if (int err = support::write_fully(fd(), piece)) return fail(err);
  bytes_ += piece.size();
  // Start writing back what has arrived while the rest comes in.
  if (bytes_ - flushed_ >= kWritebackStep) {
    ::sync_file_range(fd(), static_cast<off_t>(flushed_), static_cast<off_t>(bytes_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = bytes_;
  }
  return true;
}

bool PartFile::commit() {
  if (error_ || (fd() < 0 && !open())) return false;
  if (in_place_) return finish_in_place();
  // Whatever took the target's place meanwhile is checked again: a directory is not
  // replaced, nor a FIFO, a device or a socket, nor a file the server may not write
  // (the rename asks only the directory).
  std::string name = target_.filename().string();
  std::optional<std::string> refused;
  int err = file_->commit(name, mode_, [&]() -> int {
    struct stat st {};
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      refused = special_refusal(target_.string(), st.st_mode);
      return EPERM;
    }
    if (S_ISREG(st.st_mode) && ::faccessat(dir_.get(), name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
      return errno;
    return 0;
  });
  if (refused) return refuse(std::move(*refused));
  if (err == ECANCELED && !file_->committed()) return refuse(std::string(kProcessEnding));
  // Renamed but the directory not flushed: the target is replaced all the same, and
  // the download is not reported failed for it.
  if (err != 0 && !file_->committed()) return fail(err);
  abandon();
  return true;
}

bool PartFile::open() {
  // The parent directories were made before the request.
  fs::path parent = target_.parent_path();
  dir_.reset(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) return fail(errno);
  // A replaced file keeps its permission bits, but not setuid, setgid or sticky: the
  // new content is not what was trusted with them. A new file gets the usual mode.
  struct stat st {};
  mode_ = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : new_file_mode();
  bool existing = ::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto file = support::NewFile::create(dir_.get());
  if (!file) {
    // No name may be made any more: the process is ending.
    if (file.error() == ECANCELED) return refuse(std::string(kProcessEnding));
    if (directory_refused(file.error())) return open_in_place(file.error());
    return fail(file.error());
  }
  // The new file takes the old one's owner and group. Another owner's file it cannot
  // be given back to (the server is not root), or that a sticky folder keeps the server
  // from renaming over, is written in place: a rename would make it the server's. The
  // server's own file in a group it is not in gets the group a new file gets.
  if (existing && !give_back(file->fd(), st) && st.st_uid != ::geteuid()) return open_in_place(0);
  file_.emplace(std::move(*file));
  return true;
}

// Gives the new file `fd` the owner and group of the old one (`old`); false where the
// server may not, or where the rename over the old one would be refused by a sticky
// folder.
bool PartFile::give_back(int fd, const struct stat& old) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) return false;
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0) return false;
  struct stat dir {};
  return ::fstat(dir_.get(), &dir) == 0 && sticky_allows(dir, old);
}

// The target itself, written in place: another user's file, or one in a directory that
// refused a new file (`dir_err`, whose refusal stands when the target cannot be opened
// either). A symbolic link there is refused, not followed: the atomic route replaces
// the link itself, and this one must not write the file it names instead. One download
// at a time writes it: the lock (flock, which other processes' downloads take too) is
// held from now until the file is closed, and nothing is changed before the first piece.
bool PartFile::open_in_place(int dir_err) {
  in_place_.reset(::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!in_place_) return fail(errno == ELOOP || dir_err == 0 ? errno : dir_err);
  if (::fstat(in_place_.get(), &in_place_st_) != 0) return fail(errno);
  if (!S_ISREG(in_place_st_.st_mode)) return refuse(special_refusal(target_.string(), in_place_st_.st_mode));
  if (::flock(in_place_.get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? refuse(target_refusal(target_.string(), kHeldByAnother)) : fail(errno);
  return true;
}

// Empties the target taken in place, as the first piece arrives (or at the end of an
// empty download).
bool PartFile::start_in_place() {
  mode_t mode = in_place_st_.st_mode;
  if ((mode & 07000) && ::fchmod(in_place_.get(), mode & 0777) != 0) return fail(errno);
  if (::ftruncate(in_place_.get(), 0) != 0) return fail(errno);
  truncated_ = true;
  return true;
}

// Flushes the target written in place, and checks that the path still names it: bytes
// written into a file removed or replaced meanwhile are not at the path.
bool PartFile::finish_in_place() {
  if (!truncated_ && !start_in_place()) return false;
  if (::fsync(in_place_.get()) != 0) return fail(errno);
  struct stat now {};
  if (::lstat(target_.c_str(), &now) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return fail(errno);
    return refuse(target_refusal(target_.string(), kRemovedMeanwhile));
  }
  if (now.st_dev != in_place_st_.st_dev || now.st_ino != in_place_st_.st_ino)
    return refuse(target_refusal(target_.string(), kRemovedMeanwhile));
  if (int err = in_place_.close()) return fail(err);
  dir_.reset();
  return true;
}

bool PartFile::fail(int err) { return refuse(support::os_error_text(err)); }

bool PartFile::refuse(std::string why) {
  if (!error_) error_ = std::move(why);
  abandon();
  return false;
}

void PartFile::abandon() {
  file_.reset();  // removes an uncommitted new file, through the directory still open
  in_place_.reset();
  dir_.reset();
}

}  // namespace server
