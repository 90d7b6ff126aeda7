// keys.json's path resolved as the kernel resolves it, by a walk of descriptors, with the
// owner rule for the links on its way: what KeysJson reads, locks and saves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "support/report.hpp"
#include "support/unique_fd.hpp"

namespace pallo_client::keys {

class ResolvedPath {
 public:
  // The file reached, opened with some flags (ENOENT where there was none): only a
  // regular file, and only where the owner rule allows, both looked at before the file
  // is opened. Whether the path still leads there is the caller's to ask.
  struct Opened {
    support::UniqueFd fd;
    struct stat st {};                       // what was looked at
    int err = 0;                             // the errno where it could not be opened
    bool special = false;                    // not a regular file (a FIFO, a device, a socket)
    std::optional<support::Report> refused;  // the owner rule's refusal
  };

  explicit ResolvedPath(std::filesystem::path path) : path_(std::move(path)) {}

  // Resolves the path anew, part by part: symbolic links are followed, and each link of
  // another user's (root's aside), folders' links too, is noted, since it is followed
  // only into a file of that user's. Fails as stat() would (ENOTDIR, ELOOP, EACCES...);
  // a part that is missing is no failure: the file is then where a save would make it.
  support::Result<void> resolve();

  const std::filesystem::path& path() const { return path_; }
  // The file the path leads to: itself, or what its links name; absolute, with no link
  // on its way.
  const std::filesystem::path& file() const { return file_; }
  // The path's folder and, where it is a link, the folder of the file it leads to.
  std::vector<std::filesystem::path> folders() const;

  // The file the last resolve reached, opened with `flags`.
  Opened open(int flags) const;
  // The owner rule's refusal of `st`, the file a link led to (none: a missing one).
  std::optional<support::Report> refused_by_links(const struct stat* st) const;

 private:
  struct ForeignLink {
    std::filesystem::path link;
    uid_t owner = 0;
  };

  std::filesystem::path path_;
  std::filesystem::path file_;
  support::UniqueFd at_;                    // the file as the walk reached it (O_PATH); none: not there
  std::vector<ForeignLink> foreign_links_;  // on the way there, of another user's (not root's)
};

}  // namespace pallo_client::keys
