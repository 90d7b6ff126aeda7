// Allocator thresholds and the delayed trim after large buffers are freed.
#include "support/memory.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

namespace support::memory {
namespace {

// How long a trim waits after a large buffer was freed: the rest of a burst goes too,
// and back-to-back large calls reuse their memory rather than fault it in every time.
constexpr std::chrono::milliseconds kSettle{1000};

struct Trimmer {
  std::mutex mutex;
  std::condition_variable wake;
  bool pending = false;
  bool started = false;
};

// Never destroyed (the trimming thread may still wait on it while the process exits),
// and made without allocating.
Trimmer& trimmer() noexcept {
  alignas(Trimmer) static unsigned char storage[sizeof(Trimmer)];
  static Trimmer* t = new (storage) Trimmer;
  return *t;
}

void run(Trimmer& t) {
  std::unique_lock lock(t.mutex);
  for (;;) {
    t.wake.wait(lock, [&] { return t.pending; });
    lock.unlock();
    std::this_thread::sleep_for(kSettle);
    lock.lock();
    // What is freed from here on asks for the next trim.
    t.pending = false;
    lock.unlock();
    trim();
    lock.lock();
  }
}

// Thresholds the operator set through the environment stay in force.
bool operator_tuned() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_")) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (!tunables) return false;
  std::string_view t(tunables);
  return t.find("mmap_threshold") != std::string_view::npos || t.find("trim_threshold") != std::string_view::npos;
}

}  // namespace

void configure() {
  if (operator_tuned()) return;
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void trim() noexcept { ::malloc_trim(0); }

void released(std::size_t bytes) noexcept {
  if (bytes < kLargeBuffer) return;
  Trimmer& t = trimmer();
  std::unique_lock lock(t.mutex);
  t.pending = true;
  if (!t.started) {
    try {
      std::thread([&t] { run(t); }).detach();
      t.started = true;
    } catch (...) {
      // Without the thread (none could be started), the memory goes back at once.
      t.pending = false;
      lock.unlock();
      trim();
      return;
    }
  }
  lock.unlock();
  t.wake.notify_one();
}

}  // namespace support::memory
