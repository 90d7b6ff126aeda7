// keys.json's resolve, read, merge and write, with the identity of the file read; the
// store's load and save (KeyInfo::load, KeyInfo::save) go through it.
#include "pallo-client/src/keys_json.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pallo-client/src/cancel.hpp"
#include "pallo-client/src/read_file.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace pallo_client::keys {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPoll{20};
// Links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

support::Report io_error(int err) { return support::Report(support::os_error_text(err)); }

std::string shown(const fs::path& path) { return support::utf8::lossy(path.native()); }

support::Report not_regular(const fs::path& path) { return support::Report(path.string() + " is not a regular file"); }

support::Report save_error(const fs::path& path, const support::ReplaceError& why) {
  if (why.refusal == support::Refusal::none) return io_error(why.err);
  if (why.refusal == support::Refusal::special) return not_regular(path);
  return support::Report("cannot write " + shown(path) + ": " + std::string(support::refusal_reason(why.refusal)));
}

// What identifies a text that cannot be read: the same in two reads, the file held
// still between them (as far as its status and its text tell).
struct Signature {
  support::FileId file;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::size_t text = 0;  // a hash of the text read
  friend bool operator==(const Signature&, const Signature&) = default;
};

// One read of keys.json.
struct OneRead {
  enum Kind { read, missing, relinked, refused, unparsed, failed } kind = failed;
  support::Result<KeyInfo> store = KeyInfo{};  // read: the store; else the error
  support::FileAt file;                        // read: the file read
  Signature signature;                         // unparsed: the file and text as read
};

// A function tests set, run where the code names it.
class TestHook {
 public:
  void set(std::function<void()> hook) {
    std::lock_guard lock(guard_);
    hook_ = std::move(hook);
  }
  void run() {
    std::function<void()> hook;
    {
      std::lock_guard lock(guard_);
      hook = hook_;
    }
    if (hook) hook();
  }

 private:
  std::mutex guard_;
  std::function<void()> hook_;
};
TestHook save_hook, unreadable_hook;

}  // namespace

void set_save_hook(std::function<void()> hook) { save_hook.set(std::move(hook)); }
void set_unreadable_hook(std::function<void()> hook) { unreadable_hook.set(std::move(hook)); }

// ---- the store's load and save --------------------------------------------------------

support::Result<KeyInfo> KeyInfo::load() {
  Settle settle;
  return load(settle);
}

support::Result<KeyInfo> KeyInfo::load(Settle& settle) {
  auto keys = KeysJson::find();
  if (!keys) return std::unexpected(keys.error());
  auto read = keys->read(settle, KeysJson::For::load);
  if (!read) return std::unexpected(read.error());
  return std::move(read->store);
}

support::Result<void> KeyInfo::save() const {
  auto keys = KeysJson::find();
  if (!keys) return std::unexpected(keys.error());
  return keys->save_store(*this);
}

// ---- resolve ----------------------------------------------------------------------

support::Result<KeysJson> KeysJson::find() {
  auto path = required_keys_path();
  if (!path) return std::unexpected(path.error());
  return at(std::move(*path));
}

support::Result<KeysJson> KeysJson::at(fs::path keys_json) {
  KeysJson keys;
  keys.path_ = std::move(keys_json);
  if (auto resolved = keys.resolve_again(); !resolved) return std::unexpected(resolved.error());
  return keys;
}

