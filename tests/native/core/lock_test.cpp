// Poisoning rules of the guarded lock.
#include "core/lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace zolk {
namespace {

// The guard is still held when the throw unwinds this frame, so its release happens during a
// failure under exclusive access, which is what poisons.
void fail_while_writing(GuardedLock<int>& lock) {
  try {
    auto guard = lock.write_safe("writer");
    ASSERT_TRUE(guard.ok());
    *guard = 1;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
}

// Once poisoned, both read_safe and write_safe fail, each naming the context passed to that call,
// not the writer's context.
TEST(GuardedLockTest, FailureDuringExclusiveAccessPoisonsForGood) {
  GuardedLock<int> lock(0);
  std::thread(fail_while_writing, std::ref(lock)).join();
  ASSERT_TRUE(lock.is_poisoned());

  auto read = lock.read_safe("metrics registry for count");
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is_poisoned());
  EXPECT_EQ(read.error().display(), "Lock poisoned during acquisition: metrics registry for count");
  auto write = lock.write_safe("spans for export");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().context(), "spans for export");

  // The error left the lock free: another thread can still take (and be refused) it.
  std::thread([&] { EXPECT_FALSE(lock.write_safe("again").ok()); }).join();
}

// Throwing while holding shared access leaves the lock unpoisoned and the value unchanged.
TEST(GuardedLockTest, FailureDuringSharedAccessDoesNotPoison) {
  GuardedLock<int> lock(5);
  try {
    auto guard = lock.read_safe("reader");
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  auto guard = lock.read_safe("reader");
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(*guard, 5);
}

// Takes write access from a destructor run while an exception is already unwinding.
struct TakesLockWhileUnwinding {
  GuardedLock<int>* lock;
  ~TakesLockWhileUnwinding() {
    auto guard = lock->write_safe("cleanup");
    if (guard.ok()) *guard = 2;
  }
};

// Access that begins during unwinding and ends normally does not poison. The value 2 shows that
// the write took place.
TEST(GuardedLockTest, AccessTakenDuringUnwindingDoesNotPoison) {
  GuardedLock<int> lock(0);
  try {
    TakesLockWhileUnwinding cleanup{&lock};
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read_safe("check"), 2);
}

}  // namespace
}  // namespace zolk
