// The process's heap: what large answers took goes back to the system once they are gone.
//
// glibc gives threads that allocate at the same time arenas of their own (up to eight
// per processor). By default it raises its thresholds with every large buffer freed:
// buffers up to 32 MiB then come from the arenas, and each arena keeps a free top of up
// to 64 MiB for reuse, which malloc_trim cannot shrink in any arena but the main one. A
// burst of large answers on many call threads so left hundreds of MiB behind. Fixed
// thresholds keep that bound: buffers from 32 MiB on are mapped on their own (and
// unmapped when freed), and an arena's free top beyond 16 MiB goes back as it is freed;
// below that, a 5 MB answer still reuses its memory call after call. A trim shortly
// after a large buffer was freed returns what stays free inside the arenas.
#pragma once

#include <cstddef>
#include <utility>

namespace support::memory {

// Buffers from this size on are worth a trim once freed.
inline constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

// Buffers mapped on their own from this size on; an arena's free top beyond
// kTrimThreshold goes back to the system.
inline constexpr std::size_t kMmapThreshold = std::size_t{32} << 20;
inline constexpr std::size_t kTrimThreshold = std::size_t{16} << 20;

// Sets the allocator up: first thing in main, before any thread exists. Thresholds the
// operator set (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, or in GLIBC_TUNABLES)
// stay in force.
void configure();

// A buffer of `bytes` was freed. From kLargeBuffer on, the free memory is handed back to
// the system a moment later, once for everything a burst freed meanwhile: a call that
// follows at once still finds the memory it needs without faulting it in again.
void released(std::size_t bytes) noexcept;

// Hands the free memory back to the system now.
void trim() noexcept;

// Tells released() its size when it goes: a member declared before the buffer it
// stands for, so it goes after it. A moved-from note says nothing.
class ReleaseNote {
 public:
  ReleaseNote() = default;
  explicit ReleaseNote(std::size_t bytes) noexcept : bytes_(bytes) {}
  ReleaseNote(ReleaseNote&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  ReleaseNote& operator=(ReleaseNote&& other) noexcept {
    if (this != &other) {
      released(bytes_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~ReleaseNote() { released(bytes_); }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace support::memory
