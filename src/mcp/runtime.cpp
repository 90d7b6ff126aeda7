#include "mcp/runtime.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

namespace mcp {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { run(); });
  } catch (...) {
    // Without a thread the work could wait for ever unless one exists.
    if (threads_.empty()) {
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
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // Work items handle their own failures; a stray one must not end the thread.
    }
    work = nullptr;
    lock.lock();
  }
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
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
