#include "server/download.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pallo-client/src/keys.hpp"
#include "server/rivozud_server.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using pallo_client::keys::os_error_text;

constexpr std::string_view kDestPathOverHttp =
    "`dest_path` names a file on the server's filesystem and is refused over the HTTP transport; omit "
    "`dest_path` to have the download written to a temporary file on the server";

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

// 0666 less the process's umask, read without changing it (umask() would race with
// other threads creating files).
mode_t new_file_mode() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Umask:")) return 0666 & ~static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 0644;
}

// What a file-system object is, for a refusal.
std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string refusal(std::string_view path, std::string_view why) {
  return fmt::format("cannot write the download to {}: {}", support::utf8::lossy(path), why);
}

// A FIFO, a device or a socket is never replaced: opening one could block or reach
// hardware, and replacing one breaks whatever uses it.
std::string special_refusal(std::string_view path, mode_t mode) {
  return refusal(path, fmt::format("it is {}, and only a regular file is replaced", kind_of(mode)));
}

// ---- files of downloads still being written ----------------------------------------
//
// Where the file system allows it, a download's file has no name until it is complete
// (O_TMPFILE), so that nothing can be left behind, whatever ends the process; it gets a
// temporary name only to be renamed over the target. Each name made in the meantime (that
// one, or the named new file where the file system has no unnamed ones) is noted in a
// fixed table while it exists, so that the process's last moments (its exit, or a signal
// handler) can remove it without taking a lock or allocating. A name is made only while
// no removal is under way: the maker counts itself in `g_creating` with the ending
// signals blocked in its thread, and the removal marks the process as ending and waits
// for that count to drop first. Nothing in that section allocates or throws.

constexpr std::size_t kNameSize = 24;
// ".kestrune-" and six random characters: well within any file system's name limit,
// whatever the target's own name.
constexpr std::string_view kPartPrefix = ".kestrune-";
constexpr std::size_t kPartRandom = 6;
static_assert(kPartPrefix.size() + kPartRandom < kNameSize);

enum SlotState : int { kFree, kClaimed, kLive };

struct Slot {
  std::atomic<int> state{kFree};
  int dir = -1;               // the directory the file is in
  char name[kNameSize] = {};  // its name there
};

// More than the calls that can run at once; a download finding no free slot still
// runs, only without this clean-up.
std::array<Slot, 1024> g_slots;
std::atomic<bool> g_ending{false};
std::atomic<int> g_creating{0};

// Blocks the signals that end the process for one scope of the calling thread.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~EndingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Runs `make`, which makes one name and must neither allocate nor throw, unless the
// process is ending; false when it is. The count is released on every path.
template <class Make>
bool unless_ending(Make&& make) noexcept {
  EndingSignalsBlocked blocked;
  g_creating.fetch_add(1);
  struct Release {
    ~Release() { g_creating.fetch_sub(1); }
  } release;
  if (g_ending.load()) return false;
  make();
  return true;
}

Slot* claim_slot() noexcept {
  for (auto& slot : g_slots) {
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kClaimed)) return &slot;
  }
  return nullptr;
}

// A fresh temporary name, NUL-terminated, into `out`: no allocation, nothing thrown.
void random_part_name(char (&out)[kNameSize]) noexcept {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[kPartRandom];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy source: the time and a counter still tell two names apart.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u + counter.fetch_add(1);
    for (auto& r : random) r = static_cast<unsigned char>(x >>= 5);
  }
  std::memcpy(out, kPartPrefix.data(), kPartPrefix.size());
  for (std::size_t i = 0; i < kPartRandom; ++i) out[kPartPrefix.size() + i] = kChars[random[i] % (sizeof kChars - 1)];
  out[kPartPrefix.size() + kPartRandom] = '\0';
}

