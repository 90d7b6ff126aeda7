// The umask read once at start: set and restored at once, before any thread exists.
#include "support/umask.hpp"

#include <sys/stat.h>

namespace support {
namespace {

mode_t read_umask() noexcept {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// A static initializer: runs before main, so before any thread is started.
const mode_t g_umask = read_umask();

}  // namespace

mode_t process_umask() noexcept { return g_umask; }

}  // namespace support
