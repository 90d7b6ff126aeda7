// The route of a replaced file, decided before anything is written, and both routes.
#include "support/replacement.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "support/user_namespace.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// Whether the process holds the capability `cap` in its effective set.
bool has_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return data[CAP_TO_INDEX(cap)].effective & CAP_TO_MASK(cap);
}

// Whether the attribute `attr` of statx is known and set on `file`.
bool has_attribute(const struct statx& file, std::uint64_t attr) {
  return (file.stx_attributes_mask & attr) && (file.stx_attributes & attr);
}

// An append-only or immutable file (chattr +a, +i): neither renamed over nor emptied,
// whichever route.
std::optional<NotKept::Why> fixed_by_flags(const struct statx& file) {
  if (has_attribute(file, STATX_ATTR_IMMUTABLE)) return NotKept::immutable;
  if (has_attribute(file, STATX_ATTR_APPEND)) return NotKept::append_only;
  return std::nullopt;
}

// Why the folder `dir` takes no new file (the access check's errno, EPERM for a folder
// append-only or immutable), else 0.
int folder_refusal(int dir) {
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return folder_not_kept(dir) ? EPERM : 0;
}

// Whether a file in `dir` (`file` its statx where that answered, `st` its lstat) is the
// root of a mount of its own: a file bind-mounted alone, which a rename cannot replace
// (EBUSY).
bool mount_root(int dir, const struct statx* file, const struct stat& st) {
  if (file) {
    if (file->stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return file->stx_attributes & STATX_ATTR_MOUNT_ROOT;
    struct statx folder {};
    if ((file->stx_mask & STATX_MNT_ID) && ::statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &folder) == 0 &&
        (folder.stx_mask & STATX_MNT_ID))
      return file->stx_mnt_id != folder.stx_mnt_id;
  }
  // Without either answer: a file of another file system than its folder's.
  struct stat folder {};
  return ::fstat(dir, &folder) == 0 && folder.st_dev != st.st_dev;
}

// Whether `err`, from working out or giving what a replaced file keeps, means that a
// new file cannot have it (a mount point, an owner or attribute the server may not
// give, one the file system refuses): the file is then written in place. Any other
// error (a full disk, a quota, an I/O error) fails the replacement, the file untouched.
bool cannot_be_carried(int err) {
  return err == EBUSY || err == EPERM || err == EACCES || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL ||
         err == E2BIG || err == ERANGE;
}

}  // namespace

std::string_view refusal_reason(Refusal refusal) {
  switch (refusal) {
    case Refusal::ending:
      return "the process is ending";
    case Refusal::locked:
      return "it is locked: another download or program is writing it";
    case Refusal::removed_meanwhile:
      return "it was removed or replaced while it was written";
    case Refusal::changed_meanwhile:
      return "another program changed it while it was written";
    case Refusal::changed_since_read:
      return "another program changed it after it was read";
    case Refusal::none:
    case Refusal::special:
      break;
  }
  return {};
}

bool directory_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

bool sticky_allows(const struct stat& dir, const struct stat& entry) {
  if (!(dir.st_mode & S_ISVTX)) return true;
  uid_t self = ::geteuid();
  return entry.st_uid == self || dir.st_uid == self || has_capability(CAP_FOWNER);
}

std::string not_kept_reason(const NotKept& why) {
  switch (why.why) {
    case NotKept::mount_point:
      return "it is mounted on its own, which no rename can replace";
    case NotKept::owner:
      return fmt::format("it belongs to another user (uid {}) whom this user cannot give a new file", why.uid);
    case NotKept::sticky:
      return fmt::format(
          "it belongs to another user (uid {}) in a sticky folder, which lets only the file's owner or the "
          "folder's rename over it",
          why.uid);
    case NotKept::unmapped_owner:
      return fmt::format(
          "its owner is not mapped in this user namespace (it shows as the overflow uid {}), so a new file cannot "
          "be given back to it",
          why.uid);
    case NotKept::unmapped_group:
      return fmt::format(
          "its group is not mapped in this user namespace (it shows as the overflow gid {}), so a new file cannot "
          "be given back to it",
          why.gid);
    case NotKept::attributes:
      return "its attributes cannot be read";
    case NotKept::append_only:
      return "it is append-only";
    case NotKept::immutable:
      return "it is immutable";
    case NotKept::append_only_folder:
      return "its folder is append-only, which lets no name in it be replaced";
    case NotKept::immutable_folder:
      return "its folder is immutable, which lets no name in it be replaced";
    case NotKept::system:
      break;
  }
  return {};
}

