// The walk that resolves keys.json's path, the owner rule for the links met on it, and
// the open of the file reached.
#include "pallo-client/src/keys_resolve.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/file_id.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace pallo_client::keys {
namespace {

namespace fs = std::filesystem;
using support::os_error_report;
using support::utf8::shown;

// Links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// The parts of `path` after its root, in order ("" last for a trailing slash).
std::vector<fs::path> parts_of(const fs::path& path) {
  const fs::path rest = path.relative_path();
  return {rest.begin(), rest.end()};
}

// The first `count` parts (all where it is npos) of the way left in `parts`, which
// holds its last part first, joined into one path.
std::string joined(const std::vector<fs::path>& parts, std::size_t count = std::string::npos) {
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend() && count > 0; ++it, --count) {
    if (it != parts.rbegin()) out += '/';
    out += it->native();
  }
  return out;
}

// The file `path` names from the folder `dir`, opened O_PATH where no symbolic link is
// on its way (openat2 with RESOLVE_NO_SYMLINKS): -1 with ELOOP where one is, and with
// ENOSYS where the system has no openat2 (a kernel before 5.6, a container's filter).
int open_without_links(int dir, const std::string& path, int flags) {
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_PATH | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  // Refused outright (EPERM: an older container's filter): the walk answers from then on.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    unsupported.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return fd;
}

}  // namespace

