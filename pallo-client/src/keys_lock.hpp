// The lock on keys.json itself that the renewals of every process take in turn.
#pragma once

#include <chrono>
#include <utility>

#include "support/report.hpp"
#include "support/unique_fd.hpp"

namespace pallo_client::keys {

// The renewal lock on keys.json, shared with other processes; closing the descriptor
// releases it. Without a keys.json that can be opened there is no lock and renewals go
// on as if alone.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  friend support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound);
  explicit FileLock(support::UniqueFd fd) : fd_(std::move(fd)) {}
  void mark_held();

  support::UniqueFd fd_;
  bool held_ = false;
};

// Waits for the lock until the current call is cancelled or `bound` has passed (a
// holder renews within its own deadline; one holding it longer is stuck). The lock is
// on keys.json itself: the one file every writer shares, also in containers that each
// mount it in a folder of their own, and in a folder where no lock file can be made. A
// keys.json that a save renamed a new file over while this waited is locked anew. No
// keys.json: no lock (there is no login left to renew). One that cannot be opened or is
// no regular file: no lock, with one warning per process naming the file.
support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound);

}  // namespace pallo_client::keys
