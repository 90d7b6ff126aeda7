// The locks that the renewals of every process take in turn: on keys.json's folders,
// then on keys.json itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <utility>
#include <vector>

#include "support/report.hpp"
#include "support/text_lock.hpp"
#include "support/unique_fd.hpp"

namespace pallo_client::keys {

// The byte of keys.json that the renewal lock covers: past the text lock of its readers
// and its in-place writer, which it therefore never holds, nor they it.
inline constexpr off_t kRenewalLockByte = off_t{1} << 62;
static_assert(kRenewalLockByte >= support::kTextLockLength);

// The renewal locks, shared with other processes; closing the descriptors releases
// them. Without a keys.json that can be opened there is no lock on it and renewals go
// on as if alone.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  // Whether keys.json was missing (after a short wait for it to come back): there is
  // no login left to renew.
  bool keys_missing() const { return missing_; }

 private:
  friend support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound);
  void mark_held();

  std::vector<support::UniqueFd> folders_;  // the folders locked (flock), in their order
  support::UniqueFd fd_;                    // keys.json, its renewal byte locked
  bool held_ = false;
  bool missing_ = false;
};

// Takes the locks on keys.json's folders, then the one on keys.json, each waited for
// until the current call is cancelled or `bound` (shared by all) has passed: a holder
// renews within its own deadline; one holding it longer is stuck.
// - The folders are keys.json's, and, where keys.json is a symbolic link, the folder of
//   the file it names. A folder's lock holds every process that sees keys.json through
//   that folder, also while an editor renames a new file over the one a renewal
//   locked: in keys.json's folder, or in a dotfiles folder that the keys.json of several
//   homes link into. Every process takes them in one order, by device and inode, so no
//   two wait for each other. A folder that cannot be opened (one this user may enter
//   but not read) or locked is skipped, with one warning per folder and process: this
//   process's renewals are then not held across a rename of keys.json there.
// - The file's lock holds across containers that each mount the one keys.json into a
//   folder of their own, and where a folder cannot be locked. A keys.json that a save
//   renamed a new file over while this waited is locked anew.
// No keys.json (also after kSettleWait, should it be moved away and back): no lock,
// keys_missing(). One that cannot be opened or is no regular file: no lock on it, with
// one warning per process naming the file. A wait that runs out on another program's
// lock on keys.json says so ("keys.json is locked by another program", with its pid
// where the system gives one).
support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound);

}  // namespace pallo_client::keys
