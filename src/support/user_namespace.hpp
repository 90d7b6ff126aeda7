// The ids under which this process's user namespace shows a file whose owner or group
// it does not map (a container's namespace, which maps a range of ids): the kernel's
// overflow ids. Such an owner cannot be carried: a new file given that id would belong
// to whoever the namespace maps it to, not to the file's real owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace support {

struct OverflowIds {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// The overflow uid and gid (sys/fs/overflowuid and overflowgid under `proc`, 65534
// where they cannot be read) of a namespace that leaves some ids unmapped; none for one
// that maps every id (the initial namespace), where no file shows an unmapped owner and
// the overflow id is a real user's. A map that cannot be read (no /proc) counts as
// mapping every id.
OverflowIds read_overflow_ids(const std::filesystem::path& proc);

// read_overflow_ids of /proc, read once for each user namespace the process is in (a
// process may enter another): later calls cost one stat.
OverflowIds overflow_ids();

}  // namespace support
