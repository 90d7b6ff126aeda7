// The context of one tool call, shared by the session that started the call and the
// thread that runs it. The session cancels it (the client cancelled the request, the
// HTTP session ended, the shutdown grace ran out); the forge client finds it as the
// running thread's current context and stops the call's forge request: it starts no
// new one and aborts the one under way.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace support {

class CallContext {
 public:
  CallContext() = default;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Marks the call cancelled and runs the waker, if one is set. Safe from any thread,
  // any number of times.
  void cancel();
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Sets what cancel() runs to wake a wait under way so that it sees the flag at once
  // (run at once when the call is cancelled already); one at a time. Once
  // clear_waker() has returned, the waker is not running and never runs again.
  void set_waker(std::function<void()> wake);
  void clear_waker();

  // The context of the call this thread runs, or null outside a call.
  static CallContext* current() noexcept;

  // Makes a context the thread's current one while the scope lives.
  class Scope {
   public:
    explicit Scope(CallContext& context) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallContext* previous_;
  };

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

}  // namespace support
