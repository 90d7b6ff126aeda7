// Reading what a file passes on to its replacement, and giving it to the new file.
#include "support/kept_attributes.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace support {
namespace {

constexpr std::string_view kAccessAcl = "system.posix_acl_access";
constexpr std::string_view kUserPrefix = "user.";

bool carried(std::string_view name) { return name == kAccessAcl || name.starts_with(kUserPrefix); }

// Reads a list or a value of unknown size through `call(buffer, size)`, which answers
// as the *xattr calls do; the size may change between the two calls.
template <class Call>
std::expected<std::string, int> read_sized(Call&& call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::string out(static_cast<std::size_t>(size), '\0');
    ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return out;
    }
    if (errno != ERANGE) return std::unexpected(errno);
  }
  return std::unexpected(ERANGE);
}

// The attributes `list` and `get` name and read, those carried over kept.
template <class List, class Get>
std::expected<KeptAttributes, int> read_kept(const struct stat& st, List&& list, Get&& get) {
  KeptAttributes kept{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 0777), {}};
  auto names = read_sized(list);
  if (!names) {
    // No attributes at all where the file system has none.
    if (names.error() == ENOTSUP) return kept;
    return std::unexpected(names.error());
  }
  for (std::string_view rest = *names; !rest.empty();) {
    std::string name(rest.substr(0, rest.find('\0')));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    if (!carried(name)) continue;
    auto value = read_sized([&](char* buf, std::size_t size) { return get(name.c_str(), buf, size); });
    if (!value) {
      if (value.error() == ENODATA) continue;  // removed meanwhile
      return std::unexpected(value.error());
    }
    kept.attributes.emplace_back(std::move(name), std::move(*value));
  }
  return kept;
}

}  // namespace

std::expected<KeptAttributes, int> kept_attributes(const char* path, const struct stat& st) {
  return read_kept(
      st, [&](char* buf, std::size_t size) { return ::llistxattr(path, buf, size); },
      [&](const char* name, char* buf, std::size_t size) { return ::lgetxattr(path, name, buf, size); });
}

std::expected<KeptAttributes, int> kept_attributes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return read_kept(
      st, [&](char* buf, std::size_t size) { return ::flistxattr(fd, buf, size); },
      [&](const char* name, char* buf, std::size_t size) { return ::fgetxattr(fd, name, buf, size); });
}

int give_kept_attributes(int fd, const KeptAttributes& kept) {
  // Without CAP_FOWNER only the owner may change the mode and the ACL, and without
  // CAP_DAC_OVERRIDE a user.* attribute needs a file its giver may write: the
  // attributes first, then the ACL (which may take the owner's write bit), then the
  // mode, then the owner. The mode set after the ACL sets its mask from the group
  // bits, which in the kept mode are the old file's mask.
  const std::string* acl = nullptr;
  for (const auto& [name, value] : kept.attributes) {
    if (name == kAccessAcl) acl = &value;
    else if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return errno;
  }
  if (acl && ::fsetxattr(fd, kAccessAcl.data(), acl->data(), acl->size(), 0) != 0) return errno;
  // A new file takes its folder's default ACL: one the old file did not have goes.
  if (!acl && ::fremovexattr(fd, kAccessAcl.data()) != 0 && errno != ENODATA && errno != ENOTSUP) return errno;
  if (::fchmod(fd, kept.mode) != 0) return errno;
  struct stat made {};
  if (::fstat(fd, &made) != 0) return errno;
  // Only what differs is changed: a user other than root may be refused even a change
  // to what is already there.
  uid_t uid = made.st_uid == kept.uid ? static_cast<uid_t>(-1) : kept.uid;
  gid_t gid = made.st_gid == kept.gid ? static_cast<gid_t>(-1) : kept.gid;
  if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1)) return 0;
  if (::fchown(fd, uid, gid) == 0) return 0;
  int err = errno;
  // The server's own file in a group it is not in: the group a new file gets there.
  if (uid == static_cast<uid_t>(-1) && err == EPERM) return 0;
  return err;
}

}  // namespace support
