/*
 * Reads a whole file through support::read_regular_file, by path or from an open descriptor, and
 * passes either result through one function that turns its faults into a ReadFailure, so both ways
 * refuse in the same words.
 */
#include "pallo-client/src/read_file.hpp"

#include "support/regular_file.hpp"

namespace pallo_client::files {

// 16 << 20 is 16777216 bytes; changing the limit stops the build until the text in worded is
// changed too.
static_assert(kMaxFileBytes == std::uintmax_t{16} << 20, "the refusal names the limit");

namespace {

std::expected<std::string, ReadFailure> worded(std::expected<std::string, support::RegularFileFault> bytes,
                                               const std::filesystem::path& path) {
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    // The message stays empty here, leaving the caller the errno to word.
    case support::RegularFileFault::Kind::System:
      return std::unexpected(ReadFailure{bytes.error().os_error, {}});
    case support::RegularFileFault::Kind::NotRegular:
      return std::unexpected(ReadFailure{0, path.string() + " is not a regular file"});
    case support::RegularFileFault::Kind::TooLarge:
      break;
  }
  return std::unexpected(ReadFailure{0, path.string() + " is larger than 16 MiB"});
}

}  // namespace

std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path) {
  return worded(support::read_regular_file(path, kMaxFileBytes), path);
}

std::expected<std::string, ReadFailure> read_regular(int fd, const std::filesystem::path& path, bool text_locked,
                                                     const struct stat* known, std::chrono::milliseconds lock_wait) {
  return worded(support::read_regular_file(fd, kMaxFileBytes, text_locked, known, lock_wait), path);
}

}  // namespace pallo_client::files
