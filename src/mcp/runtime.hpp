// The process runtime: one io_context run by one worker thread per processor (for
// sockets, timers and signals), and a pool of threads for blocking work (tool calls
// block on forge requests). Built once in main and shared by the transports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace mcp {

// Tool calls that run at once: the blocking pool's default limit.
inline constexpr std::size_t kMaxBlockingThreads = 256;

// Open files one running call may hold at once: its kept forge connection and its
// handle's wake-up pair, a download's file and its folder, and, where links are refused,
// the copy made at its end with the copy's folder (or, during an OAuth renewal, the lock
// file beside keys.json). A handle keeps one connection: a redirect to another host
// closes the first before it opens its own.
inline constexpr std::size_t kFilesPerCall = 7;
// Open files kept for the rest of the process.
inline constexpr std::size_t kReservedFiles = 64;
// Open files the running calls may hold at once, and the reserve.
inline constexpr std::size_t kCallFiles = kMaxBlockingThreads * kFilesPerCall + kReservedFiles;

// Raises the soft limit on open files towards `need`, as far as the hard limit allows;
// returns the limit in force afterwards (SIZE_MAX for none).
std::size_t raise_open_files(std::size_t need);

// Threads are started on demand, up to a limit; a thread idle for `linger` ends.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads,
                        std::chrono::milliseconds linger = std::chrono::seconds(10));
  ~BlockingPool();  // runs what is queued, then waits for every thread to end
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Throws std::system_error when no thread exists and none can be started.
  void post(std::function<void()> work);
  // Sets the limit on threads; called at start-up, before any work is posted.
  void set_max_threads(std::size_t max_threads);

 private:
  void run();

  std::size_t max_threads_;
  std::mutex mutex_;
  std::chrono::milliseconds linger_;
  std::condition_variable ready_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t live_ = 0;  // threads running run()
  std::size_t idle_ = 0;
  bool saturated_ = false;  // work has waited for a thread since one was last idle
  bool stopping_ = false;
};

class Runtime {
 public:
  // The error is the operating system's text. Built first thing in main, before any
  // thread exists, it also sets the heap up (support::memory::configure).
  static std::expected<std::unique_ptr<Runtime>, std::string> build(unsigned workers = 0);
  ~Runtime();  // stops the io_context and joins every thread

  // The io_context, its worker threads started on first use (stdio needs none of
  // them, and a process that only answers on stdio starts faster without them).
  // Throws std::system_error when no worker thread can be started.
  boost::asio::io_context& io();
  BlockingPool& blocking() { return blocking_; }

 private:
  Runtime() = default;
  void start_workers();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  unsigned worker_count_ = 1;
  std::once_flag started_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
};

}  // namespace mcp