support::Result<void> ResolvedPath::resolve() {
  foreign_links_.clear();
  at_.reset();
  // A walk from folder to folder, as the kernel resolves a path: the file reached is the
  // descriptor kept, and the ".." of a folder is its real parent. Where no link is left
  // on the way, the rest is opened in one call that refuses links; where one is, one
  // call goes to the folder before the first link, and the link is opened there (never
  // followed), so that its owner and its text come from the one inode opened. Every
  // link met whose owner is neither this user nor root (who could write any file
  // anyway) is noted, folders' links as much as the file's. A way that cannot be taken
  // in one call (a part missing, no openat2) is walked part by part.
  std::error_code ec;
  bool from_root = path_.is_absolute();
  fs::path done = from_root ? fs::path("/") : fs::current_path(ec);  // the way so far, with no link on it
  if (ec) return std::unexpected(os_error_report(ec.value()));
  support::UniqueFd dir;  // the folder reached; none: the start, not opened
  // What a call taking `way` from the folder reached starts from.
  auto from = [&](const std::string& way) -> std::pair<int, std::string> {
    if (dir) return {dir.get(), way};
    return {AT_FDCWD, from_root ? "/" + way : way};
  };
  // The folder reached, opened where it is the start.
  auto dir_opened = [&]() -> support::Result<void> {
    if (!dir) dir.reset(::open(from_root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(os_error_report(errno));
    return {};
  };
  std::vector<fs::path> todo = parts_of(path_);
  std::reverse(todo.begin(), todo.end());
  auto push = [&todo](const fs::path& path) {
    auto parts = parts_of(path);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  std::optional<uid_t> self;
  int links = 0;
  bool at_once = true;  // whether the rest of the way is tried in one call
  bool missing = false;
  while (!todo.empty()) {
    if (at_once) {
      at_once = false;
      const std::string way = joined(todo);
      auto [at, rest] = from(way);
      if (support::UniqueFd fd(open_without_links(at, rest, 0)); fd) {
        done = (done / way).lexically_normal();
        at_ = std::move(fd);
        break;
      }
      if (errno == ELOOP || errno == ENOENT) {
        // Straight to the longest way before it that has no link and is there: the
        // part after it is the link (or the missing part), which the walk takes below.
        for (std::size_t count = todo.size() - 1; count > 0; --count) {
          const std::string before = joined(todo, count);
          auto [at_before, rest_before] = from(before);
          support::UniqueFd fd(open_without_links(at_before, rest_before, O_DIRECTORY));
          if (fd) {
            dir = std::move(fd);
            from_root = false;
            done = (done / before).lexically_normal();
            todo.resize(todo.size() - count);
            break;
          }
          if (errno != ELOOP && errno != ENOENT) break;
        }
      }
    }
    fs::path part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;  // the folder reached is one already
    if (auto opened = dir_opened(); !opened) return opened;
    if (part == "..") {
      support::UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return std::unexpected(os_error_report(errno));
      dir = std::move(up);
      if (done.has_relative_path()) done = done.parent_path();
      continue;
    }
    support::UniqueFd fd(::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno != ENOENT) return std::unexpected(os_error_report(errno));
      // Not there: a save would make it here.
      for (done /= part; !todo.empty(); todo.pop_back()) done /= todo.back();
      missing = true;
      break;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_report(errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(os_error_report(ELOOP));
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", text, sizeof text);
      if (n < 0) return std::unexpected(os_error_report(errno));
      if (st.st_uid != 0 && st.st_uid != (self ? *self : *(self = ::geteuid())))
        foreign_links_.push_back({done / part, st.st_uid});
      const fs::path named(std::string(text, static_cast<std::size_t>(n)));
      push(named);
      if (named.is_absolute()) {
        dir.reset();
        from_root = true;
        done = "/";
      }
      at_once = true;
      continue;
    }
    done /= part;
    if (todo.empty()) {  // the file itself
      at_ = std::move(fd);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_report(ENOTDIR));
    dir = std::move(fd);
  }
  if (!at_ && !missing) {
    // The way ended at a folder ("dir/", "..", a link to "/"): that is what it names.
    if (auto opened = dir_opened(); !opened) return opened;
    at_ = std::move(dir);
  }
  file_ = std::move(done);
  return {};
}

std::vector<fs::path> ResolvedPath::folders() const {
  std::vector<fs::path> out{path_.parent_path()};
  if (file_ != path_) out.push_back(file_.parent_path());
  return out;
}

std::optional<support::Report> ResolvedPath::refused_by_links(const struct stat* st) const {
  for (const auto& [link, owner] : foreign_links_) {
    if (st && st->st_uid == owner) continue;
    // A link of another user's must not lead this server into a file that user could
    // not write: a root server would otherwise read, write, or tell of any file its link
    // is pointed at. The text says no more of what the link leads to than that.
    return support::Report(fmt::format(
        "cannot follow {}: the link belongs to uid {} and does not lead to a file of that user's; a link of another "
        "user's is followed only into a file of that user's",
        shown(link), owner));
  }
  return std::nullopt;
}

ResolvedPath::Opened ResolvedPath::open(int flags) const {
  Opened o;
  if (!at_) {
    o.err = ENOENT;
    return o;
  }
  // The file the walk reached, looked at before it is opened for real: a device or FIFO
  // a link was pointed at is never opened (a watchdog arms, a tape rewinds), and a file
  // the owner rule refuses is not touched.
  if (::fstat(at_.get(), &o.st) != 0) {
    o.err = errno;
    return o;
  }
  if ((o.refused = refused_by_links(&o.st))) return o;
  if (S_ISDIR(o.st.st_mode)) {
    o.err = EISDIR;
    return o;
  }
  if (!S_ISREG(o.st.st_mode)) {
    o.special = true;
    return o;
  }
  constexpr int kOpen = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  o.fd.reset(::open(("/proc/self/fd/" + std::to_string(at_.get())).c_str(), flags | kOpen));
  if (!o.fd && errno == ENOENT) {
    // No /proc (a chroot): by its name in its folder, and only while it is the file
    // looked at, as it stands there just before the open (what is swapped in at that
    // instant is opened, not used).
    const std::string name = file_.filename().native();
    support::UniqueFd folder(::open(file_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto there = folder ? support::file_at(folder.get(), name.c_str()) : std::unexpected(errno);
    if (there && *there == support::FileAt(support::FileId::of(o.st)))
      o.fd.reset(::openat(folder.get(), name.c_str(), flags | kOpen | O_NOFOLLOW));
    else
      errno = !there ? there.error() : *there ? ELOOP : ENOENT;  // another file there now: resolved again
    if (o.fd && support::file_of(o.fd.get()) != support::FileId::of(o.st)) {
      o.fd.reset();
      errno = ELOOP;
    }
  }
  if (!o.fd) o.err = errno;
  return o;
}

}  // namespace pallo_client::keys
