// Replacing one file, for every writer of the server alike (keys.json, downloads, the
// self-update): the route is decided before anything is fetched or rendered, in one
// place. As a rule a support::NewFile beside the target, given what the old file keeps
// (owner, group, mode, ACL, user.* attributes) and renamed over it once complete. In
// place instead where a rename would lose something or cannot be done: a file that is
// a mount point of its own (a container's single-file bind mount), another owner's file
// the server cannot give back, one a sticky folder keeps the server from renaming over,
// one whose attributes cannot be carried, one whose owner or group this user namespace
// does not map, and a file the server may write in a directory it may not, or in an
// append-only or immutable one, where no name can be replaced: a support::InPlaceFile,
// which keeps everything but is not replaced atomically. An append-only or immutable
// file takes neither route.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/file_id.hpp"
#include "support/in_place_file.hpp"
#include "support/kept_attributes.hpp"
#include "support/new_file.hpp"
#include "support/replace_error.hpp"
#include "support/unique_fd.hpp"

namespace support {

// How a file is to be replaced.
struct ReplaceOptions {
  mode_t new_mode = 0600;         // the mode of a file that was not there
  InPlaceFile::Options in_place;  // how the in-place route writes it
};

// Why a rename cannot replace an existing regular file keeping what it is, or why no
// route replaces it at all.
struct NotKept {
  enum Why {
    system,          // the system's error while finding out (`err`)
    mount_point,     // a file mounted on its own, which no rename replaces (EBUSY)
    owner,           // another user's file, and the server may not give a new file away (EPERM)
    sticky,          // another user's file in a sticky folder, which keeps the server from
                     // renaming over it (EPERM)
    unmapped_owner,  // an owner this user namespace does not map: it shows as the overflow
                     // uid, which a new file would pass to whoever has that id here
    unmapped_group,  // the same of the group
    attributes,      // attributes that cannot be read (`err`)
    append_only,     // no route: neither renamed over nor emptied (EPERM)
    immutable,       // no route (EPERM)
    append_only_folder,  // a folder whose names can be neither replaced nor removed (EPERM)
    immutable_folder,    // a folder that takes no change at all (EPERM)
  };
  Why why = system;
  int err = 0;    // the errno as the system would answer it; 0 for an unmapped owner or group
  uid_t uid = 0;  // the file's owner and group, as this namespace shows them
  gid_t gid = 0;
};

// The reason as a clause ("it is mounted on its own, which no rename can replace");
// empty for NotKept::system, which callers word with the system's text.
std::string not_kept_reason(const NotKept& why);

// Why no name in the folder `dir` can be replaced, if none can: an append-only or
// immutable folder (chattr +a, +i on the folder), where a new file would never be
// renamed over its target and a name made there would stay for good (EPERM).
std::optional<NotKept> folder_not_kept(int dir);

// Whether a writer that can write a file in place does so for `why`, which keeps the
// file what it is; else the file is refused with `why.err`.
bool written_in_place(const NotKept& why);

// What an existing regular file (`path`, whose lstat is `st`, in the folder `dir`)
// needs to be replaced atomically: what it keeps, or why a rename cannot keep it. Also
// for a writer that has no in-place route (a running executable).
std::expected<KeptAttributes, NotKept> atomic_keep(int dir, const std::filesystem::path& path, const struct stat& st);

// What neither route replaces at `name` in the folder `dir` (`st` its lstat, null where
// there is nothing), found without making or opening anything: a directory (EISDIR); a
// FIFO, device or socket (Refusal::special); a file the server may not write (the
// access check's errno: a rename asks only the folder, and would replace a read-only
// file); where the folder takes no new file, nothing there to write in place (the
// folder's errno) or a symbolic link (ELOOP: the in-place route never follows one); and
// someone else's symbolic link that a sticky folder keeps the server from renaming over
// (EPERM). A folder that takes no new file is one the server may not write, or an
// append-only or immutable one (EPERM), where no name can be replaced. Nothing where a
// route may take the target.
std::optional<ReplaceError> refused_target(int dir, const char* name, const struct stat* st);

class Replacement {
 public:
  enum class Route { atomic, in_place };

