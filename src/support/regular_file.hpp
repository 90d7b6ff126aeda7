// Reading a whole file at a path when only a regular file will do: whatever stands at
// the path, the read neither blocks (a FIFO, a terminal) nor runs without end
// (/dev/zero, a file past the caller's limit). The pallo client's small files and
// uploads named by a local path are read through this.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

#include "support/text_lock.hpp"

namespace support {

struct RegularFileFault {
  enum class Kind {
    System,      // open, fstat or read failed: `os_error` (EISDIR for a directory)
    NotRegular,  // neither a regular file nor a directory
    TooLarge,    // more bytes than the limit, at the start or while being read
  };
  Kind kind = Kind::System;
  int os_error = 0;  // the errno of a System fault, else 0
};

inline constexpr std::uintmax_t kNoSizeLimit = std::numeric_limits<std::uintmax_t>::max();

// The bytes of the regular file at `path` (a symbolic link is followed), at most
// `max_bytes` of them. A directory fails with EISDIR, as a plain read would.
std::expected<std::string, RegularFileFault> read_regular_file(const std::filesystem::path& path,
                                                               std::uintmax_t max_bytes = kNoSizeLimit);

// The same of the file open at `fd`, read from its start. `known`, where given, is the
// file's status as the caller took it from the same file: it is not taken again. With
// `text_locked`, the read holds the shared text lock (support/text_lock.hpp) of a file
// that may be rewritten in place meanwhile: a writer holding the text lock is waited for
// at most `lock_wait`, and the lock is let go before the read returns.
std::expected<std::string, RegularFileFault> read_regular_file(int fd, std::uintmax_t max_bytes, bool text_locked,
                                                               const struct stat* known = nullptr,
                                                               std::chrono::milliseconds lock_wait = kTextLockWait);

}  // namespace support
