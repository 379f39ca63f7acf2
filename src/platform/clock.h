// Wall-clock readings as integer counts since the Unix epoch. A reading before the epoch
// (a badly set clock) gives 0 rather than a wrapped unsigned value.
#pragma once

#include <cstdint>

namespace zolk::platform {

// Whole seconds × 1,000,000 plus the sub-second part in whole microseconds.
uint64_t unix_micros();
// Whole seconds × 1,000,000,000 plus the sub-second part in nanoseconds.
uint64_t unix_nanos();

}  // namespace zolk::platform