std::optional<NotKept> folder_not_kept(int dir) {
  struct statx folder {};
  if (::statx(dir, "", AT_EMPTY_PATH, 0, &folder) != 0) return std::nullopt;
  auto flag = fixed_by_flags(folder);
  if (!flag) return std::nullopt;
  return NotKept{*flag == NotKept::immutable ? NotKept::immutable_folder : NotKept::append_only_folder, EPERM,
                 folder.stx_uid, folder.stx_gid};
}

bool written_in_place(const NotKept& why) {
  return why.why != NotKept::system && why.why != NotKept::append_only && why.why != NotKept::immutable;
}

std::expected<KeptAttributes, NotKept> atomic_keep(int dir, const fs::path& path, const struct stat& st) {
  auto not_kept = [&](NotKept::Why why, int err) { return std::unexpected(NotKept{why, err, st.st_uid, st.st_gid}); };
  struct statx file {};
  bool answered = ::statx(dir, path.filename().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID,
                          &file) == 0;
  if (auto flag = answered ? fixed_by_flags(file) : std::nullopt) return not_kept(*flag, EPERM);
  if (auto folder = folder_not_kept(dir)) return std::unexpected(*folder);
  if (mount_root(dir, answered ? &file : nullptr, st)) return not_kept(NotKept::mount_point, EBUSY);
  // An owner or group that this namespace does not map shows as the overflow id, which
  // may be another user's here: the new file would be theirs.
  OverflowIds overflow = overflow_ids();
  if (overflow.uid && st.st_uid == *overflow.uid) return not_kept(NotKept::unmapped_owner, 0);
  if (overflow.gid && st.st_gid == *overflow.gid) return not_kept(NotKept::unmapped_group, 0);
  // A new file is the server's: another owner's file keeps its owner only where the
  // server may give it away.
  if (st.st_uid != ::geteuid() && !has_capability(CAP_CHOWN)) return not_kept(NotKept::owner, EPERM);
  struct stat folder {};
  if (::fstat(dir, &folder) != 0) return not_kept(NotKept::system, errno);
  if (!sticky_allows(folder, st)) return not_kept(NotKept::sticky, EPERM);
  auto kept = kept_attributes(path.c_str(), st);
  if (!kept) return not_kept(cannot_be_carried(kept.error()) ? NotKept::attributes : NotKept::system, kept.error());
  return std::move(*kept);
}

