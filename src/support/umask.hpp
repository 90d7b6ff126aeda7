// The process's file mode creation mask, as it was when the process started.
#pragma once

#include <sys/types.h>

namespace support {

// The umask taken once before main runs, while the process has a single thread:
// umask() can only be read by setting it, which would race with other threads making
// files, and /proc (which shows it without a change) may be missing.
mode_t process_umask() noexcept;

}  // namespace support
