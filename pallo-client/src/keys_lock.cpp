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
#include <tuple>
#include <utility>

#include "pallo-client/src/cancel.hpp"
#include "pallo-client/src/keys_json.hpp"
#include "support/file_id.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"

namespace pallo_client::keys {
namespace {

constexpr std::string_view kTarget = "kestrune::keys";

// Renewal locks this process holds (a folder's, a file's or both): a wait that runs out
// while another is held waited on a renewal of this process (for another host), not on
// another program.
std::atomic<int> held_locks{0};

// How a wait for a lock ended.
enum class Wait { had, unavailable, cancelled, ran_out };

// Tries `attempt` (0: had; EWOULDBLOCK: held elsewhere; another errno: this lock cannot
// be had here, left in `err`) every 10 to 30 ms until it ends otherwise than held
// elsewhere, the call is cancelled, or `give_up` has passed.
template <class Attempt>
Wait wait_for(Attempt attempt, std::chrono::steady_clock::time_point give_up, int& err) {
  for (;;) {
    err = attempt();
    if (err == 0) return Wait::had;
    if (err != EWOULDBLOCK && err != EINTR) return Wait::unavailable;
    if (cancelled()) return Wait::cancelled;
    if (std::chrono::steady_clock::now() >= give_up) return Wait::ran_out;
    pause_between_looks();
  }
}

// keys.json opened for the lock: for writing where it may be, since a write lock needs
// that, else for reading (a keys.json this user may only read). The open does not
// wait: a FIFO opened for reading alone would wait for a writer (as some devices wait
// on open), and with it the call and every later one for the host.
KeysJson::Opened open_keys_file(const KeysJson& keys, bool& writable) {
  auto opened = keys.open(O_RDWR);
  writable = static_cast<bool>(opened.fd);
  if (!opened.fd && !opened.refused && !opened.special &&
      (opened.err == EACCES || opened.err == EPERM || opened.err == EROFS || opened.err == ETXTBSY))
    opened = keys.open(O_RDONLY);
  return opened;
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

// Waits, with no lock held, until keys.json leads to a file again, the call is
// cancelled, or `until` has passed: whether it does.
bool came_back(const std::filesystem::path& keys_json, std::chrono::steady_clock::time_point until) {
  int err = 0;
  return wait_for(
             [&] {
               auto now = support::file_at(keys_json, /*follow=*/true);
               return !now || *now ? 0 : EWOULDBLOCK;  // there again, or no longer simply missing: look
             },
             until, err) == Wait::had;
}

}  // namespace

std::vector<LockFolder> lock_order(const KeysJson& keys) {
  std::vector<LockFolder> folders;
  for (auto& path : keys.folders()) {
    // A lock needs a folder opened for reading: a folder this user may enter but not
    // read (mode 0311, or another user's 0711) cannot be locked.
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      if (errno != ENOENT) warn_folder_unlocked(path, support::os_error_text(errno));
      continue;
    }
    // Each once: a second descriptor's flock on a folder already locked would wait for
    // the first.
    auto same = [&](const LockFolder& f) { return f.dev == st.st_dev && f.ino == st.st_ino; };
    if (std::none_of(folders.begin(), folders.end(), same))
      folders.push_back(LockFolder{std::move(path), std::move(fd), st.st_dev, st.st_ino});
  }
  std::sort(folders.begin(), folders.end(),
            [](const LockFolder& a, const LockFolder& b) { return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino); });
  return folders;
}

FileLock::FileLock(FileLock&& other) noexcept
    : folders_(std::move(other.folders_)),
      fd_(std::move(other.fd_)),
      held_(std::exchange(other.held_, false)),
      missing_(other.missing_) {}

void FileLock::release() {
  // The locks are released before they stop counting as held.
  fd_.reset();
  while (!folders_.empty()) folders_.pop_back();
  if (std::exchange(held_, false)) held_locks.fetch_sub(1);
}

void FileLock::mark_held() {
  if (held_) return;
  held_ = true;
  held_locks.fetch_add(1);
}