// Errors that mean "this directory may not be written", where an existing file in it
// may still be.
bool directory_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The download's file. As a rule a new file in the target's directory: unnamed until
// complete where the file system allows it, else created exclusively under a temporary
// name (never through a link planted there); owner-only until complete, then given the
// target's permission bits, flushed to disk and renamed over the target. Where the
// directory may not be written but the target may, the target is written in place.
// Whatever is not committed is removed.
class PartFile {
 public:
  explicit PartFile(fs::path target) : target_(std::move(target)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { abandon(); }

  bool write(std::string_view piece) {
    if (error_ || (fd_ < 0 && !open())) return false;
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      piece.remove_prefix(static_cast<std::size_t>(n));
      bytes_ += static_cast<std::uint64_t>(n);
    }
    // Start writing back what has arrived while the rest comes in, so the final fsync
    // does not flush the whole download at once.
    if (bytes_ - flushed_ >= kWritebackStep) {
      ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(bytes_ - flushed_),
                        SYNC_FILE_RANGE_WRITE);
      flushed_ = bytes_;
    }
    return true;
  }

  bool commit() {
    if (error_ || (fd_ < 0 && !open())) return false;
    if (in_place_) {
      if (::fsync(fd_) != 0) return fail(errno);
      int fd = std::exchange(fd_, -1);
      if (::close(fd) != 0) return fail(errno);
      close_dir();
      return true;
    }
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) return fail(errno);
    if (part_[0] == '\0' && !link_unnamed()) return false;
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(errno);
    // Whatever took the target's place meanwhile is checked again: a directory is not
    // replaced, nor a FIFO, a device or a socket, nor a file the server may not write
    // (the rename asks only the directory).
    std::string name = target_.filename().string();
    struct stat st {};
    if (::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(EISDIR);
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        error_ = special_refusal(target_.string(), st.st_mode);
        abandon();
        return false;
      }
      if (S_ISREG(st.st_mode) && ::faccessat(dir_, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return fail(errno);
    }
    if (::renameat(dir_, part_, dir_, name.c_str()) != 0) return fail(errno);
    part_[0] = '\0';
    release();
    // The rename itself reaches the disk with the directory.
    if (int dir = ::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    close_dir();
    return true;
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool open() {
    // The parent directories were made before the request.
    fs::path parent = target_.parent_path();
    dir_ = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return fail(errno);
    // A replaced file keeps its permission bits, but not setuid, setgid or sticky: the
    // new content is not what was trusted with them. A new file gets the usual mode.
    struct stat st {};
    mode_ = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : new_file_mode();

    fd_ = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return true;
    int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) err = open_named();
    if (fd_ >= 0) return true;
    if (err == ECANCELED) {
      error_ = "the process is ending";
      abandon();
      return false;
    }
    if (directory_refused(err)) return open_in_place(err);
    return fail(err);
  }

  // Today's named new file, for file systems without unnamed ones: 0, or the error.
  int open_named() {
    int err = 0;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      char name[kNameSize];
      random_part_name(name);
      bool made = unless_ending([&]() noexcept {
        fd_ = ::openat(dir_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        err = fd_ < 0 ? errno : 0;
        if (fd_ >= 0) note(name);
      });
      if (!made) return ECANCELED;
      if (err != EEXIST) break;
    }
    return err;
  }

  // Gives the complete unnamed file its temporary name in the target's directory.
  bool link_unnamed() {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char name[kNameSize];
      random_part_name(name);
      bool made = unless_ending([&]() noexcept {
        int rc = ::linkat(AT_FDCWD, proc, dir_, name, AT_SYMLINK_FOLLOW);
        // Without /proc, AT_EMPTY_PATH does the same where the process may use it.
        if (rc != 0 && errno == ENOENT) rc = ::linkat(fd_, "", dir_, name, AT_EMPTY_PATH);
        err = rc != 0 ? errno : 0;
        if (rc == 0) note(name);
      });
      if (!made) {
        error_ = "the process is ending";
        abandon();
        return false;
      }
      if (err != EEXIST) break;
    }
    return err == 0 || fail(err);
  }

  // Notes the name just made, for its removal at exit. Called inside the section that
  // makes it: no allocation, nothing thrown.
  void note(const char (&name)[kNameSize]) noexcept {
    std::memcpy(part_, name, kNameSize);
    if ((slot_ = claim_slot())) {
      slot_->dir = dir_;
      std::memcpy(slot_->name, name, kNameSize);
      slot_->state.store(kLive);
    }
  }

  // The directory refused a new file (`err`): an existing regular file that may be
  // written is written in place instead; otherwise the directory's refusal stands. A
  // symbolic link there is refused, not followed: the atomic route replaces the link
  // itself, and this one must not write the file it names instead.
  bool open_in_place(int err) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return fail(errno == ELOOP ? ELOOP : err);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) {
      error_ = special_refusal(target_.string(), st.st_mode);
      abandon();
      return false;
    }
    if ((st.st_mode & 07000) && ::fchmod(fd_, st.st_mode & 0777) != 0) return fail(errno);
    if (::ftruncate(fd_, 0) != 0) return fail(errno);
    in_place_ = true;
    return true;
  }

  bool fail(int err) {
    if (!error_) error_ = os_error_text(err);
    abandon();
    return false;
  }

  void abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (part_[0] != '\0') ::unlinkat(dir_, part_, 0);
    part_[0] = '\0';
    release();
    close_dir();
  }

  void release() {
    if (slot_) slot_->state.store(kFree);
    slot_ = nullptr;
  }

  void close_dir() {
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
  }

  fs::path target_;
  int dir_ = -1;                // the target's directory
  char part_[kNameSize] = {};   // the new file's name there while it has one
  Slot* slot_ = nullptr;
  int fd_ = -1;
  bool in_place_ = false;       // the target itself is being written
  mode_t mode_ = 0600;
  std::uint64_t bytes_ = 0;
  std::uint64_t flushed_ = 0;  // bytes handed to writeback
  static constexpr std::uint64_t kWritebackStep = 8u << 20;
  std::optional<std::string> error_;
};

