// keys.json's read, merge and write, with the identity and the text of the file read;
// the store's load and save (KeyInfo::load, KeyInfo::save) go through it.
#include "pallo-client/src/keys_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "pallo-client/src/cancel.hpp"
#include "pallo-client/src/read_file.hpp"
#include "support/os_error.hpp"
#include "support/random.hpp"
#include "support/utf8.hpp"
#include "support/write_watch.hpp"

namespace pallo_client::keys {
namespace {

namespace fs = std::filesystem;
using support::os_error_report;
using support::utf8::shown;
using std::chrono::steady_clock;

// A read that took this long waited for a writer's text lock.
constexpr std::chrono::milliseconds kLockWaited{20};

support::Report not_regular(const fs::path& path) { return support::Report(path.string() + " is not a regular file"); }

support::Report save_error(const fs::path& path, const support::ReplaceError& why) {
  if (why.refusal == support::Refusal::none) return os_error_report(why.err);
  if (why.refusal == support::Refusal::special) return not_regular(path);
  return support::Report("cannot write " + shown(path) + ": " + std::string(support::refusal_reason(why.refusal)));
}

// Whether a save at stake waits `why` out: whatever another program may be doing to
// keys.json (a file replaced or changed meanwhile, a folder or FIFO put in its place, its
// mode or flags changed). What the system refuses of the write itself is no such thing,
// and the process's end makes no new name.
bool waited_out(const support::ReplaceError& why) {
  if (why.refusal == support::Refusal::ending) return false;
  if (why.refusal != support::Refusal::none) return true;
  switch (why.err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EIO:
    case ENOMEM:
    case ECANCELED:
      return false;
    default:
      return true;
  }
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
  std::string text;                            // read: its text
  Signature signature;                         // unparsed: the file and text as read
  support::UniqueFd fd;                        // read, unparsed: the file, open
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

HookScope set_save_hook(std::function<void()> hook) {
  save_hook.set(std::move(hook));
  return HookScope([] { save_hook.set({}); });
}
HookScope set_unreadable_hook(std::function<void()> hook) {
  unreadable_hook.set(std::move(hook));
  return HookScope([] { unreadable_hook.set({}); });
}

// ---- the store's load and save --------------------------------------------------------

support::Result<KeyInfo> KeyInfo::load() {
  Settle settle = Settle::for_call();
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

// ---- windows ----------------------------------------------------------------------

Settle Settle::after_answer() { return at_stake_until(steady_clock::now() + kSettleWait); }

Settle Settle::at_exit(time_point give_up) { return at_stake_until(give_up); }

Settle Settle::at_stake_until(time_point end) {
  Settle settle;
  settle.until_ = end;
  settle.at_stake_ = true;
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

void pause_between_looks() {
  thread_local std::minstd_rand draw = [] {
    std::uint32_t seed = 0;
    if (!support::random_bytes({reinterpret_cast<unsigned char*>(&seed), sizeof seed}))
      seed = static_cast<std::uint32_t>(steady_clock::now().time_since_epoch().count());
    return std::minstd_rand(seed);
  }();
  std::this_thread::sleep_for(std::chrono::microseconds(10'000 + draw() % 20'000));
}

// ---- resolve ----------------------------------------------------------------------

support::Result<KeysJson> KeysJson::find() {
  auto path = required_keys_path();
  if (!path) return std::unexpected(path.error());
  return at(std::move(*path));
}

support::Result<KeysJson> KeysJson::find(Settle& settle) {
  for (;;) {
    auto keys = find();
    if (keys || !settle.at_stake() || settle.over()) return keys;
    pause_between_looks();
  }
}

support::Result<KeysJson> KeysJson::at(fs::path keys_json) {
  KeysJson keys(std::move(keys_json));
  if (auto resolved = keys.resolve_again(); !resolved) return std::unexpected(resolved.error());
  return keys;
}

support::Result<void> KeysJson::resolve_again() {
  used_ = false;
  return way_.resolve();
}

// ---- read -------------------------------------------------------------------------

namespace {

// A text that a call's first load watched hold still for kHoldsStill, so that a
// keys.json broken for good fails later calls without a wait of their own. Forgotten
// as soon as a read parses or finds another text, or anything writes to the file: on a
// file system whose timestamps are coarse (1 s), two saves under way within one second
// look alike.
struct Unreadable {
  std::mutex guard;
  std::optional<Signature> broken;
  support::WriteWatch writes;  // to the file judged broken
};
Unreadable& unreadable() {
  static Unreadable u;
  return u;
}

// A call's watch of a text it cannot read: what it saw first, since when, and the
// kernel's notice of writes to the file from then on.
struct Watch {
  Signature seen;
  steady_clock::time_point since;
  support::WriteWatch writes;
};

// Whether the text of `seen`, which a read found unreadable in the file open as `fd`,
// is a keys.json broken for good: one this call has watched hold still for kHoldsStill
// (nothing wrote to it, and every look found it as it was), or one found as it was, and
// not written to since, when another call judged it so. Only a first load judges
// (`judge`); a read of any kind that finds another text forgets what was judged.
bool broken_for_good(const Signature& seen, int fd, std::optional<Watch>& watched, bool judge) {
  Unreadable& u = unreadable();
  std::lock_guard lock(u.guard);
  if (u.broken == seen && !u.writes.written()) return judge;
  u.broken.reset();
  u.writes = {};
  if (!judge) return false;
  const auto now = steady_clock::now();
  if (!watched || watched->seen != seen || watched->writes.written()) {
    // Watched from here on. The notice asked for after this read misses a write just
    // before it, which the next look finds in the text or its status, or which the
    // writer's next write betrays.
    support::WriteWatch writes;
    if (watched && watched->seen.file == seen.file) writes = std::move(watched->writes);
    if (!writes) writes = support::WriteWatch::of(fd);
    watched = Watch{seen, now, std::move(writes)};
    return false;
  }
  if (now - watched->since < kHoldsStill) return false;
  u.broken = seen;
  u.writes = std::move(watched->writes);
  return true;
}

void forget_unreadable() {
  Unreadable& u = unreadable();
  std::lock_guard lock(u.guard);
  u.broken.reset();
  u.writes = {};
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
OneRead read_once(const KeysJson& keys, std::chrono::milliseconds lock_wait, bool recheck) {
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
    if (opened.err == ELOOP) return failed(OneRead::relinked, os_error_report(ELOOP));
    if (opened.err != ENOENT) return failed(OneRead::failed, os_error_report(opened.err));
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
  if (recheck && !support::leads_to(keys.path(), file)) return failed(OneRead::relinked, os_error_report(ELOOP));
  r.fd = std::move(opened.fd);
  auto unparsed = [&](support::Report error) {
    r.signature = signature_of(r.fd.get(), opened.st, *text);
    return failed(OneRead::unparsed, std::move(error));
  };
  if (!support::utf8::valid(*text)) return unparsed(support::Report("stream did not contain valid UTF-8"));
  auto store = KeyInfo::parse(*text);
  if (!store) return unparsed(store.error());
  r.store = std::move(store);
  r.kind = OneRead::read;
  r.file = file;
  r.text = std::move(*text);
  return r;
}

}  // namespace

support::Result<KeysRead> KeysJson::read(Settle& settle, For purpose) {
  read_fd_.reset();
  read_text_.clear();
  const bool at_stake = purpose == For::save;
  std::optional<Watch> watched;
  for (;;) {
    const auto before = steady_clock::now();
    OneRead r;
    if (auto again = used_ ? resolve_again() : support::Result<void>(); !again)
      r.store = std::unexpected(again.error());  // a way that does not resolve now: failed
    else
      r = read_once(*this, settle.left(), purpose != For::load);
    used_ = true;
    // A read that waited for a writer's text lock has begun the call's window.
    if (steady_clock::now() - before >= kLockWaited) settle.waited_since(before);
    if (r.kind == OneRead::read) {
      forget_unreadable();
      read_ = r.file;
      read_fd_ = std::move(r.fd);
      read_text_ = std::move(r.text);
      return KeysRead{std::move(*r.store), false};
    }
    const bool gone = r.kind == OneRead::missing;
    if (!at_stake) {
      if (r.kind == OneRead::failed || r.kind == OneRead::refused) return std::unexpected(r.store.error());
      if (gone) {
        std::fprintf(stderr, "%s\n", kNotFoundNotice.data());
        read_ = std::nullopt;
        return KeysRead{KeyInfo{}, true};
      }
    }
    if (r.kind == OneRead::unparsed) {
      unreadable_hook.run();
      if (broken_for_good(r.signature, r.fd.get(), watched, purpose == For::load))
        return std::unexpected(r.store.error());
    }
    if (cancelled()) return std::unexpected(cancelled_error());
    if (settle.over()) {
      if (!gone) return std::unexpected(r.store.error());
      read_ = std::nullopt;
      return KeysRead{KeyInfo{}, true};
    }
    pause_between_looks();
  }
}

// ---- save -------------------------------------------------------------------------

std::expected<bool, support::ReplaceError> KeysJson::route_for_read() {
  if (route_ && route_file_ == file() && route_->decided_for(read_)) return true;
  route_.reset();
  std::error_code ec;
  fs::create_directories(path().parent_path(), ec);
  if (ec) return std::unexpected(support::os_failure(ec.value()));
  auto route = support::Replacement::prepare(
      file(), {.new_mode = 0600, .in_place = {.lock = false, .whole_text = true, .pad = ' '}});
  if (!route) return std::unexpected(route.error());
  // Decided for what stands there now: a file replaced since the read gets no route.
  if (!route->decided_for(read_)) return false;
  route_.emplace(std::move(*route));
  route_file_ = file();
  return true;
}

support::Result<void> KeysJson::prepare_save(std::uint64_t extra) {
  if (!read_)
    if (auto refused = way_.refused_by_links(nullptr)) return std::unexpected(*refused);
  auto route = route_for_read();
  if (!route) return std::unexpected(save_error(file(), route.error()));
  // Replaced since the read: whether its save could succeed is not known, so nothing is
  // spent on it; the next call finds the file there now.
  if (!*route) return std::unexpected(save_error(file(), {support::Refusal::removed_meanwhile, 0, 0}));
  if (auto room = route_->reserve(route_->target_size() + extra); !room) {
    route_.reset();
    return std::unexpected(save_error(file(), room.error()));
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
    // The file read is no longer the one keys.json leads to (a sync tool's rename, a
    // link pointed elsewhere): the text made from it goes nowhere.
    support::ReplaceError why{support::Refusal::removed_meanwhile, 0, 0};
    auto route = route_for_read();
    if (!route) {
      why = route.error();
    } else if (*route) {
      auto put = route_->put(text, support::TextOrigin{path(), read_, read_text_}, settle.until());
      route_.reset();
      if (put) return Saved::saved;
      why = put.error();
    }
    if (!waited_out(why) || settle.over()) return std::unexpected(save_error(file(), why));
    // A file replaced or changed meanwhile is read again at once: the read waits out a
    // save still under way. What else stood in the way is looked at again after a pause.
    using support::Refusal;
    if (why.refusal != Refusal::removed_meanwhile && why.refusal != Refusal::changed_meanwhile &&
        why.refusal != Refusal::changed_since_read)
      pause_between_looks();
  }
}

support::Result<void> KeysJson::save_store(const KeyInfo& store) {
  // The whole store goes over whatever keys.json holds now, read or not: what stands
  // there is the file written.
  auto opened = open(O_RDONLY);
  if (opened.refused) return std::unexpected(*opened.refused);
  if (opened.special) return std::unexpected(not_regular(path()));
  if (!opened.fd && opened.err != ENOENT) return std::unexpected(os_error_report(opened.err));
  read_ = opened.fd ? support::FileAt(support::FileId::of(opened.st)) : std::nullopt;
  read_fd_ = std::move(opened.fd);
  used_ = true;
  if (!read_)
    if (auto refused = way_.refused_by_links(nullptr)) return std::unexpected(*refused);
  auto route = route_for_read();
  if (!route) return std::unexpected(save_error(file(), route.error()));
  if (!*route) return std::unexpected(save_error(file(), {support::Refusal::removed_meanwhile, 0, 0}));
  auto put = route_->put(store.render(), support::TextOrigin{path(), read_}, steady_clock::now() + kSettleWait);
  route_.reset();
  if (!put) return std::unexpected(save_error(file(), put.error()));
  return {};
}

}  // namespace pallo_client::keys