support::Result<FileLock> lock_keys_file(KeysJson& keys, std::chrono::milliseconds bound, Settle& settle) {
  const std::string name = keys.path().filename().string();
  const auto give_up = std::chrono::steady_clock::now() + bound;
  FileLock lock;
  std::optional<pid_t> other_program;  // what held the last wait for the file's lock
  bool resolve = false;                // keys.json to be resolved anew before the next attempt
  auto stopped = [&](Wait wait) -> support::Report {
    if (wait == Wait::cancelled) return cancelled_error();
    if (other_program)
      return support::Report(name + " is locked by another program" +
                             (*other_program ? " (pid " + std::to_string(*other_program) + ")" : ""));
    if (held_locks.load() > (lock.held_ ? 1 : 0))
      return support::Report("another renewal in this process holding " + name + " did not end");
    return support::Report("another program holding " + name + " did not end its renewal");
  };
  // keys.json replaced, pointed elsewhere or gone while this waited: every lock is let
  // go, and keys.json resolved anew. At once where the lock was waited for and the file
  // found replaced (another server's atomic save); else after a pause, so that a link
  // flipping to and fro, or a path that stat and the resolve see apart, is not chased.
  auto again = [&](bool pause) -> std::optional<support::Report> {
    lock.release();
    if (cancelled()) return stopped(Wait::cancelled);
    if (std::chrono::steady_clock::now() >= give_up) return stopped(Wait::ran_out);
    if (pause) pause_between_looks();
    resolve = true;
    return std::nullopt;
  };
  // Where a login is at stake (the exit's save), what stands at keys.json that cannot be
  // locked now (a link the owner rule refuses, a folder, a FIFO, a way that does not
  // resolve) is another program's doing: it is waited out within the window, with no
  // lock held, as a missing keys.json is. Whether to look again. Before the token
  // request nothing is at stake, and it is answered at once.
  auto waited_out = [&] {
    if (!settle.at_stake() || cancelled() || settle.over() || std::chrono::steady_clock::now() >= give_up)
      return false;
    lock.release();
    pause_between_looks();
    resolve = true;
    return true;
  };

  for (;;) {
    if (std::exchange(resolve, false)) {
      if (auto resolved = keys.resolve_again(); !resolved) {
        if (waited_out()) continue;
        return std::unexpected(resolved.error());
      }
    }
    other_program.reset();
    for (LockFolder& folder : lock_order(keys)) {
      int err = 0;
      Wait wait =
          wait_for([&] { return ::flock(folder.fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }, give_up, err);
      if (wait == Wait::cancelled || wait == Wait::ran_out) return std::unexpected(stopped(wait));
      if (wait == Wait::unavailable) {
        warn_folder_unlocked(folder.path, support::os_error_text(err));
        continue;
      }
      lock.folders_.push_back(std::move(folder.fd));
      lock.mark_held();
    }

    bool writable = false;
    auto opened = open_keys_file(keys, writable);
    if (!opened.fd && opened.err == ENOENT) {
      // Moved away (an editor, a sync tool) or removed: waited for without holding the
      // folders, so that every server behind a logout finds it at once.
      lock.release();
      if (!came_back(keys.path(), settle.until())) {
        if (cancelled()) return std::unexpected(stopped(Wait::cancelled));
        lock.missing_ = true;
        return lock;
      }
      if (auto stop = again(/*pause=*/true)) return std::unexpected(*stop);
      continue;
    }
    if (!opened.fd && opened.err == ELOOP) {  // a link put in its place since it was resolved
      if (auto stop = again(/*pause=*/true)) return std::unexpected(*stop);
      continue;
    }
    if (!opened.fd) {
      if (waited_out()) continue;
      if (opened.refused) return std::unexpected(*opened.refused);
      warn_unlocked(keys.path(), opened.special ? "not a regular file" : support::os_error_text(opened.err));
      return lock;
    }
    lock.fd_ = std::move(opened.fd);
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
      warn_unlocked(keys.path(), support::os_error_text(err));
      lock.fd_.reset();
      return lock;
    }
    // A save on the atomic route renames a new file over keys.json, and a lock on the
    // file it replaced holds nobody back.
    if (support::leads_to(keys.path(), support::FileId::of(opened.st))) {
      lock.mark_held();
      return lock;
    }
    // Replaced while this waited (another server's atomic save): the file keys.json leads
    // to now is the one to lock, at once. A file replaced over and over holds the call
    // no longer than a lock held as long.
    if (auto stop = again(/*pause=*/false)) return std::unexpected(*stop);
  }
}

}  // namespace pallo_client::keys