// ---- the check before any request ---------------------------------------------------

// The parent of a path as the last slash splits it: "" for a bare name.
std::string_view lexical_parent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Why the directory `parent` cannot take the download's file, as an errno (0: it can,
// or its missing part can be made). `exists` tells whether it is there already.
int parent_error(const std::string& parent, bool& exists) {
  struct stat st {};
  exists = ::stat(parent.c_str(), &st) == 0;
  if (exists) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  // Missing: it is made from the nearest ancestor that exists, which must be a live
  // directory that may be written. A dangling symbolic link on the way cannot be made.
  std::string child = parent;
  for (;;) {
    while (child.size() > 1 && child.ends_with('/')) child.pop_back();
    std::string ancestor(lexical_parent(child));
    if (ancestor.empty()) ancestor = ".";
    if (::lstat(child.c_str(), &st) == 0) return ENOENT;
    if (::stat(ancestor.c_str(), &st) == 0) {
      if (st.st_nlink == 0) return ENOENT;  // a removed directory
      return ::faccessat(AT_FDCWD, ancestor.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    if (errno != ENOENT || ancestor == "." || ancestor == "/") return errno;
    child = std::move(ancestor);
  }
}

// Refuses a target the download cannot write, with the file system's own text where
// it has one, without making or touching anything: what opening or creating it would
// answer, directories that would be made counted as made. A FIFO, a device or a socket
// is refused, and a path holding a NUL byte, which no file has.
std::expected<void, McpError> check_target(const std::string& path) {
  auto error = [](int err) { return std::unexpected(internal(os_error_text(err))); };
  if (path.find('\0') != std::string::npos) return std::unexpected(internal(refusal(path, "a path cannot hold a NUL byte")));
  if (path.empty()) return error(ENOENT);
  std::string parent(lexical_parent(path));
  bool parent_exists = true;
  if (!parent.empty())
    if (int err = parent_error(parent, parent_exists)) return error(err);
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return error(EISDIR);
  if (name.size() > NAME_MAX) return error(ENAMETOOLONG);
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return error(errno);
  if (exists && S_ISDIR(st.st_mode)) return error(EISDIR);
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::unexpected(internal(special_refusal(path, st.st_mode)));
  // An existing file is replaced only where the server may write it, as opening it for
  // writing would require: a rename asks only the directory, and would replace a
  // read-only file, or someone else's in a folder all may write. A symbolic link is
  // replaced itself, whatever it names.
  if (exists && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return error(errno);
  if (!parent_exists) return {};
  // A directory that may not be written still lets an existing file in it be written
  // in place, but not through a symbolic link.
  if (::faccessat(AT_FDCWD, parent.empty() ? "." : parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    int err = errno;
    if (!directory_refused(err) || !exists) return error(err);
    if (S_ISLNK(st.st_mode)) return error(ELOOP);
  }
  return {};
}

// The missing directories above a download's target, made before its request so that
// one that cannot be made fails the call before anything is fetched, and removed again
// (deepest first, each only while empty) unless the download completes: a failed
// download leaves nothing behind.
class ParentDirectories {
 public:
  ParentDirectories() = default;
  ParentDirectories(const ParentDirectories&) = delete;
  ParentDirectories& operator=(const ParentDirectories&) = delete;
  ~ParentDirectories() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }

  // Makes the missing directories of `parent` ("" for none), outermost first: 0, or
  // the error of the first that could not be made.
  int make(std::string parent) {
    std::vector<std::string> missing;
    struct stat st {};
    while (!parent.empty()) {
      while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
      if (::stat(parent.c_str(), &st) == 0) break;
      if (errno != ENOENT) return errno;
      std::string up(lexical_parent(parent));
      missing.push_back(std::move(parent));
      parent = std::move(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) == 0) {
        made_.push_back(*it);
        continue;
      }
      int err = errno;
      // Made meanwhile by someone else, or named with "." or "..": there already.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return err;
    }
    return 0;
  }

  // The download is complete: its directories stay.
  void keep() { made_.clear(); }

 private:
  std::vector<std::string> made_;
};

}  // namespace

void remove_unfinished_downloads() {
  g_ending.store(true);
  // A name being made is made within one system call, and nothing in that section can
  // keep the count raised; its thread cannot be the one running this, since it holds
  // the ending signals blocked meanwhile.
  while (g_creating.load() != 0) {
    timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  for (auto& slot : g_slots)
    if (slot.state.load() == kLive) ::unlinkat(slot.dir, slot.name, 0);
}

std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last == "..") return std::nullopt;
  return last;
}

