// The guarded lock: a reader-writer lock around one value with a poisoned flag, taken only
// through read_safe and write_safe. A writer that leaves its scope while an exception
// unwinds through it poisons the lock for good; readers never do.
// Covered by tests/native/core/lock_test.cpp.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

namespace zolk {

class LockError {
 public:
  LockError(std::string context, bool poisoned) : context_(std::move(context)), poisoned_(poisoned) {}
  static LockError poisoned(std::string context) { return {std::move(context), true}; }
  static LockError from_context(std::string context) { return {std::move(context), false}; }

  const std::string& context() const { return context_; }
  bool is_poisoned() const { return poisoned_; }
  std::string display() const {
    return (poisoned_ ? "Lock poisoned during acquisition: " : "Lock acquisition failed: ") + context_;
  }

 private:
  std::string context_;
  bool poisoned_;
};

// The guard or the lock error; the caller never holds the lock when it gets the error.
template <class Guard>
class [[nodiscard]] LockResult {
 public:
  LockResult(Guard g) : v_(std::move(g)) {}
  LockResult(LockError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Guard& guard() { return std::get<0>(v_); }
  auto& operator*() { return *guard(); }
  auto* operator->() { return &*guard(); }
  const LockError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Guard, LockError> v_;
};

template <class T>
class GuardedLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(const GuardedLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { if (lock_) lock_->mutex_.unlock_shared(); }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    const GuardedLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(GuardedLock* lock, int unwinding)
        : lock_(lock), unwinding_at_entry_(unwinding) {}
    WriteGuard(WriteGuard&& o) noexcept
        : lock_(std::exchange(o.lock_, nullptr)), unwinding_at_entry_(o.unwinding_at_entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (!lock_) return;
      // Poison only for a failure that began while we held the lock.
      if (std::uncaught_exceptions() > unwinding_at_entry_) lock_->poisoned_.store(true);
      lock_->mutex_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    GuardedLock* lock_;
    int unwinding_at_entry_;
  };

  GuardedLock() = default;
  explicit GuardedLock(T value) : value_(std::move(value)) {}

  LockResult<ReadGuard> read_safe(std::string_view context) const {
    mutex_.lock_shared();
    if (poisoned_.load()) {
      mutex_.unlock_shared();
      return LockError::poisoned(std::string(context));
    }
    return ReadGuard(this);
  }

  LockResult<WriteGuard> write_safe(std::string_view context) {
    int unwinding = std::uncaught_exceptions();
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return LockError::poisoned(std::string(context));
    }
    return WriteGuard(this, unwinding);
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace zolk
