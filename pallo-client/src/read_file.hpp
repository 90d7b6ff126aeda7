// Reading the small files shared with the pallo client (keys.json, client_ids): only a
// regular file of a sane size (support::read_regular_file), refusals worded for them.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace pallo_client::files {

inline constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{16} * 1024 * 1024;

struct ReadFailure {
  int os_error = 0;     // errno of a failed open or read, 0 for a refused file
  std::string message;  // for a refused file: names the file and why
};

// The bytes of the regular file at `path` (a symbolic link is followed). Refused with
// a message: anything but a regular file or a directory (those fail with EISDIR as a
// plain read would), and a file larger than kMaxFileBytes.
std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path);

// The same of the file open at `fd`, reached by `path` (which the refusals name);
// `known`: its status as the caller took it. `text_locked`: read under the shared lock
// of a file the server may rewrite in place (keys.json), waiting at most `lock_wait`.
std::expected<std::string, ReadFailure> read_regular(int fd, const std::filesystem::path& path, bool text_locked,
                                                     const struct stat* known, std::chrono::milliseconds lock_wait);

}  // namespace pallo_client::files
