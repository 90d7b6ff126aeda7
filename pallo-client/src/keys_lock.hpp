// The locks that the renewals of every process take in turn: on keys.json's folders,
// then on keys.json itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

class KeysJson;
class Settle;

// The renewal locks, shared with other processes; closing the descriptors releases
// them. Without a keys.json that can be opened there is no lock on it and renewals go
// on as if alone.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() { release(); }

  // Whether keys.json was missing (after a wait for it to come back, within the call's
  // settle window): there is no login left to renew, and no lock is held.
  bool keys_missing() const { return missing_; }

 private:
  friend support::Result<FileLock> lock_keys_file(KeysJson& keys, std::chrono::milliseconds bound, Settle& settle);
  void mark_held();
  // Lets every lock go: the file's first, then the folders', the reverse of their order.
  void release();

  std::vector<support::UniqueFd> folders_;  // the folders locked (flock), in their order
  support::UniqueFd fd_;                    // keys.json, its renewal byte locked
  bool held_ = false;
  bool missing_ = false;
};

// A folder of keys.json opened for its lock.
struct LockFolder {
  std::filesystem::path path;
  support::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// keys.json's folders (KeysJson::folders) opened for their locks, each once, in the
// order every process takes them: by device, then inode, whichever way a link points.
// A folder that is not there is left out (it holds no keys.json to renew), and one that
// cannot be opened (one this user may enter but not read) too, with one warning per
// folder and process.
std::vector<LockFolder> lock_order(const KeysJson& keys);

// Takes the locks on keys.json's folders, then the one on the file keys.json leads to,
// each waited for until the current call is cancelled or `bound` (shared by all) has
// passed: a holder renews within its own deadline; one holding it longer is stuck.
// - A folder's lock holds every process that sees keys.json through that folder, also
//   while an editor renames a new file over the one a renewal locked: in keys.json's
//   folder, or in a dotfiles folder that the keys.json of several homes link into. A
//   folder that cannot be locked is skipped, with one warning per folder and process:
//   this process's renewals are then not held across a rename of keys.json there.
// - The file's lock holds across containers that each mount the one keys.json into a
//   folder of their own, and where a folder cannot be locked. A keys.json that a save
//   renamed a new file over while this waited, or a link pointed elsewhere, is resolved
//   and locked anew, folders first.
// - A keys.json that is missing is waited for with no lock held, within `settle`, so
//   that the servers waiting behind a logout answer together; still missing: no lock,
//   keys_missing(). One that cannot be opened or is no regular file: no lock on it, with
//   one warning per process naming the file. A link of another user's leading to a file
//   not theirs fails the call, naming the link. Where a login is at stake
//   (settle.at_stake(): the exit's save), those and a way that does not resolve are
//   waited out within `settle` as a missing keys.json is, and answered so only at its end.
// `keys` follows what was locked: its next read is of the file locked. A wait that
// runs out on another program's lock on keys.json says so ("keys.json is locked by
// another program", with its pid where the system gives one).
support::Result<FileLock> lock_keys_file(KeysJson& keys, std::chrono::milliseconds bound, Settle& settle);

}  // namespace pallo_client::keys