  // Decides how `target`, whose parent directory exists, is replaced, and opens what
  // that route writes: a new file (given what the old one keeps), or the target itself
  // (locked when the options say so). A symbolic link at the target is replaced itself
  // and never followed; what refused_target names is refused, and so is an append-only
  // or immutable file (EPERM).
  static std::expected<Replacement, ReplaceError> prepare(const std::filesystem::path& target,
                                                          const ReplaceOptions& options);

  Replacement(Replacement&&) noexcept = default;
  Replacement& operator=(Replacement&&) = delete;

  Route route() const { return in_place_ ? Route::in_place : Route::atomic; }
  int fd() const { return file_ ? file_->fd() : in_place_ ? in_place_->fd() : -1; }
  std::uint64_t bytes() const { return in_place_ ? in_place_->bytes() : bytes_; }
  // The size of the regular file prepare found at the target; 0 where there was none.
  std::uint64_t target_size() const;

  // Reserves room for `bytes` in what the route writes, where the file system can give
  // it ahead (its size unchanged): a full disk or a quota fails now, before anything is
  // fetched or sent. Where it cannot, nothing is reserved. put() lets go of what the
  // text does not fill; in place, a file never put keeps it until its next cut.
  std::expected<void, ReplaceError> reserve(std::uint64_t bytes);
  // Whether the route was decided for `file` (none: for no file) and the target is
  // still that file with the owner, group and mode prepare found: a route decided long
  // before the write is stale once a program has replaced or changed the file.
  bool decided_for(const FileAt& file) const;

  // Appends `bytes`; in place, the file is emptied first.
  std::expected<void, ReplaceError> write(std::string_view bytes);
  // Puts `text` as the whole file, for a file prepared with whole_text (InPlaceFile::Options):
  // the atomic route writes and commits it; in place, InPlaceFile::put, which waits for
  // readers until `readers_until`. Right before the text goes to the target (in place,
  // under the text lock; atomic, right before the rename) the target and `origin.path`
  // must both still be the file `origin` read: where they are not, nothing reaches the
  // target and the put fails with Refusal::removed_meanwhile.
  std::expected<void, ReplaceError> put(std::string_view text, const TextOrigin& origin,
                                        std::chrono::steady_clock::time_point readers_until);
  // Puts the complete file at the target. On the atomic route what stands at the
  // target is checked again right before the rename (a directory, a FIFO, a device, a
  // socket or a file the server may not write is not replaced), then `check` runs with
  // the file found there, or none (see NewFile::commit). A commit that renamed but
  // could not flush the directory has replaced the target all the same, and succeeds.
  std::expected<void, ReplaceError> commit(const std::function<int(const FileAt& there)>& check = {});

 private:
  Replacement(std::filesystem::path target, UniqueFd dir) : target_(std::move(target)), dir_(std::move(dir)) {}
  std::expected<void, ReplaceError> open_in_place(int dir_err, const ReplaceOptions& options);

  std::filesystem::path target_;
  bool target_found_ = false;     // what prepare found at the target (its lstat)
  struct stat target_st_ {};
  UniqueFd dir_;                  // the target's directory, until a route is open
  std::optional<NewFile> file_;   // the atomic route
  mode_t mode_ = 0600;            // the mode its commit gives a file that keeps nothing
  bool reserved_ = false;         // reserve() gave it room past the end
  std::uint64_t bytes_ = 0;
  std::optional<InPlaceFile> in_place_;  // the in-place route
};

// Errors that mean "this directory may not be written", where an existing file in it
// may still be.
bool directory_refused(int err);

// Whether a sticky folder's rule lets the server rename over its entry (`dir` and
// `entry` as stat gives them): only the entry's owner, the folder's owner, or a
// process with CAP_FOWNER may. True for a folder that is not sticky.
bool sticky_allows(const struct stat& dir, const struct stat& entry);

}  // namespace support
