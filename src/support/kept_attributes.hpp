// What a replaced file keeps of the file it replaces: its owner, group and permission
// bits (less setuid, setgid and sticky: the new content is not what was trusted with
// them), its access ACL and its user.* attributes. Never security.capability, trusted.*
// or anything else the kernel ties to the old content.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct KeptAttributes {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits only
  // Name and value of each attribute carried over.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// What the file at `path` (not followed when it is a symbolic link), whose lstat is
// `st`, passes on. The errno when its attributes cannot be read (a user.* attribute of
// a file the server may not read).
std::expected<KeptAttributes, int> kept_attributes(const char* path, const struct stat& st);
// The same for an open file.
std::expected<KeptAttributes, int> kept_attributes(int fd);

// Gives the new file `fd`, still the server's own, what the old one kept, each while the
// file may still take it: the user.* attributes, the ACL, the mode, then its owner and
// group. A group the server may not give its own file is left as the new file got it.
// 0, or the errno of the first thing that could not be given.
int give_kept_attributes(int fd, const KeptAttributes& kept);

}  // namespace support
