// keys.json's resolve, read, merge and write, with the identity of the file read.
#include "pallo-client/src/keys_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

support::Report save_error(const fs::path& path, const support::ReplaceError& why) {
  if (why.refusal == support::Refusal::none) return io_error(why.err);
  if (why.refusal == support::Refusal::special) return support::Report(path.string() + " is not a regular file");
  return support::Report("cannot write " + shown(path) + ": " + std::string(support::refusal_reason(why.refusal)));
}

// What identifies a text in the file: a text that cannot be read in a file whose
// signature holds still is no save under way.
struct Signature {
  support::FileId file;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Signature&, const Signature&) = default;
};

Signature signature_of(const struct stat& st) {
  return {support::FileId::of(st), st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// One read of keys.json.
struct OneRead {
  enum Kind { read, missing, relinked, unparsed, failed } kind = failed;
  support::Result<KeyInfo> store = KeyInfo{};  // read: the store; unparsed, failed: the error
  support::FileAt file;                        // read: the file read
  Signature signature;                         // unparsed: the file as it was read
};

std::mutex hook_guard;
std::function<void()> save_hook;

void run_save_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_guard);
    hook = save_hook;
  }
  if (hook) hook();
}

}  // namespace

void set_save_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_guard);
  save_hook = std::move(hook);
}

Settle::time_point Settle::until() {
  if (!until_) until_ = std::min(cap_, steady_clock::now() + kSettleWait);
  return *until_;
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

support::Result<void> KeysJson::resolve_again() {
  used_ = false;
  foreign_links_.clear();
  const uid_t self = ::geteuid();
  fs::path at = path_;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(io_error(errno));
      break;  // missing: a save would make it here
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return std::unexpected(io_error(ELOOP));
    if (st.st_uid != self) foreign_links_.push_back({at, st.st_uid});
    std::string text(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n < 0) {
      if (errno == ENOENT || errno == EINVAL) continue;  // replaced meanwhile: look again
      return std::unexpected(io_error(errno));
    }
    text.resize(static_cast<std::size_t>(n));
    fs::path named(text);
    at = named.is_absolute() ? named : at.parent_path() / named;
  }
  file_ = std::move(at);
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
    // not write: a root server would otherwise write, or tell of, any file its link
    // is pointed at.
    return support::Report(
        st ? fmt::format("cannot follow {}: the link belongs to uid {} and the file it leads to to uid {}; a link of "
                         "another user's is followed only into a file of that user's",
                         shown(link), owner, st->st_uid)
           : fmt::format("cannot follow {}: the link belongs to uid {} and leads to no file; a link of another user's "
                         "is followed only into a file of that user's",
                         shown(link), owner));
  }
  return std::nullopt;
}

