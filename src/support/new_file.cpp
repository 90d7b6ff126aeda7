// A new file renamed over its target, and the table of temporary names removed at the
// process's end.
#include "support/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/random.hpp"
#include "support/stop_signal_set.hpp"

namespace support {
namespace {

// ---- names of new files still being written ------------------------------------------
//
// A new file has no name until it is complete where the file system allows it, so that
// nothing can be left behind whatever ends the process; it gets a temporary name only to
// be renamed over the target. Each such name (that one, or the hidden name of a file
// written where unnamed files are refused) is noted in a fixed table while it exists, so
// that the process's last moments (its exit, or a signal handler) can remove it without
// taking a lock or allocating. A name is made only while no removal is under way: the
// maker counts itself in `g_creating` with the stop signals blocked in its thread, and
// the removal marks the process as ending and waits for that count to drop first.
// Nothing in that section allocates or throws. A file's text written in place takes the
// same section (unless_ending), so that the end never cuts it off halfway.

constexpr std::size_t kNameSize = 24;
constexpr std::string_view kPartPrefix = ".kestrune-";
constexpr std::size_t kPartRandom = 6;
static_assert(kPartPrefix.size() + kPartRandom < kNameSize);

enum SlotState : int { kFree, kClaimed, kLive };

struct Slot {
  std::atomic<int> state{kFree};
  int dir = -1;
  char name[kNameSize] = {};
};

// More than the calls that can run at once; a file finding no free slot is still
// written, only without this clean-up.
std::array<Slot, 1024> g_slots;
std::atomic<bool> g_ending{false};
std::atomic<int> g_creating{0};

Slot* claim_slot() noexcept {
  for (auto& slot : g_slots) {
    int expected = kFree;
    if (slot.state.compare_exchange_strong(expected, kClaimed)) return &slot;
  }
  return nullptr;
}

// A fresh hidden name, NUL-terminated: no allocation, nothing thrown.
void random_part_name(char (&out)[kNameSize]) noexcept {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::memcpy(out, kPartPrefix.data(), kPartPrefix.size());
  std::span<char> random(out + kPartPrefix.size(), kPartRandom);
  if (!random_chars(random, kChars)) {
    // No entropy source: the time and a counter still tell two names apart.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u + counter.fetch_add(1);
    for (char& c : random) c = kChars[(x >>= 5) % kChars.size()];
  }
  out[kPartPrefix.size() + kPartRandom] = '\0';
}

// The /proc/self/fd entry of a descriptor, through which an unnamed file is named.
struct ProcPath {
  explicit ProcPath(int fd) noexcept { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
  char text[32];
};

// Copies all of the file `from`, from its start, to the start of the empty file `to`
// (neither descriptor's offset is used): 0, or the errno.
int copy_contents(int from, int to) {
  loff_t in = 0, out = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from, &in, to, &out, std::size_t{1} << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Not between these two files (or not at all, here): read and write instead.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) break;
    return errno;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::pread(from, buf, sizeof buf, in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(to, buf + done, static_cast<std::size_t>(n - done), out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
      out += w;
    }
    in += n;
  }
}

}  // namespace

// The name a new file has while it has one; noted in the table when it is one of ours.
struct NewFile::Named {
  std::string name;
  Slot* slot = nullptr;
};

namespace {

// A descriptor of the directory `dir` for a new file of its own.
std::expected<UniqueFd, int> own_directory(int dir) {
  UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 3));
  if (!own) return std::unexpected(errno);
  return own;
}

}  // namespace

NewFile::NewFile(NewFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      kept_(std::move(other.kept_)),
      named_(std::exchange(other.named_, nullptr)),
      committed_(other.committed_) {}

NewFile::~NewFile() { abandon(); }

std::expected<NewFile, int> NewFile::create(int dir) {
  auto own = own_directory(dir);
  if (!own) return std::unexpected(own.error());
  // Readable too: a file that cannot be named at the end is copied from it.
  int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  int err = errno;
  if (fd >= 0) {
    UniqueFd unnamed(fd);
    if (nameable(fd)) return NewFile(std::move(*own), std::move(unnamed));
    // The file could not be named once written: the hidden name instead, decided
    // before anything is written.
  } else if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
    return std::unexpected(err);
  }
  return create_hidden(std::move(*own));
}

std::expected<NewFile, int> NewFile::create_hidden(UniqueFd dir) {
  // A hidden name of ours, made exclusively (never through a link planted there).
  auto named = std::make_unique<Named>();
  int err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[kNameSize];
    random_part_name(name);
    Slot* slot = nullptr;
    int fd = -1;
    bool made = unless_ending([&]() noexcept {
      fd = ::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      err = fd < 0 ? errno : 0;
      if (fd >= 0 && (slot = claim_slot())) {
        slot->dir = dir.get();
        std::memcpy(slot->name, name, kNameSize);
        slot->state.store(kLive);
      }
    });
    if (!made) return std::unexpected(ECANCELED);
    if (fd >= 0) {
      NewFile file(std::move(dir), UniqueFd(fd));
      named->name = name;
      named->slot = slot;
      file.named_ = named.release();
      return file;
    }
    if (err != EEXIST) break;
  }
  return std::unexpected(err);
}

std::expected<NewFile, int> NewFile::create_named(int dir, std::string name, mode_t mode) {
  auto own = own_directory(dir);
  if (!own) return std::unexpected(own.error());
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  NewFile file(std::move(*own), UniqueFd(fd));
  file.named_ = new Named{std::move(name), nullptr};
  return file;
}

std::expected<NewFile, int> NewFile::copy_of(int dir, int from) {
  auto own = own_directory(dir);
  if (!own) return std::unexpected(own.error());
  auto copy = create_hidden(std::move(*own));
  if (!copy) return copy;
  if (int err = copy_contents(from, copy->fd())) return std::unexpected(err);
  return copy;
}

