// The stages of the process's end and the work registered under each.
#include "support/process_end.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "support/new_file.hpp"

namespace support::process_end {
namespace {

constexpr std::array kOrder = {Stage::calls_answered, Stage::renewals_settled, Stage::kept_logins_saved,
                               Stage::unfinished_files_removed};

struct Registry {
  std::mutex mu;
  std::array<std::vector<std::function<void()>>, kOrder.size()> work;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may still register at exit
  return *r;
}

void run_stage(Stage stage) {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(registry().mu);
    work.swap(registry().work[static_cast<std::size_t>(stage)]);
  }
  for (auto& w : work) {
    try {
      w();
    } catch (...) {
      // One piece failing to finish must not keep the others from it.
    }
  }
  if (stage == Stage::unfinished_files_removed) remove_unfinished_files();
}

}  // namespace

void add(Stage stage, std::function<void()> work) {
  std::lock_guard lock(registry().mu);
  registry().work[static_cast<std::size_t>(stage)].push_back(std::move(work));
}

void finish() {
  for (Stage stage : kOrder) run_stage(stage);
}

void finish_now() noexcept { remove_unfinished_files(); }

}  // namespace support::process_end
