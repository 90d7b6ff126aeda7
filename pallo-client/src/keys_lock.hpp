// The locks that the renewals of every process take in turn: on keys.json's folder,
// then on keys.json itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <utility>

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

 private:
  friend support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound);
  void mark_held();

  support::UniqueFd folder_;  // keys.json's folder, locked (flock) where it could be
  support::UniqueFd fd_;      // keys.json, its renewal byte locked
  bool held_ = false;
};

// Takes the lock on keys.json's folder, then the one on keys.json, each waited for
// until the current call is cancelled or `bound` (shared by both) has passed: a holder
// renews within its own deadline; one holding it longer is stuck. Every process takes
// them in that order.
// - The folder's lock holds every process that sees keys.json through that folder,
//   also while an editor renames a new keys.json over the one a renewal locked. Where
//   the folder cannot be opened or locked (NFS), the lock on the file goes on alone.
// - The file's lock holds across containers that each mount the one keys.json into a
//   folder of their own, and where a folder cannot be locked. A keys.json that a save
//   renamed a new file over while this waited is locked anew.
// No keys.json: no lock (there is no login left to renew). One that cannot be opened or
// is no regular file: no lock on it, with one warning per process naming the file. A
// wait that runs out on another program's lock on keys.json says so ("keys.json is
// locked by another program", with its pid where the system gives one).
support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound);

}  // namespace pallo_client::keys
