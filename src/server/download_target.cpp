// What a download's target must be before anything is fetched for it, and the parent
// directories made for it.
#include "server/download_target.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "server/rivozud_server.hpp"
#include "support/os_error.hpp"
#include "support/replacement.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace server {
namespace {

using support::os_error_text;

constexpr std::string_view kDestPathOverHttp =
    "`dest_path` names a file on the server's filesystem and is refused over the HTTP transport; omit "
    "`dest_path` to have the download written to a temporary file on the server";

// What a file-system object is, for a refusal.
std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Why the directory `parent` cannot take the download's file, as an errno (0: it can,
// or its missing part can be made). `exists` tells whether it is there already.
int parent_error(const std::string& parent, bool& exists) {
  struct stat st {};
  exists = ::stat(parent.c_str(), &st) == 0;
  if (exists) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  // Missing: it is made from the nearest ancestor that exists, which must be a live
  // directory that may be written. A dangling symbolic link on the way cannot be made.
  std::string child = parent;
  for (bool top = true;; top = false) {
    while (child.size() > 1 && child.ends_with('/')) child.pop_back();
    std::string ancestor(lexical_parent(child));
    if (ancestor.empty()) ancestor.push_back('.');
    if (::lstat(child.c_str(), &st) == 0) {
      // There after all: a dangling link, or a folder that another download made since
      // the look above, which the rest is made from.
      if (::stat(child.c_str(), &st) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      if (top) {
        exists = true;  // the parent itself, checked below as any other
        return 0;
      }
      return ::faccessat(AT_FDCWD, child.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    if (::stat(ancestor.c_str(), &st) == 0) {
      if (st.st_nlink == 0) return ENOENT;  // a removed directory
      return ::faccessat(AT_FDCWD, ancestor.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    if (errno != ENOENT || ancestor == "." || ancestor == "/") return errno;
    child = std::move(ancestor);
  }
}

}  // namespace

std::string_view lexical_parent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string target_refusal(std::string_view path, std::string_view why) {
  return fmt::format("cannot write the download to {}: {}", support::utf8::lossy(path), why);
}

std::string special_refusal(std::string_view path, mode_t mode) {
  return target_refusal(path, fmt::format("it is {}, and only a regular file is replaced", kind_of(mode)));
}

std::string refusal_text(std::string_view path, const support::ReplaceError& why) {
  switch (why.refusal) {
    case support::Refusal::none:
      return os_error_text(why.err);
    case support::Refusal::special:
      return special_refusal(path, why.mode);
    case support::Refusal::ending:
      return std::string(support::refusal_reason(why.refusal));
    default:
      return target_refusal(path, support::refusal_reason(why.refusal));
  }
}

// Refuses a target the download cannot write, with the file system's own text where
// it has one, without making or touching anything: what opening or creating it would
// answer, directories that would be made counted as made, and, in a folder that is
// there, what the route's decision refuses.
std::expected<void, McpError> check_target(const std::string& path) {
  auto error = [](int err) { return std::unexpected(internal(os_error_text(err))); };
  if (path.find('\0') != std::string::npos) return std::unexpected(internal(target_refusal(path, "a path cannot hold a NUL byte")));
  if (path.empty()) return error(ENOENT);
  std::string parent(lexical_parent(path));
  bool parent_exists = true;
  if (!parent.empty())
    if (int err = parent_error(parent, parent_exists)) return error(err);
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return error(EISDIR);
  if (name.size() > NAME_MAX) return error(ENAMETOOLONG);
  if (!parent_exists) return {};
  // What the route's decision refuses, known now, before anything is made.
  support::UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return error(errno);
  const std::string entry(name);
  struct stat st {};
  bool exists = ::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return error(errno);
  if (auto refused = support::refused_target(folder.get(), entry.c_str(), exists ? &st : nullptr))
    return std::unexpected(internal(refusal_text(path, *refused)));
  return {};
}

std::expected<void, McpError> check_dest_path(const RivozudServer& s, const std::optional<std::string>& dest_path) {
  if (!dest_path) return {};
  if (!s.local_files()) return std::unexpected(invalid_request(std::string(kDestPathOverHttp)));
  return check_target(*dest_path);
}

int make_parent_directories(std::string parent) {
  std::vector<std::string> missing;
  struct stat st {};
  while (!parent.empty()) {
    while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
    if (::stat(parent.c_str(), &st) == 0) break;
    if (errno != ENOENT) return errno;
    std::string up(lexical_parent(parent));
    missing.push_back(std::move(parent));
    parent = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    int err = errno;
    // Made meanwhile by someone else, or named with "." or "..": there already.
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return err;
  }
  return 0;
}

}  // namespace server
