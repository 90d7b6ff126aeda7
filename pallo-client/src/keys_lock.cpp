// Taking the lock beside keys.json that renewals of every process share.
#include "pallo-client/src/keys_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

// flock needs only a descriptor: where the lock file may not be written (another
// user's file, a read-only file system) or is a directory, it is opened for reading.
// A symbolic link there is never followed, nor its target created. Neither open waits:
// a FIFO opened for reading alone would wait for a writer (as some devices wait on
// open), and with it the call and every later one for the host.
int open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != EISDIR)) return fd;
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Why the open lock file is not locked, if it is not: only a regular file or a
// directory is, not a FIFO, socket or device standing in its place.
std::optional<std::string> not_lockable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return support::os_error_text(errno);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  return "not a regular file or directory";
}

// Once per process: renewals of other processes may now overlap with this one's.
void warn_unlocked(const std::filesystem::path& path, const std::string& error) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  support::log::warn(kTarget, "the renewal lock file cannot be locked; renewing without it",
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
  const auto lock_path = path->parent_path() / kLockFileName;
  support::UniqueFd fd(open_lock_file(lock_path));
  if (!fd) {
    warn_unlocked(lock_path, support::os_error_text(errno));
    return FileLock();
  }
  if (auto error = not_lockable(fd.get())) {
    warn_unlocked(lock_path, *error);
    return FileLock();
  }
  FileLock lock(std::move(fd));
  auto give_up = std::chrono::steady_clock::now() + bound;
  while (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      warn_unlocked(lock_path, support::os_error_text(errno));
      return FileLock();
    }
    if (cancelled()) return std::unexpected(support::Report(std::string(rivozud::kCancelled)));
    if (std::chrono::steady_clock::now() >= give_up) {
      if (held_file_locks.load() > 0)
        return support::fail("another renewal in this process holding " + std::string(kLockFileName) +
                             " did not end");
      return support::fail("another program holding " + std::string(kLockFileName) + " did not end its renewal");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  lock.mark_held();
  return lock;
}

}  // namespace pallo_client::keys
