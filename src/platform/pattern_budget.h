// The compile budget for regular expressions taken from outside input (schema patterns, cache
// key patterns). RE2 matches in linear time, but parsing and compiling still grow with the
// pattern: a Unicode class such as \p{L} costs about 0.15 ms to parse, so 66 KB of them held
// the caller for five seconds and 1.2 GB before failing. Covered by
// tests/native/validation/pattern_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <re2/re2.h>

namespace zolk::platform {

// Longest outside pattern, in bytes as given, that is compiled at all; a longer one is refused
// before RE2 sees it. At this length the costliest patterns measured fail in about 0.4 s.
inline constexpr size_t kMaxPatternBytes = 4096;

// RE2's memory budget for one compiled pattern. This is RE2's own default, stated here so that
// every outside pattern shares it: half of it already refuses ordinary patterns such as
// ^[\w.-]{1,255}$.
inline constexpr int64_t kPatternMemoryBytes = int64_t(8) << 20;

// Whether an outside pattern is short enough to be compiled.
inline bool within_pattern_budget(std::string_view pattern) { return pattern.size() <= kMaxPatternBytes; }

// Options for compiling an outside pattern: the memory budget, and failures left to the caller
// rather than written to the standard error.
re2::RE2::Options outside_pattern_options();

}  // namespace zolk::platform
