// The lock file beside keys.json that the renewals of every process take in turn.
#pragma once

#include <chrono>
#include <utility>

#include "support/report.hpp"
#include "support/unique_fd.hpp"

namespace pallo_client::keys {

// An exclusive flock on the lock file, shared with other processes; closing the
// descriptor releases it. Without a lock file that can be opened there is no lock and
// renewals go on as if alone.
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
// holder renews within its own deadline; one holding it longer is stuck). Where the
// lock file cannot be had (none and none can be created, a symbolic link in its place)
// or is neither a regular file nor a directory (a FIFO, a socket, a device), there is no
// lock, with one warning per process naming the file.
support::Result<FileLock> lock_keys_file(std::chrono::milliseconds bound);

}  // namespace pallo_client::keys
