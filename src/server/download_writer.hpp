// The file a download is written into, through support::Replacement: a new file beside
// the target renamed over it once complete, or the target written in place where a
// rename would lose what it is (see support/replacement.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/replacement.hpp"

namespace server {

// The download's file. The route is decided, and a target written in place taken and
// locked (flock, so across processes too), before the request; whatever is not
// committed is removed. The target's parent directories must exist.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path target) : target_(std::move(target)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Before the request: chooses the route and opens what it writes (refused when
  // another download holds the target). False on failure (see error()). Comes first:
  // write and commit refuse a file that was not prepared.
  bool prepare();
  // Appends one piece; false once the file has failed (see error()).
  bool write(std::string_view piece);
  // Puts the complete file in place of the target; false on failure (see error()), the
  // target then left as it was, unless it was being written in place.
  bool commit();

  // Why the file failed: the system's text, or a refusal of ours.
  const std::optional<std::string>& error() const { return error_; }
  // The bytes written so far.
  std::uint64_t bytes() const { return file_ ? file_->bytes() : bytes_; }

 private:
  // Records why the file failed, and abandons it.
  bool fail(const support::ReplaceError& why);
  bool refuse(std::string why);

  std::filesystem::path target_;
  std::optional<support::Replacement> file_;
  std::uint64_t bytes_ = 0;    // what was written when the file was abandoned
  std::uint64_t flushed_ = 0;  // bytes handed to writeback
  std::optional<std::string> error_;
};

}  // namespace server
