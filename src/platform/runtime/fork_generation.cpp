// The fork generation counter and the handler that bumps it in each child.
#include "platform/runtime/fork_generation.h"

#include "platform/runtime/at_fork.h"

namespace zolk::platform::runtime {

namespace detail {
std::atomic<uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {

// A static initialiser: installed as the library is loaded, before any object is stamped.
[[maybe_unused]] const bool kChildHandler = [] {
  at_fork(nullptr, nullptr, [] { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

}  // namespace

}  // namespace zolk::platform::runtime
