// Reading the user namespace's id maps and the kernel's overflow ids.
#include "support/user_namespace.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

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

OverflowIds overflow_ids(const std::filesystem::path& proc) {
  OverflowIds ids;
  if (!maps_every_id(read_small(proc / "self/uid_map"))) ids.uid = overflow_id(proc / "sys/fs/overflowuid");
  if (!maps_every_id(read_small(proc / "self/gid_map"))) ids.gid = overflow_id(proc / "sys/fs/overflowgid");
  return ids;
}

}  // namespace support
