// Reading the user namespace's id maps and the kernel's overflow ids.
#include "support/user_namespace.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace support {
namespace {

constexpr std::uint32_t kDefaultOverflow = 65534;

std::optional<std::string> read_small(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether an id map ("inside outside count" per line) covers every id: its ranges never
// overlap, so their counts add up to all 2^32 - 1 ids. A map that cannot be read (no
// /proc: a chroot, a sandbox) counts as whole: most such places are the initial
// namespace, where 65534 is the real nobody, whose files are replaced as any other's.
bool maps_every_id(const std::optional<std::string>& map) {
  if (!map) return true;
  std::istringstream lines(*map);
  std::uint64_t total = 0, inside = 0, outside = 0, count = 0;
  while (lines >> inside >> outside >> count) total += count;
  return total >= 0xFFFFFFFFu;
}

std::uint32_t overflow_id(const std::filesystem::path& p) {
  auto text = read_small(p);
  std::uint32_t id = kDefaultOverflow;
  if (!text) return id;
  std::from_chars(text->data(), text->data() + text->size(), id);
  return id;
}

}  // namespace

OverflowIds read_overflow_ids(const std::filesystem::path& proc) {
  OverflowIds ids;
  if (!maps_every_id(read_small(proc / "self/uid_map"))) ids.uid = overflow_id(proc / "sys/fs/overflowuid");
  if (!maps_every_id(read_small(proc / "self/gid_map"))) ids.gid = overflow_id(proc / "sys/fs/overflowgid");
  return ids;
}

OverflowIds overflow_ids() {
  struct stat ns {};
  const bool known = ::stat("/proc/self/ns/user", &ns) == 0;
  const std::pair<dev_t, ino_t> id{known ? ns.st_dev : 0, known ? ns.st_ino : 0};
  static std::mutex guard;
  static std::optional<std::pair<dev_t, ino_t>> read_in;
  static OverflowIds ids;
  std::lock_guard lock(guard);
  if (read_in != id) {
    ids = read_overflow_ids("/proc");
    read_in = id;
  }
  return ids;
}

}  // namespace support
