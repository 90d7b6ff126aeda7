// Taking the locks on keys.json's folders and on keys.json that renewals of every process
// share.
#include "pallo-client/src/keys_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "pallo-client/src/keys.hpp"
#include "pallo-client/src/keys_save.hpp"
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

// Renewal locks this process holds (a folder's, a file's or both): a wait that runs out
// while another is held waited on a renewal of this process (for another host), not on
// another program.
std::atomic<int> held_locks{0};

// How a wait for a lock ended.
enum class Wait { had, unavailable, cancelled, ran_out };

// Tries `attempt` (0: had; EWOULDBLOCK: held elsewhere; another errno: this lock cannot
// be had here, left in `err`) every 20 ms until it ends otherwise than held elsewhere,
// the call is cancelled, or `give_up` has passed.
template <class Attempt>
Wait wait_for(Attempt attempt, std::chrono::steady_clock::time_point give_up, int& err) {
  for (;;) {
    err = attempt();
    if (err == 0) return Wait::had;
    if (err != EWOULDBLOCK && err != EINTR) return Wait::unavailable;
    if (cancelled()) return Wait::cancelled;
    if (std::chrono::steady_clock::now() >= give_up) return Wait::ran_out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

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

// The renewal lock on the open keys.json: a write lock where it is open for writing;
// where it could only be opened for reading, a read lock, which still waits for (and
// holds back) every renewal that can save.
struct flock renewal_range(bool writable) {
  struct flock lock {};
  lock.l_type = writable ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kRenewalLockByte;
  lock.l_len = 1;
  return lock;
}

// One try at it: 0, or the errno (EWOULDBLOCK while another holds it).
int try_renewal_lock(int fd, bool writable) {
  struct flock lock = renewal_range(writable);
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? EWOULDBLOCK : errno;
}

// Another program's lock in the way of the renewal lock (one over any other range than
// the renewal byte: a backup tool's lockf on the whole file, say): its pid where the
// system gives one (a lock of a process, not of an open file description), else 0.
std::optional<pid_t> other_programs_lock(int fd, bool writable) {
  struct flock lock = renewal_range(writable);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return std::nullopt;
  if (lock.l_start == kRenewalLockByte && lock.l_len == 1) return std::nullopt;
  return lock.l_pid > 0 ? lock.l_pid : 0;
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

// Once per folder and process: a renewal of another process may now overlap with this
// one's where keys.json is renamed over in that folder.
void warn_folder_unlocked(const std::filesystem::path& folder, const std::string& error) {
  static std::mutex guard;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(guard);
    if (!warned.insert(folder.string()).second) return;
  }
  support::log::warn(kTarget,
                     "a folder of the credential file cannot be locked; this process's renewals are not held "
                     "across a rename of the file there",
                     {support::log::text("path", folder.string()), support::log::text("error", error)});
}

// A folder whose lock every process that reaches keys.json through it takes.
struct Folder {
  std::filesystem::path path;
  support::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// keys.json's folder and, where keys.json is a symbolic link, the folder of the file it
// names: each once, opened for its lock (a folder that is not there holds no keys.json
// to renew), in the order every process takes them, by device and inode.
std::vector<Folder> keys_folders(const std::filesystem::path& keys) {
  std::vector<std::filesystem::path> paths{keys.parent_path()};
  if (auto target = saved_file(keys); target && *target != keys) paths.push_back(target->parent_path());
  std::vector<Folder> folders;
  for (auto& path : paths) {
    // A lock needs a folder opened for reading: a folder this user may enter but not
    // read (mode 0311, or another user's 0711) cannot be locked.
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      if (errno != ENOENT) warn_folder_unlocked(path, support::os_error_text(errno));
      continue;
    }
    auto same = [&](const Folder& f) { return f.dev == st.st_dev && f.ino == st.st_ino; };
    if (std::none_of(folders.begin(), folders.end(), same))
      folders.push_back(Folder{std::move(path), std::move(fd), st.st_dev, st.st_ino});
  }
  std::sort(folders.begin(), folders.end(),
            [](const Folder& a, const Folder& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
  return folders;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept
    : folders_(std::move(other.folders_)),
      fd_(std::move(other.fd_)),
      held_(std::exchange(other.held_, false)),
      missing_(other.missing_) {}

FileLock::~FileLock() {
  // The locks are released before they stop counting as held: the file's first, then
  // the folders', the reverse of their order.
  fd_.reset();
  while (!folders_.empty()) folders_.pop_back();
  if (held_) held_locks.fetch_sub(1);
}

void FileLock::mark_held() {
  if (held_) return;
  held_ = true;
  held_locks.fetch_add(1);
}

support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound) {
  auto path = keys_path();
  if (!path) return FileLock();
  const std::string name = path->filename().string();
  const auto give_up = std::chrono::steady_clock::now() + bound;
  FileLock lock;
  std::optional<pid_t> other_program;  // what held the last wait for the file's lock
  auto stopped = [&](Wait wait) -> support::Report {
    if (wait == Wait::cancelled) return support::Report(std::string(rivozud::kCancelled));
    if (other_program)
      return support::Report(name + " is locked by another program" +
                             (*other_program ? " (pid " + std::to_string(*other_program) + ")" : ""));
    if (held_locks.load() > (lock.held_ ? 1 : 0))
      return support::Report("another renewal in this process holding " + name + " did not end");
    return support::Report("another program holding " + name + " did not end its renewal");
  };

  for (Folder& folder : keys_folders(*path)) {
    int err = 0;
    Wait wait = wait_for([&] { return ::flock(folder.fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }, give_up, err);
    if (wait == Wait::cancelled || wait == Wait::ran_out) return std::unexpected(stopped(wait));
    if (wait == Wait::unavailable) {
      warn_folder_unlocked(folder.path, support::os_error_text(err));
      continue;
    }
    lock.folders_.push_back(std::move(folder.fd));
    lock.mark_held();
  }

  // Until when a missing keys.json is waited for: an editor moves it away and back.
  std::optional<std::chrono::steady_clock::time_point> missing_until;
  for (;;) {
    other_program.reset();
    bool writable = false;
    lock.fd_ = open_keys_file(*path, writable);
    if (!lock.fd_) {
      const int err = errno;
      if (err != ENOENT) {
        warn_unlocked(*path, support::os_error_text(err));
        return lock;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!missing_until) missing_until = std::min(now + kSettleWait, give_up);
      if (cancelled()) return std::unexpected(stopped(Wait::cancelled));
      if (now >= *missing_until) {
        lock.missing_ = true;
        return lock;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (auto error = not_lockable(lock.fd_.get())) {
      warn_unlocked(*path, *error);
      lock.fd_.reset();
      return lock;
    }
    const int fd = lock.fd_.get();
    int err = 0;
    Wait wait = wait_for(
        [&] {
          int tried = try_renewal_lock(fd, writable);
          if (tried == EWOULDBLOCK) other_program = other_programs_lock(fd, writable);
          return tried;
        },
        give_up, err);
    if (wait == Wait::cancelled || wait == Wait::ran_out) return std::unexpected(stopped(wait));
    if (wait == Wait::unavailable) {
      warn_unlocked(*path, support::os_error_text(err));
      lock.fd_.reset();
      return lock;
    }
    if (still_at(fd, *path)) {
      lock.mark_held();
      return lock;
    }
    // Replaced (or removed) while this waited: the file at the path now is the one to
    // lock. A file replaced over and over holds the call no longer than a lock held as
    // long.
    lock.fd_.reset();
    if (cancelled()) return std::unexpected(stopped(Wait::cancelled));
    if (std::chrono::steady_clock::now() >= give_up) return std::unexpected(stopped(Wait::ran_out));
  }
}

}  // namespace pallo_client::keys
