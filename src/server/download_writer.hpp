// The file a download is written into: a new file beside the target renamed over it
// once complete, or, where the server could not give a new file back to the target's
// owner or may not make one there, the target written in place by one download at a
// time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/new_file.hpp"
#include "support/unique_fd.hpp"

namespace server {

// The download's file. As a rule a support::NewFile in the target's directory
// (owner-only until complete, then given the target's owner, group and permission bits
// less setuid, setgid and sticky, flushed to disk and renamed over the target).
// In place instead where the target is another owner's file that the new file could
// not be given back to (the server is not root), or where the directory may not be
// written but the target may: the target is opened and locked (flock, so across
// processes too) before the request, truncated when the first piece arrives, never
// through a symbolic link, and at the end must still be the file at the path. Whatever
// is not committed is removed. The target's parent directories must exist.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path target) : target_(std::move(target)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { abandon(); }

  // Before the request: for an existing file, chooses the route, and takes the target
  // in place now when that is the route (refused when another download holds it). A new
  // target waits for the first piece. False on failure (see error()).
  bool prepare();
  // Appends one piece; false once the file has failed (see error()).
  bool write(std::string_view piece);
  // Puts the complete file in place of the target; false on failure (see error()), the
  // target then left as it was, unless it was being written in place.
  bool commit();

  // Why the file failed: the system's text, or a refusal of ours.
  const std::optional<std::string>& error() const { return error_; }
  // The bytes written so far.
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool open();
  bool open_in_place(int dir_err);
  bool give_back(int fd, const struct stat& old);
  bool start_in_place();
  bool finish_in_place();
  int fd() const { return file_ ? file_->fd() : in_place_.get(); }
  // Record the system's error `err`, or a text of ours, and abandon the file.
  bool fail(int err);
  bool refuse(std::string why);
  void abandon();

  std::filesystem::path target_;
  support::UniqueFd dir_;                 // the target's directory; outlives file_
  std::optional<support::NewFile> file_;  // the atomic route
  support::UniqueFd in_place_;            // the in-place route: the target itself, locked
  struct stat in_place_st_ {};            // what it was when opened
  bool truncated_ = false;                // the in-place target has been emptied
  mode_t mode_ = 0600;                    // what the committed file is given
  std::uint64_t bytes_ = 0;
  std::uint64_t flushed_ = 0;  // bytes handed to writeback
  std::optional<std::string> error_;
};

}  // namespace server
