// How many forks lie between the process that made an object and the one calling it. An owner
// of a connection or a thread stamps itself when made; a call checks the stamp first, so that
// a forked child never sends on its parent's connection or waits on its parent's thread. One
// relaxed atomic load per check, against a getpid() system call.
// Covered by tests/native/platform/fork_test.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolk::platform::runtime {

namespace detail {
// Bumped in every forked child (an atfork handler installed as the library is loaded).
extern std::atomic<uint64_t> g_fork_generation;
}  // namespace detail

inline uint64_t fork_generation() { return detail::g_fork_generation.load(std::memory_order_relaxed); }

// The generation an object was made in.
class ForkStamp {
 public:
  ForkStamp() : generation_(fork_generation()) {}
  // True in a child forked since the stamp was made: the object is its parent's.
  bool forked_since() const { return fork_generation() != generation_; }

 private:
  uint64_t generation_;
};

// Why a call on `what` ("the Redis client for host:port") fails in a forked child.
inline std::string opened_before_fork(std::string_view what) {
  return std::string(what) + " was opened by the parent process before fork(); a forked child must open its own";
}

}  // namespace zolk::platform::runtime
