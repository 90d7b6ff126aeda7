// The process's heap: what large answers took goes back to the system once they are gone.
//
// glibc gives threads that allocate at the same time arenas of their own (up to eight
// per processor), and keeps each arena's free top for reuse up to a threshold that rises
// with every large buffer freed (to 64 MiB). A burst of large answers on many call
// threads so left hundreds of MiB in arenas, and malloc_trim cannot shrink any arena's
// top but the main one's. With every thread in the main arena, what glibc keeps is
// bounded once for the process, reuse between calls stays as fast as before, and a trim
// shortly after a large buffer was freed returns the rest.
#pragma once

#include <cstddef>
#include <utility>

namespace support::memory {

// Buffers from this size on are worth a trim once freed.
inline constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

// Sets the allocator up: first thing in main, before any thread exists. An arena limit
// the operator set (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES) stays in force.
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
