// Wall-clock readings; see clock.h.
#include "platform/clock.h"

#include <chrono>

namespace zolk::platform {
namespace {

template <class Unit>
uint64_t since_epoch() {
  // duration_cast truncates, so a reading 1.5 µs after the epoch gives 1 from unix_micros.
  auto d = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch());
  return d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
}

}  // namespace

uint64_t unix_micros() { return since_epoch<std::chrono::microseconds>(); }
uint64_t unix_nanos() { return since_epoch<std::chrono::nanoseconds>(); }

}  // namespace zolk::platform