std::optional<ReplaceError> refused_target(int dir, const char* name, const struct stat* st) {
  if (st && S_ISDIR(st->st_mode)) return os_failure(EISDIR);
  if (st && !S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) return ReplaceError{Refusal::special, 0, st->st_mode};
  struct statx file {};
  if (st && S_ISREG(st->st_mode) && ::statx(dir, name, AT_SYMLINK_NOFOLLOW, 0, &file) == 0 && fixed_by_flags(file))
    return os_failure(EPERM);
  if (st && S_ISREG(st->st_mode) && ::faccessat(dir, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return os_failure(errno);
  // A folder that takes no new file still lets a file in it be written in place, but
  // not through a symbolic link.
  if (int err = folder_refusal(dir)) {
    if (!directory_refused(err) || !st) return os_failure(err);
    if (S_ISLNK(st->st_mode)) return os_failure(ELOOP);
    return std::nullopt;
  }
  struct stat folder {};
  if (st && S_ISLNK(st->st_mode) && ::fstat(dir, &folder) == 0 && !sticky_allows(folder, *st)) return os_failure(EPERM);
  return std::nullopt;
}

std::expected<Replacement, ReplaceError> Replacement::prepare(const fs::path& target, const ReplaceOptions& options) {
  fs::path parent = target.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_failure(errno));
  Replacement r(target, std::move(dir));
  r.mode_ = options.new_mode;

  const std::string name = target.filename().native();
  struct stat st {};
  bool found = ::fstatat(r.dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found && errno != ENOENT) return std::unexpected(os_failure(errno));
  r.target_found_ = found;
  r.target_st_ = st;
  if (auto refused = refused_target(r.dir_.get(), name.c_str(), found ? &st : nullptr))
    return std::unexpected(*refused);
  std::optional<KeptAttributes> kept;
  bool existing = false;
  if (found && S_ISREG(st.st_mode)) {
    existing = true;
    auto atomic = atomic_keep(r.dir_.get(), target, st);
    if (!atomic && !written_in_place(atomic.error())) return std::unexpected(os_failure(atomic.error().err));
    // What a rename would lose, it does not do: the file is written in place.
    if (!atomic) {
      if (auto opened = r.open_in_place(0, options); !opened) return std::unexpected(opened.error());
      return r;
    }
    kept = std::move(*atomic);
  } else if (found) {
    // A symbolic link, replaced itself; the new file takes the mode of the file it names.
    struct stat named {};
    if (::stat(target.c_str(), &named) == 0 && S_ISREG(named.st_mode)) r.mode_ = named.st_mode & 0777;
  }

  int refused = 0;
  {
    auto file = NewFile::create(r.dir_.get());
    if (!file && file.error() == ECANCELED) return std::unexpected(ReplaceError{Refusal::ending, ECANCELED, 0});
    if (!file && !(existing && directory_refused(file.error()))) return std::unexpected(os_failure(file.error()));
    // Whatever cannot be given to the new file (an attribute the file system refuses)
    // is kept by writing the file in place; the new file goes at the end of this scope.
    int not_kept = file && kept ? file->keep(*kept) : 0;
    if (not_kept && !cannot_be_carried(not_kept)) return std::unexpected(os_failure(not_kept));
    if (file && !not_kept) {
      r.file_.emplace(std::move(*file));
      r.dir_.reset();  // the new file holds its own
      return r;
    }
    // A directory that takes no new file may still let its file be written.
    if (!file) refused = file.error();
  }
  if (auto opened = r.open_in_place(refused, options); !opened) return std::unexpected(opened.error());
  return r;
}

// The target itself, written in place, once the route is decided.
std::expected<void, ReplaceError> Replacement::open_in_place(int dir_err, const ReplaceOptions& options) {
  auto file = InPlaceFile::open(dir_.get(), target_, dir_err, options.in_place);
  if (!file) return std::unexpected(file.error());
  in_place_.emplace(std::move(*file));
  dir_.reset();
  return {};
}

std::expected<void, ReplaceError> Replacement::write(std::string_view bytes) {
  if (in_place_) return in_place_->write(bytes);
  if (!file_) return std::unexpected(os_failure(EBADF));
  if (int err = file_->write(bytes)) return std::unexpected(os_failure(err));
  bytes_ += bytes.size();
  return {};
}

std::expected<void, ReplaceError> Replacement::put(std::string_view text, const TextOrigin& origin,
                                                   std::chrono::steady_clock::time_point readers_until) {
  if (in_place_) return in_place_->put(text, origin, readers_until);
  if (auto written = write(text); !written) return written;
  // Room reserved past the text is let go (in place, the cut to length does that).
  if (reserved_ && ::ftruncate(fd(), static_cast<off_t>(bytes_)) != 0) return std::unexpected(os_failure(errno));
  bool moved = false;
  auto committed = commit([&](const FileAt& there) {
    moved = there != origin.file || !origin.path_leads_there();
    return moved ? ESTALE : 0;
  });
  if (moved) return std::unexpected(ReplaceError{Refusal::removed_meanwhile, 0, 0});
  return committed;
}

std::uint64_t Replacement::target_size() const {
  return target_found_ && S_ISREG(target_st_.st_mode) ? static_cast<std::uint64_t>(target_st_.st_size) : 0;
}

std::expected<void, ReplaceError> Replacement::reserve(std::uint64_t bytes) {
  if (int err = reserve_room(fd(), bytes)) return std::unexpected(os_failure(err));
  reserved_ = true;
  return {};
}

bool Replacement::decided_for(const FileAt& file) const {
  const FileAt found = target_found_ ? FileAt(FileId::of(target_st_)) : std::nullopt;
  if (found != file) return false;
  struct stat now {};
  if (::lstat(target_.c_str(), &now) != 0) return !found && errno == ENOENT;
  return found && FileId::of(now) == *found && now.st_mode == target_st_.st_mode && now.st_uid == target_st_.st_uid &&
         now.st_gid == target_st_.st_gid;
}

std::expected<void, ReplaceError> Replacement::commit(const std::function<int(const FileAt& there)>& check) {
  if (in_place_) return in_place_->finish();
  if (!file_) return std::unexpected(os_failure(EBADF));
  // Whatever took the target's place meanwhile is checked again, in the folder the
  // rename goes to, by the rule prepare applied (a directory, a FIFO, a device or a
  // socket is not replaced, nor a file the server may not write: the rename asks only
  // the directory).
  const std::string name = target_.filename().native();
  std::optional<ReplaceError> refused;
  int err = file_->commit(name, mode_, [&]() -> int {
    struct stat st {};
    FileAt there;
    if (::fstatat(file_->dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if ((refused = refused_target(file_->dir(), name.c_str(), &st))) return refused->err ? refused->err : EPERM;
      there = FileId::of(st);
    } else if (errno != ENOENT) {
      return errno;
    }
    return check ? check(there) : 0;
  });
  if (refused && refused->refusal == Refusal::special) {
    file_.reset();
    return std::unexpected(*refused);
  }
  // Renamed but the directory not flushed: the target is replaced all the same.
  bool committed = file_->committed();
  file_.reset();
  if (err == 0 || committed) return {};
  if (err == ECANCELED) return std::unexpected(ReplaceError{Refusal::ending, ECANCELED, 0});
  return std::unexpected(os_failure(err));
}

}  // namespace support