int NewFile::keep(const KeptAttributes& kept) {
  if (int err = give_kept_attributes(fd_.get(), kept)) return err;
  kept_ = kept;
  return 0;
}

int NewFile::write(std::string_view bytes) { return write_fully(fd_.get(), bytes); }

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// An unnamed file is named through its /proc/self/fd entry (linkat with AT_EMPTY_PATH
// would need CAP_DAC_READ_SEARCH on kernels before 6.10, as Debian 12's): without /proc,
// as in a chroot or a sandbox, only the hidden-name route works.
bool NewFile::nameable(int fd) {
  ProcPath proc(fd);
  struct stat st {};
  return ::stat(proc.text, &st) == 0;
}

// Names the unnamed file under a hidden name and renames that over `target` in one
// section the end of the process waits for: the name lives only within it, so it needs
// no place in the table of names to remove. `linked` tells whether the link was made
// (else its error is the answer).
int NewFile::link_and_rename(const char* target, bool& linked) {
  ProcPath proc(fd_.get());
  int err = 0;
  linked = false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[kNameSize];
    random_part_name(name);
    bool made = unless_ending([&]() noexcept {
      if (::linkat(AT_FDCWD, proc.text, dir_.get(), name, AT_SYMLINK_FOLLOW) != 0) {
        err = errno;
        return;
      }
      linked = true;
      err = ::renameat(dir_.get(), name, dir_.get(), target) == 0 ? 0 : errno;
      if (err) ::unlinkat(dir_.get(), name, 0);
    });
    if (!made) return ECANCELED;
    if (err != EEXIST || linked) return err;
  }
  return err;
}

// Renames the file's hidden name over `target`, unless the process is ending (whose
// removal of unfinished names takes that name): the end waits for a rename under way.
int NewFile::rename_named(const char* target) {
  int err = 0;
  bool made = unless_ending([&]() noexcept {
    err = ::renameat(dir_.get(), named_->name.c_str(), dir_.get(), target) == 0 ? 0 : errno;
    if (!err && named_->slot) named_->slot->state.store(kFree);
  });
  return made ? err : ECANCELED;
}

int NewFile::commit(std::string_view target, mode_t mode, const std::function<int()>& check) {
  int err = 0;
  // A file given what it keeps has its mode, and may no longer be the server's to change.
  if (!kept_ && ::fchmod(fd_.get(), mode) != 0) err = errno;
  if (!err && ::fsync(fd_.get()) != 0) err = errno;
  // A named file is closed first, so that a late write error is the commit's.
  if (!err && named_) err = fd_.close();
  if (!err && check) err = check();
  std::string to(target);
  if (!err && !named_) {
    bool linked = false;
    err = link_and_rename(to.c_str(), linked);
    // Links refused (a sandbox's system-call filter, some file systems) while /proc is
    // there: the bytes at hand go once more under a hidden name rather than be lost. A
    // process that is ending makes no new name at all.
    if (!linked && err != 0 && err != ECANCELED) {
      err = copy_to_hidden_name();
      if (!err) err = rename_named(to.c_str());
    }
  } else if (!err) {
    err = rename_named(to.c_str());
  }
  if (err) {
    abandon();
    return err;
  }
  delete std::exchange(named_, nullptr);
  fd_.reset();
  committed_ = true;
  // The rename itself reaches the disk with the directory.
  return sync_directory(dir_.get());
}

int NewFile::copy_to_hidden_name() {
  auto copy = copy_of(dir_.get(), fd_.get());
  if (!copy) return copy.error();
  int out = copy->fd();
  // What the unnamed file was given (what it keeps of an old file, else what it has),
  // the owner last.
  auto kept = kept_ ? std::expected<KeptAttributes, int>(*kept_) : kept_attributes(fd_.get());
  if (!kept) return kept.error();
  if (int err = give_kept_attributes(out, *kept)) return err;
  if (::fsync(out) != 0) return errno;
  if (int closed = copy->fd_.close()) return closed;
  fd_.reset();
  // The table notes the name against the copy's own directory descriptor.
  dir_ = std::move(copy->dir_);
  named_ = std::exchange(copy->named_, nullptr);
  return 0;
}

void NewFile::abandon() noexcept {
  fd_.reset();
  if (named_) {
    ::unlinkat(dir_.get(), named_->name.c_str(), 0);
    if (named_->slot) named_->slot->state.store(kFree);
    delete std::exchange(named_, nullptr);
  }
}

int sync_directory(int dir) {
  // A directory that may not be read cannot be opened to be flushed; a file system
  // without the call (EINVAL) has nothing to flush. Either way the rename stands.
  UniqueFd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return 0;
  if (::fsync(d.get()) == 0 || errno == EINVAL || errno == ENOTSUP) return 0;
  return errno;
}

int rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  std::filesystem::path parent = to.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return sync_directory(dir.get());
}

bool unless_ending(void (*section)(void*) noexcept, void* context) noexcept {
  stop_signal::Blocked blocked;
  g_creating.fetch_add(1);
  ScopeGuard release([]() noexcept { g_creating.fetch_sub(1); });
  if (g_ending.load()) return false;
  section(context);
  return true;
}

void remove_unfinished_files() noexcept {
  g_ending.store(true);
  // A name being made is made within one system call, and nothing in that section can
  // keep the count raised; its thread cannot be the one running this, since it holds
  // the stop signals blocked meanwhile.
  while (g_creating.load() != 0) {
    timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  for (auto& slot : g_slots)
    if (slot.state.load() == kLive) ::unlinkat(slot.dir, slot.name, 0);
}

}  // namespace support
