// The identity of a file, by descriptor or by path.
#include "support/file_id.hpp"

#include <fcntl.h>

#include <cerrno>

namespace support {
namespace {

// Reads errno, so nothing may run between the failed stat call and this one that could overwrite
// it.
std::expected<FileAt, int> answer(int rc, const struct stat& st) {
  if (rc == 0) return FileId::of(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return std::unexpected(errno);
}

}  // namespace

std::expected<FileId, int> file_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return FileId::of(st);
}

std::expected<FileAt, int> file_at(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  // st is passed by reference, so answer() sees what the call filled in, whichever argument is
  // evaluated first.
  return answer(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), st);
}

std::expected<FileAt, int> file_at(int dir, const char* name) {
  struct stat st {};
  return answer(::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW), st);
}

// A failed look-up counts as no. Two empty values compare equal, so a file of none matches while
// nothing is at the path.
bool leads_to(const std::filesystem::path& path, const FileAt& file) {
  auto now = file_at(path, /*follow=*/true);
  return now && *now == file;
}

}  // namespace support
