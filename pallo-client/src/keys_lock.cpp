// Taking the lock on keys.json that renewals of every process share.
#include "pallo-client/src/keys_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "pallo-client/src/keys.hpp"
#include "support/call_context.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"
#include "support/text_lock.hpp"

namespace pallo_client::keys {
namespace {

constexpr std::string_view kTarget = "kestrune::keys";

bool cancelled() {
  const auto* call = support::CallContext::current();
  return call && call->cancelled();
}

// File locks this process holds: a wait for the lock that runs out while one is held
// waited on a renewal of this process (for another host), not on another program.
std::atomic<int> held_file_locks{0};

// keys.json opened for the lock: for writing where it may be, since a write lock needs
// that, else for reading (a keys.json this user may only read). A symbolic link is
// followed, since a save replaces the file it names. The open does not wait: a FIFO
// opened for reading alone would wait for a writer (as some devices wait on open), and
// with it the call and every later one for the host.
support::UniqueFd open_keys_file(const std::filesystem::path& path, bool& writable) {
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  support::UniqueFd fd(::open(path.c_str(), O_RDWR | kFlags));
  writable = static_cast<bool>(fd);
  if (!fd && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
    fd.reset(::open(path.c_str(), O_RDONLY | kFlags));
  return fd;
}

// One try at the renewal lock on the open keys.json: a lock on a byte past any text,
// where the short locks of its readers and of a write in place never reach
// (support/text_lock.hpp). A write lock where keys.json is open for writing; where it
// could only be opened for reading, a read lock, which still waits for (and holds back)
// every renewal that can save. 0, or the errno (EWOULDBLOCK while another holds it).
int try_renewal_lock(int fd, bool writable) {
  struct flock lock {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = support::kBeyondText;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : errno;
}

// Why the open keys.json is not locked, if it is not: only a regular file is, not a
// FIFO, socket, device or directory standing in its place (the load refuses those).
std::optional<std::string> not_lockable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return support::os_error_text(errno);
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return "not a regular file";
}

// Whether `fd` is still the file at `path`: a save on the atomic route renames a new
// file over keys.json, and a lock on the file it replaced holds nobody back.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Once per process: renewals of other processes may now overlap with this one's.
void warn_unlocked(const std::filesystem::path& path, const std::string& error) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  support::log::warn(kTarget, "the credential file cannot be locked; renewing without it",
                     {support::log::text("path", path.string()), support::log::text("error", error)});
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}

FileLock::~FileLock() {
  fd_.reset();  // the lock is released before it stops counting as held
  if (held_) held_file_locks.fetch_sub(1);
}

void FileLock::mark_held() {
  held_ = true;
  held_file_locks.fetch_add(1);
}

support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound) {
  auto path = keys_path();
  if (!path) return FileLock();
  const std::string name = path->filename().string();
  const auto give_up = std::chrono::steady_clock::now() + bound;
  auto ran_out = [&]() -> support::Report {
    if (held_file_locks.load() > 0)
      return support::Report("another renewal in this process holding " + name + " did not end");
    return support::Report("another program holding " + name + " did not end its renewal");
  };
  for (;;) {
    bool writable = false;
    support::UniqueFd fd = open_keys_file(*path, writable);
    if (!fd) {
      if (errno != ENOENT) warn_unlocked(*path, support::os_error_text(errno));
      return FileLock();
    }
    if (auto error = not_lockable(fd.get())) {
      warn_unlocked(*path, *error);
      return FileLock();
    }
    FileLock lock(std::move(fd));
    for (int err; (err = try_renewal_lock(lock.fd_.get(), writable)) != 0;) {
      if (err != EWOULDBLOCK && err != EINTR) {
        warn_unlocked(*path, support::os_error_text(err));
        return FileLock();
      }
      if (cancelled()) return std::unexpected(support::Report(std::string(rivozud::kCancelled)));
      if (std::chrono::steady_clock::now() >= give_up) return std::unexpected(ran_out());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (still_at(lock.fd_.get(), *path)) {
      lock.mark_held();
      return lock;
    }
    // Replaced (or removed) while this waited: the file at the path now is the one to
    // lock; none left means no login left to renew.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      if (errno != ENOENT) warn_unlocked(*path, support::os_error_text(errno));
      return FileLock();
    }
    // A file replaced over and over holds the call no longer than a lock held as long.
    if (cancelled()) return std::unexpected(support::Report(std::string(rivozud::kCancelled)));
    if (std::chrono::steady_clock::now() >= give_up) return std::unexpected(ran_out());
  }
}

}  // namespace pallo_client::keys
