#include "mcp/runtime.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>

#include "support/log.hpp"
#include "support/memory.hpp"

namespace mcp {
namespace {

constexpr std::string_view kTarget = "kestrune::mcp";

// Log lines of the pool itself; a line that cannot be written (out of memory) is lost
// rather than thrown at work that is queued already or at a thread that must go on.
void note(support::log::Level level, std::string_view message, const char* error = nullptr,
          std::int64_t threads = -1) noexcept {
  try {
    if (error) support::log::event(level, kTarget, message, {support::log::text("error", error)});
    else if (threads >= 0) support::log::event(level, kTarget, message, {support::log::number("threads", threads)});
    else support::log::event(level, kTarget, message);
  } catch (...) {
  }
}

}  // namespace

std::size_t raise_open_files(std::size_t need) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return SIZE_MAX;
  const auto wanted = static_cast<rlim_t>(need);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(rl.rlim_cur);
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds linger)
    : max_threads_(max_threads == 0 ? 1 : max_threads), linger_(linger) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  gone_.wait(lock, [&] { return live_ == 0; });
}

void BlockingPool::set_max_threads(std::size_t max_threads) {
  std::lock_guard lock(mutex_);
  max_threads_ = max_threads == 0 ? 1 : max_threads;
}

void BlockingPool::post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    // Every thread busy: the work waits for one. Said once until a thread is free again.
    bool saturated = idle_ < queue_.size() && !saturated_;
    if (saturated) saturated_ = true;
    lock.unlock();
    ready_.notify_one();
    if (saturated)
      note(support::log::Level::warn, "every blocking thread is busy; new tool calls wait for one to finish", nullptr,
           static_cast<std::int64_t>(max_threads_));
    return;
  }
  try {
    std::thread([this] { run(); }).detach();
    ++live_;
  } catch (...) {
    // Without a thread the work could wait for ever unless one exists.
    if (live_ == 0) {
      queue_.pop_back();
      throw;
    }
  }
  lock.unlock();
  ready_.notify_one();
}

void BlockingPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    if (queue_.empty()) saturated_ = false;
    bool woken = ready_.wait_for(lock, linger_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    // Stopping with nothing left, or idle for a while: the thread ends, so a burst of
    // calls does not keep its threads (and their memory) for the rest of the process.
    if (queue_.empty() && (stopping_ || !woken)) break;
    if (queue_.empty()) continue;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Work items handle their own failures; a stray one must not end the thread.
    try {
      work();
    } catch (const std::exception& e) {
      note(support::log::Level::error, "blocking work failed", e.what());
    } catch (...) {
      note(support::log::Level::error, "blocking work failed");
    }
    work = nullptr;
    lock.lock();
  }
  if (--live_ == 0) {
    // The last thread of a burst: hand the free pages its allocations left behind back
    // to the system, so the process shrinks back to its resting size.
    if (!stopping_) support::memory::trim();
    gone_.notify_all();
  }
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  support::memory::configure();
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime());
    rt->worker_count_ = workers;
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.code().message()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return rt;
}

void Runtime::start_workers() {
  for (unsigned i = 0; i < worker_count_; ++i) {
    try {
      workers_.emplace_back([this] { io_.run(); });
    } catch (...) {
      if (workers_.empty()) throw;  // one worker is enough to make progress
      return;
    }
  }
}

boost::asio::io_context& Runtime::io() {
  std::call_once(started_, [this] { start_workers(); });
  return io_;
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
}

}  // namespace mcp