std::expected<void, McpError> check_dest_path(const RivozudServer& s, const std::optional<std::string>& dest_path) {
  if (!dest_path) return {};
  if (!s.local_files()) return std::unexpected(invalid_request(std::string(kDestPathOverHttp)));
  return check_target(*dest_path);
}

ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view default_name,
                          const DownloadFetch& fetch) {
  return write_download(
      dest_path, [&]() -> std::expected<std::string, McpError> { return std::string(default_name); }, fetch);
}

ToolResult write_download(const std::optional<std::string>& dest_path, const DownloadName& name_download,
                          const DownloadFetch& fetch) {
  ParentDirectories parents;
  // Checks the target and makes its missing parents, before any request of its own.
  auto prepare = [&](const fs::path& target) -> std::expected<void, McpError> {
    std::string text = target.string();
    if (auto ok = check_target(text); !ok) return ok;
    if (int err = parents.make(std::string(lexical_parent(text)))) return std::unexpected(internal(os_error_text(err)));
    return {};
  };
  std::optional<fs::path> given;
  if (dest_path) {
    given = fs::path(*dest_path);
    if (auto ok = prepare(*given); !ok) return std::unexpected(ok.error());
  }
  auto named = name_download();
  if (!named) return std::unexpected(named.error());
  const std::string& default_name = *named;
  // Only the final component of the default name: a name taken from forge data never
  // places the file outside the temporary directory.
  std::string_view plain = std::string_view(default_name).substr(default_name.rfind('/') + 1);
  fs::path target = given ? *given : temp_dir() / fs::path(std::string(plain));
  if (!given)
    if (auto ok = prepare(target); !ok) return std::unexpected(ok.error());

  PartFile file(target);
  auto fetched = fetch([&file](std::string_view piece) { return file.write(piece); });
  // A file that failed stopped the transfer: its error is the cause.
  if (file.error()) return std::unexpected(internal(*file.error()));
  if (!fetched) return std::unexpected(fetched.error());
  if (!file.commit()) return std::unexpected(internal(*file.error()));
  parents.keep();

  std::string text = target.string();
  auto name = last_component(text);
  std::string filename = name && support::utf8::valid(*name) ? std::string(*name) : std::string(default_name);
  return json(nlohmann::json{{"bytes", file.bytes()}, {"filename", filename}, {"path", support::utf8::lossy(text)}});
}

}  // namespace server