namespace {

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

support::Result<void> KeysJson::resolve_again() {
  used_ = false;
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
  if (ec) return std::unexpected(io_error(ec.value()));
  support::UniqueFd dir;  // the folder reached; none: the start, not opened
  // What a call taking `way` from the folder reached starts from.
  auto from = [&](const std::string& way) -> std::pair<int, std::string> {
    if (dir) return {dir.get(), way};
    return {AT_FDCWD, from_root ? "/" + way : way};
  };
  // The folder reached, opened where it is the start.
  auto dir_opened = [&]() -> support::Result<void> {
    if (!dir) dir.reset(::open(from_root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(io_error(errno));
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
      if (!up) return std::unexpected(io_error(errno));
      dir = std::move(up);
      if (done.has_relative_path()) done = done.parent_path();
      continue;
    }
    support::UniqueFd fd(::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno != ENOENT) return std::unexpected(io_error(errno));
      // Not there: a save would make it here.
      for (done /= part; !todo.empty(); todo.pop_back()) done /= todo.back();
      missing = true;
      break;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(io_error(ELOOP));
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", text, sizeof text);
      if (n < 0) return std::unexpected(io_error(errno));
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
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR));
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

std::vector<fs::path> KeysJson::folders() const {
  std::vector<fs::path> out{path_.parent_path()};
  if (file_ != path_) out.push_back(file_.parent_path());
  return out;
}

std::optional<support::Report> KeysJson::refused_by_links(const struct stat* st) const {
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

KeysJson::Opened KeysJson::open(int flags) const {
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

// ---- read -------------------------------------------------------------------------

namespace {

// A text that a call's first load watched hold still for kHoldsStill, so that a
// keys.json broken for good fails later calls without a wait of their own. Forgotten
// as soon as a read parses or finds another text: on a file system whose timestamps
// are coarse (1 s), two saves under way within one second look alike.
struct Unreadable {
  std::mutex guard;
  std::optional<Signature> broken;
};
Unreadable& unreadable() {
  static Unreadable u;
  return u;
}

// A call's watch of a text it cannot read.
struct Watch {
  Signature seen;
  steady_clock::time_point since;
};

// Whether the text of `seen`, which a read found unreadable, is a keys.json broken for
// good: one this call has watched hold still for kHoldsStill, or one found as it was
// when another call judged it so. Only a first load judges (`judge`); a read of any
// kind that finds another text forgets what was judged.
bool broken_for_good(const Signature& seen, std::optional<Watch>& watched, bool judge) {
  Unreadable& u = unreadable();
  std::lock_guard lock(u.guard);
  if (u.broken == seen) return judge;
  u.broken.reset();
  if (!judge) return false;
  const auto now = steady_clock::now();
  if (!watched || watched->seen != seen) {
    watched = Watch{seen, now};
    return false;
  }
  if (now - watched->since < kHoldsStill) return false;
  u.broken = seen;
  return true;
}

void forget_unreadable() {
  Unreadable& u = unreadable();
  std::lock_guard lock(u.guard);
  u.broken.reset();
}

Signature signature_of(int fd, const struct stat& opened, const std::string& text) {
  struct stat st = opened;
  if (::fstat(fd, &st) != 0) st = opened;
  return {support::FileId::of(st), st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          std::hash<std::string>{}(text)};
}

// One read of keys.json; where `recheck`, one only while keys.json still leads to the
// file read.
OneRead read_once(const KeysJson& keys, std::chrono::milliseconds lock_wait, bool recheck, support::UniqueFd& kept) {
  OneRead r;
  auto failed = [&](OneRead::Kind kind, support::Report error) {
    r.kind = kind;
    r.store = std::unexpected(std::move(error));
    return std::move(r);
  };
  auto opened = keys.open(O_RDONLY);
  if (opened.refused) return failed(OneRead::refused, *opened.refused);
  if (opened.special) return failed(OneRead::failed, not_regular(keys.path()));
  if (!opened.fd) {
    if (opened.err == ELOOP) return failed(OneRead::relinked, io_error(ELOOP));
    if (opened.err != ENOENT) return failed(OneRead::failed, io_error(opened.err));
    r.kind = OneRead::missing;
    return r;
  }
  auto text = files::read_regular(opened.fd.get(), keys.path(), /*text_locked=*/true, &opened.st, lock_wait);
  if (!text) {
    const auto& failure = text.error();
    return failed(OneRead::failed, support::Report(failure.os_error ? support::os_error_text(failure.os_error)
                                                                      : failure.message));
  }
  // Where a decision follows, the file at the path is the one that counts: one renamed
  // away since the walk is looked for again. A first load decides nothing by the file:
  // a text read just before a rename is what it would have read.
  const support::FileId file = support::FileId::of(opened.st);
  if (recheck && !support::leads_to(keys.path(), file)) return failed(OneRead::relinked, io_error(ELOOP));
  auto unparsed = [&](support::Report error) {
    r.signature = signature_of(opened.fd.get(), opened.st, *text);
    return failed(OneRead::unparsed, std::move(error));
  };
  if (!support::utf8::valid(*text)) return unparsed(support::Report("stream did not contain valid UTF-8"));
  auto store = KeyInfo::parse(*text);
  if (!store) return unparsed(store.error());
  r.store = std::move(store);
  r.kind = OneRead::read;
  r.file = file;
  kept = std::move(opened.fd);
  return r;
}

}  // namespace

Settle Settle::ending_at(time_point end) {
  Settle settle;
  settle.until_ = end;
  return settle;
}

Settle::time_point Settle::until() {
  if (!until_) until_ = end_from(steady_clock::now());
  return *until_;
}

void Settle::waited_since(time_point start) {
  if (!until_) until_ = end_from(start);
}

std::chrono::milliseconds Settle::left() const {
  const auto now = steady_clock::now();
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end_from(now) - now),
                  std::chrono::milliseconds::zero());
}

support::Result<KeysRead> KeysJson::read(Settle& settle, For purpose) {
  read_fd_.reset();
  std::optional<Watch> watched;
  for (;;) {
    if (used_)
      if (auto again = resolve_again(); !again) return std::unexpected(again.error());
    used_ = true;
    const auto before = steady_clock::now();
    OneRead r = read_once(*this, settle.left(), purpose != For::load, read_fd_);
    // A read that waited for a writer's text lock has begun the call's window.
    if (steady_clock::now() - before >= kPoll) settle.waited_since(before);
    if (r.kind == OneRead::read) {
      forget_unreadable();
      read_ = r.file;
      return KeysRead{std::move(*r.store), false};
    }
    const bool save = purpose == For::save;
    if (r.kind == OneRead::failed || (r.kind == OneRead::refused && !save)) return std::unexpected(r.store.error());
    const bool gone = r.kind == OneRead::missing;
    if (gone && !save) {
      std::fprintf(stderr, "%s\n", kNotFoundNotice.data());
      read_ = std::nullopt;
      return KeysRead{KeyInfo{}, true};
    }
    if (r.kind == OneRead::unparsed) {
      unreadable_hook.run();
      if (broken_for_good(r.signature, watched, purpose == For::load)) return std::unexpected(r.store.error());
    }
    if (cancelled()) return std::unexpected(cancelled_error());
    if (steady_clock::now() >= settle.until()) {
      if (!gone) return std::unexpected(r.store.error());
      read_ = std::nullopt;
      return KeysRead{KeyInfo{}, true};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// ---- save -------------------------------------------------------------------------

support::Result<bool> KeysJson::route_for_read() {
  if (route_ && route_file_ == file_ && route_->decided_for(read_)) return true;
  route_.reset();
  if (!read_)
    if (auto refused = refused_by_links(nullptr)) return std::unexpected(*refused);
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  auto route = support::Replacement::prepare(
      file_, {.new_mode = 0600, .in_place = {.lock = false, .whole_text = true, .pad = ' '}});
  if (!route) return std::unexpected(save_error(file_, route.error()));
  // Decided for what stands there now: a file replaced since the read gets no route.
  if (!route->decided_for(read_)) return false;
  route_.emplace(std::move(*route));
  route_file_ = file_;
  return true;
}

support::Result<void> KeysJson::prepare_save(std::uint64_t extra) {
  auto route = route_for_read();
  if (!route) return std::unexpected(route.error());
  // Replaced since the read: whether its save could succeed is not known, so nothing is
  // spent on it; the next call finds the file there now.
  if (!*route) return std::unexpected(save_error(file_, {support::Refusal::removed_meanwhile, 0, 0}));
  if (auto room = route_->reserve(route_->target_size() + extra); !room) {
    route_.reset();
    return std::unexpected(save_error(file_, room.error()));
  }
  return {};
}

support::Result<KeysJson::Saved> KeysJson::save_entry(const std::string& host,
                                                      const std::function<bool(const LoginInfo&)>& replaceable,
                                                      const LoginInfo& login, Settle& settle) {
  for (;;) {
    auto current = read(settle, For::save);
    if (!current) return std::unexpected(current.error());
    if (current->missing) return Saved::missing;
    auto entry = current->store.hosts.find(host);
    if (entry == current->store.hosts.end() || !replaceable(entry->second)) return Saved::moved_on;
    entry->second = login;
    const std::string text = current->store.render();
    save_hook.run();
    auto route = route_for_read();
    if (!route) return std::unexpected(route.error());
    if (*route) {
      auto put = route_->put(text, support::TextOrigin{path_, read_}, settle.until());
      route_.reset();
      if (put) return Saved::saved;
      if (put.error().refusal != support::Refusal::removed_meanwhile)
        return std::unexpected(save_error(file_, put.error()));
    }
    // The file read is no longer the one keys.json leads to (a sync tool's rename, a
    // link pointed elsewhere): the text made from it goes nowhere, and the file there
    // now is read and written.
    if (steady_clock::now() >= settle.until())
      return std::unexpected(save_error(file_, {support::Refusal::removed_meanwhile, 0, 0}));
  }
}

support::Result<void> KeysJson::save_store(const KeyInfo& store) {
  // The whole store goes over whatever keys.json holds now, read or not: what stands
  // there is the file written.
  auto opened = open(O_RDONLY);
  if (opened.refused) return std::unexpected(*opened.refused);
  if (opened.special) return std::unexpected(not_regular(path_));
  if (!opened.fd && opened.err != ENOENT) return std::unexpected(io_error(opened.err));
  read_ = opened.fd ? support::FileAt(support::FileId::of(opened.st)) : std::nullopt;
  read_fd_ = std::move(opened.fd);
  used_ = true;
  auto route = route_for_read();
  if (!route) return std::unexpected(route.error());
  if (!*route) return std::unexpected(save_error(file_, {support::Refusal::removed_meanwhile, 0, 0}));
  auto put = route_->put(store.render(), support::TextOrigin{path_, read_}, steady_clock::now() + kSettleWait);
  route_.reset();
  if (!put) return std::unexpected(save_error(file_, put.error()));
  return {};
}

}  // namespace pallo_client::keys
