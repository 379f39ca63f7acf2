#!/usr/bin/env bash
# The native suite built with ThreadSanitizer (ZOLK_SANITIZE=thread) in build/tsan, running the
# tests that drive sixteen threads at one object; any TSan report fails the run.
# `scripts/tsan.sh FILTER` runs another gtest filter instead.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-'*SixteenThreads*'}
build=build/tsan
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLK_TESTS=ON -DZOLK_SANITIZE=thread \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build "$build" --target zolk_native_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
  "$build/zolk_native_tests" --gtest_filter="$filter"
