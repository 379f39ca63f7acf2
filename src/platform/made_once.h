// The process's one object of a kind, for tables the library keeps for the whole process (the
// held pipes, the live log writers, the writers of the standard streams). Made on first use,
// before `main` too (a logger made by a static object of the program), by whichever thread comes
// first, and never destroyed: threads may use it past every static object. Found through a
// pointer set by compare-and-swap, not a function's static, whose one-time guard a fork while
// another thread made it would copy held, stopping the child's first use for good. Covered by
// its users' tests (tests/native/log/logger_test.cpp).
#pragma once

#include <atomic>

namespace zolk::platform {

// The object `slot` points to, made first if there is none; `made` runs once, after the object
// that won is in `slot` (to register its fork handlers, say). Two threads racing each make one,
// and the loser's is deleted unused.
template <class T>
T& made_once(std::atomic<T*>& slot, void (*made)() = nullptr) {
  T* current = slot.load(std::memory_order_acquire);
  if (current) return *current;
  auto* fresh = new T();
  if (!slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *current;
  }
  if (made) made();
  return *fresh;
}

}  // namespace zolk::platform
