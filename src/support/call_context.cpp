/*
 * Cancelling sets an atomic flag, then runs a mutex-guarded waker; a thread-local pointer, which
 * scopes save and restore, finds the context.
 */
#include "support/call_context.hpp"

namespace support {
namespace {

thread_local CallContext* current_context = nullptr;

}  // namespace

void CallContext::cancel() {
  // Stored before the lock is taken: a set_waker() that locks later sees the flag, and one that
  // locked earlier left its waker to run here.
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  // Runs with mutex_ held, so the waker must not call cancel(), set_waker() or clear_waker() on
  // this context.
  if (wake_) wake_();
}

void CallContext::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
  if (wake_ && cancelled()) wake_();
}

void CallContext::clear_waker() {
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

CallContext* CallContext::current() noexcept { return current_context; }

CallContext::Scope::Scope(CallContext& context) noexcept : previous_(current_context) { current_context = &context; }

CallContext::Scope::~Scope() { current_context = previous_; }

}  // namespace support
