// The registry of work the process's end runs.
#include "support/process_end.hpp"

#include <mutex>
#include <vector>

#include "support/new_file.hpp"

namespace support::process_end {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::function<void()>> finishes;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may still register at exit
  return *r;
}

}  // namespace

void add(std::function<void()> finish) {
  std::lock_guard lock(registry().mu);
  registry().finishes.push_back(std::move(finish));
}

void finish() {
  std::vector<std::function<void()>> finishes;
  {
    std::lock_guard lock(registry().mu);
    finishes.swap(registry().finishes);
  }
  for (auto& f : finishes) {
    try {
      f();
    } catch (...) {
      // One piece failing to finish must not keep the others from it.
    }
  }
  remove_unfinished_files();
}

void finish_now() noexcept { remove_unfinished_files(); }

}  // namespace support::process_end
