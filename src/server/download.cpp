#include "server/download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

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

// ---- files of downloads still being written ----------------------------------------
//
// Each new file is noted in a fixed table while it exists, so that the process's last
// moments (its exit, or a signal handler) can remove what is unfinished without taking
// a lock or allocating. A file is created only while no removal is under way: the
// creator counts itself in `g_creating` with the ending signals blocked in its thread,
// and the removal marks the process as ending and waits for that count to drop first.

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
  EndingSignalsBlocked() {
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

Slot* claim_slot() {
  for (auto& slot : g_slots) {
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kClaimed)) return &slot;
  }
  return nullptr;
}

std::string random_part_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string name(kPartPrefix);
  for (std::size_t i = 0; i < kPartRandom; ++i) name += kChars[rd() % (sizeof kChars - 1)];
  return name;
}

// The download's new file beside its target: created exclusively (never through a
// link planted under its name), owner-only until complete, then given the target's
// mode, flushed to disk and renamed over the target. Removed unless committed.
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
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) return fail(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(errno);
    if (::renameat(dir_, part_.c_str(), dir_, target_.filename().c_str()) != 0) return fail(errno);
    part_.clear();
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
    fs::path parent = target_.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail(ec.value());
    }
    dir_ = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return fail(errno);
    // A replaced file keeps its mode; a new one gets the usual mode of new files.
    struct stat st {};
    mode_ = ::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : new_file_mode();

    EndingSignalsBlocked blocked;
    g_creating.fetch_add(1);
    if (g_ending.load()) {
      g_creating.fetch_sub(1);
      error_ = "the process is ending";
      abandon();
      return false;
    }
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = random_part_name();
      fd_ = ::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        part_ = std::move(name);
        break;
      }
      err = errno;
      if (err != EEXIST) break;
    }
    if (fd_ >= 0 && (slot_ = claim_slot())) {
      slot_->dir = dir_;
      std::memcpy(slot_->name, part_.c_str(), part_.size() + 1);
      slot_->state.store(kLive);
    }
    g_creating.fetch_sub(1);
    return fd_ >= 0 || fail(err);
  }

  bool fail(int err) {
    if (!error_) error_ = os_error_text(err);
    abandon();
    return false;
  }

  void abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!part_.empty()) ::unlinkat(dir_, part_.c_str(), 0);
    part_.clear();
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
  int dir_ = -1;       // the target's directory
  std::string part_;   // the new file's name there while it exists
  Slot* slot_ = nullptr;
  int fd_ = -1;
  mode_t mode_ = 0600;
  std::uint64_t bytes_ = 0;
  std::uint64_t flushed_ = 0;  // bytes handed to writeback
  static constexpr std::uint64_t kWritebackStep = 8u << 20;
  std::optional<std::string> error_;
};

// What a file-system object is, for a refusal.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Refuses a target the download must not replace or cannot name: one that exists and
// is neither a regular file nor a symbolic link (which the rename replaces itself), a
// path that ends in a directory part, a path holding a NUL byte. Nothing is touched.
std::expected<void, McpError> check_target(const std::string& path) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        internal(fmt::format("cannot write the download to {}: {}", support::utf8::lossy(path), why)));
  };
  if (path.find('\0') != std::string::npos) return refuse("a path cannot hold a NUL byte");
  std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  if (path.ends_with('/') || (!path.empty() && (last == "." || last == "..")))
    return refuse("the path names a directory, not a file");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return refuse(fmt::format("it is {}, and only a regular file is replaced", kind_of(st.st_mode)));
  return {};
}

}  // namespace

void remove_unfinished_downloads() {
  g_ending.store(true);
  // A creation under way ends within one open(); its thread cannot be the one running
  // this, since it holds the ending signals blocked meanwhile.
  while (g_creating.load() != 0) {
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
  // Only the final component of the default name: a name taken from forge data never
  // places the file outside the temporary directory.
  std::string_view plain = default_name.substr(default_name.rfind('/') + 1);
  fs::path target = dest_path ? fs::path(*dest_path) : temp_dir() / fs::path(std::string(plain));
  if (auto ok = check_target(target.string()); !ok) return std::unexpected(ok.error());

  PartFile file(target);
  auto fetched = fetch([&file](std::string_view piece) { return file.write(piece); });
  // A file that failed stopped the transfer: its error is the cause.
  if (file.error()) return std::unexpected(internal(*file.error()));
  if (!fetched) return std::unexpected(fetched.error());
  if (!file.commit()) return std::unexpected(internal(*file.error()));

  std::string text = target.string();
  auto name = last_component(text);
  std::string filename = name && support::utf8::valid(*name) ? std::string(*name) : std::string(default_name);
  return json(nlohmann::json{{"bytes", file.bytes()}, {"filename", filename}, {"path", support::utf8::lossy(text)}});
}

}  // namespace server
