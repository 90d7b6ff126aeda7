// Replacing a file: a new file in the target's directory, unnamed while it is written
// where the file system allows it, flushed to disk and renamed over the target, the
// directory flushed after. Readers see the old content or the new, never a part, and a
// failure leaves nothing behind. support::Replacement decides when a file is replaced
// this way (for downloads, keys.json and the self-update alike).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/kept_attributes.hpp"
#include "support/unique_fd.hpp"

namespace support {

class NewFile {
 public:
  // A new file in the directory `dir` (the file keeps a descriptor of its own for it),
  // owner-only until committed or given what it keeps of an old file: unnamed
  // (O_TMPFILE) where the file system allows it and /proc can name it at the end, else
  // under a hidden name (".kestrune-" and six random characters) that is removed on
  // failure and when the process ends. The errno on failure; ECANCELED once the process
  // is ending.
  static std::expected<NewFile, int> create(int dir);
  // A new file under a name of the caller's; an old file of that name is removed first,
  // and a symbolic link there is not followed. It stays under that name until committed.
  static std::expected<NewFile, int> create_named(int dir, std::string name, mode_t mode);
  // A new file under a hidden name (as above) holding a copy of all of the file `from`:
  // a second name for a file where links are refused, which an unnamed file could not
  // be given either. Owner-only until given what it keeps and committed.
  static std::expected<NewFile, int> copy_of(int dir, int from);

  NewFile(NewFile&&) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // An uncommitted file is removed.
  ~NewFile();

  int fd() const { return fd_.get(); }
  // Its own descriptor of its directory.
  int dir() const { return dir_.get(); }
  // Gives the file what it keeps of the file it will replace (attributes, ACL, mode,
  // then owner and group): before it is written, so that whatever cannot be given is
  // known before anything is fetched. 0, or the errno (the file is then no use: drop it).
  int keep(const KeptAttributes& kept);
  // Writes all of `bytes`: 0, or the errno.
  int write(std::string_view bytes);
  // Gives the file `mode` (unless it was given what it keeps), flushes it to disk and
  // renames it over `target`, a name in the same directory; then flushes the
  // directory. `check` runs right before (the target may have changed meanwhile): a
  // non-zero answer stops the commit, the new file is removed, and commit returns that
  // answer. An unnamed file is named and renamed within one section that the end of
  // the process waits for, so a rename under way is never cut off; one that cannot be
  // named (links refused) is first copied under a hidden name with what it was given.
  // 0, or the errno; ECANCELED once the process is ending.
  int commit(std::string_view target, mode_t mode, const std::function<int()>& check = {});
  // Whether the rename was done: a commit that failed only to flush the directory has
  // replaced the target all the same.
  bool committed() const { return committed_; }

 private:
  NewFile(UniqueFd dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  static bool nameable(int fd);
  static std::expected<NewFile, int> create_hidden(UniqueFd dir);
  int link_and_rename(const char* target, bool& linked);
  int rename_named(const char* target);
  int copy_to_hidden_name();
  void abandon() noexcept;

  UniqueFd dir_;  // its own: a name of the file is removed through it, whoever closed theirs
  UniqueFd fd_;
  std::optional<KeptAttributes> kept_;  // what it was given of the old file
  struct Named;  // the name it has while it has one
  Named* named_ = nullptr;
  bool committed_ = false;
};

// Writes all of `bytes` to `fd`, resuming after a signal or a short write: 0, or the errno.
int write_fully(int fd, std::string_view bytes);

// Flushes the directory entry changes of `dir` (a rename) to disk: 0, or the errno.
int sync_directory(int dir);

// Renames `from` over `to` and flushes the directory of `to`: 0, or the errno.
int rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs `section`, which must neither allocate nor throw, unless the process is ending,
// with the stop signals held back in the calling thread: the process's end (its exit,
// or a further stop signal's handler) waits for a section under way, so a rename or a
// text written in place is never cut off halfway. False when the process is ending.
bool unless_ending(void (*section)(void*) noexcept, void* context) noexcept;
template <class Section>
bool unless_ending(Section&& section) noexcept {
  using S = std::remove_reference_t<Section>;
  return unless_ending([](void* c) noexcept { (*static_cast<S*>(c))(); },
                       const_cast<void*>(static_cast<const void*>(std::addressof(section))));
}

// Removes the names of new files still being written and keeps any further one from
// being made: for the process's last moments. Allocates nothing, takes no lock: safe in
// a signal handler and while other threads write.
void remove_unfinished_files() noexcept;

}  // namespace support