KeysJson::Opened KeysJson::open(int flags) const {
  Opened o;
  o.fd.reset(::open(file_.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!o.fd) {
    o.err = errno;
    return o;
  }
  struct stat st {};
  if (::fstat(o.fd.get(), &st) != 0) {
    o.err = errno;
    o.fd.reset();
    return o;
  }
  if ((o.refused = refused_by_links(&st))) o.fd.reset();
  return o;
}

// ---- read -------------------------------------------------------------------------

namespace {

OneRead read_once(const KeysJson& keys) {
  OneRead r;
  auto failed = [&](OneRead::Kind kind, support::Report error) {
    r.kind = kind;
    r.store = std::unexpected(std::move(error));
    return std::move(r);
  };
  auto opened = keys.open(O_RDONLY);
  if (!opened.fd) {
    if (opened.refused) return failed(OneRead::failed, *opened.refused);
    if (opened.err == ELOOP) return failed(OneRead::relinked, io_error(ELOOP));
    if (opened.err != ENOENT) return failed(OneRead::failed, io_error(opened.err));
    r.kind = OneRead::missing;
    return r;
  }
  struct stat st {};
  auto text = files::read_regular(opened.fd.get(), keys.path(), /*text_locked=*/true, &st);
  if (!text) {
    const auto& failure = text.error();
    return failed(OneRead::failed, support::Report(failure.os_error ? support::os_error_text(failure.os_error)
                                                                      : failure.message));
  }
  r.signature = signature_of(st);
  if (!support::utf8::valid(*text)) return failed(OneRead::unparsed, support::Report("stream did not contain valid UTF-8"));
  r.store = KeyInfo::parse(*text);
  r.kind = r.store ? OneRead::read : OneRead::unparsed;
  r.file = support::FileId::of(st);
  return r;
}

}  // namespace

support::Result<KeysRead> KeysJson::read(Settle& settle, Missing missing) {
  // The file of a text that could not be read, holding still since `still_since`.
  bool unreadable = false;
  Signature still;
  steady_clock::time_point still_since;
  for (;;) {
    if (used_)
      if (auto again = resolve_again(); !again) return std::unexpected(again.error());
    used_ = true;
    OneRead r = read_once(*this);
    if (r.kind == OneRead::read) {
      read_ = r.file;
      return KeysRead{std::move(*r.store), false};
    }
    if (r.kind == OneRead::failed) return std::unexpected(r.store.error());
    const bool gone = r.kind == OneRead::missing;
    if (gone && missing == Missing::logged_out) {
      std::fprintf(stderr, "%s\n", kNotFoundNotice.data());
      read_ = std::nullopt;
      return KeysRead{KeyInfo{}, true};
    }
    const auto now = steady_clock::now();
    if (r.kind == OneRead::unparsed && unreadable && still == r.signature) {
      if (now - still_since >= kHoldsStill) return std::unexpected(r.store.error());
    } else {
      unreadable = r.kind == OneRead::unparsed;
      still = r.signature;
      still_since = now;
    }
    if (cancelled()) return std::unexpected(cancelled_error());
    if (now >= settle.until()) {
      if (!gone) return std::unexpected(r.store.error());
      read_ = std::nullopt;
      return KeysRead{KeyInfo{}, true};
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// ---- save -------------------------------------------------------------------------

support::Result<void> KeysJson::route_for_read() {
  if (route_ && route_file_ == file_ && route_->decided_for(read_)) return {};
  route_.reset();
  if (!read_)
    if (auto refused = refused_by_links(nullptr)) return std::unexpected(*refused);
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  auto route = support::Replacement::prepare(
      file_, {.new_mode = 0600, .in_place = {.lock = false, .whole_text = true, .pad = ' '}});
  if (!route) return std::unexpected(save_error(file_, route.error()));
  route_.emplace(std::move(*route));
  route_file_ = file_;
  return {};
}

support::Result<void> KeysJson::prepare_save(std::uint64_t extra) {
  if (auto route = route_for_read(); !route) return route;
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
    auto current = read(settle, Missing::waited_for);
    if (!current) return std::unexpected(current.error());
    if (current->missing) return Saved::missing;
    auto entry = current->store.hosts.find(host);
    if (entry == current->store.hosts.end() || !replaceable(entry->second)) return Saved::moved_on;
    entry->second = login;
    const std::string text = current->store.render();
    run_save_hook();
    if (auto route = route_for_read(); !route) return std::unexpected(route.error());
    auto put = route_->put(text, support::TextOrigin{path_, read_}, settle.until());
    route_.reset();
    if (put) return Saved::saved;
    if (put.error().refusal != support::Refusal::removed_meanwhile) return std::unexpected(save_error(file_, put.error()));
    // The file read is no longer the one keys.json leads to (a sync tool's rename, a
    // link pointed elsewhere): the text made from it goes nowhere, and the file there
    // now is read and written.
    if (steady_clock::now() >= settle.until()) return std::unexpected(save_error(file_, put.error()));
  }
}

support::Result<void> KeysJson::save_store(const KeyInfo& store) {
  // The whole store replaces whatever keys.json holds: what stands there now is the
  // file written.
  auto opened = open(O_RDONLY);
  if (opened.refused) return std::unexpected(*opened.refused);
  if (!opened.fd && opened.err != ENOENT) return std::unexpected(io_error(opened.err));
  if (opened.fd) {
    auto id = support::file_of(opened.fd.get());
    if (!id) return std::unexpected(io_error(id.error()));
    read_ = *id;
  } else {
    read_ = std::nullopt;
  }
  used_ = true;
  if (auto route = route_for_read(); !route) return route;
  auto put = route_->put(store.render(), support::TextOrigin{path_, read_}, steady_clock::now() + kSettleWait);
  route_.reset();
  if (!put) return std::unexpected(save_error(file_, put.error()));
  return {};
}

}  // namespace pallo_client::keys
