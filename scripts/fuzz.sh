#!/usr/bin/env bash
# Coverage-guided fuzzing with libFuzzer under ASan and UBSan: `scripts/fuzz.sh TARGET SECONDS`
# runs one target (tests/fuzz/targets/TARGET.cpp), `scripts/fuzz.sh all SECONDS` each in turn.
# Builds with clang in build/fuzz, installing clang and libFuzzer from Debian where missing.
# Each run starts from the kept corpus tests/fuzz/TARGET/ and grows a scratch corpus in
# build/fuzz/corpus/TARGET/; a crashing input lands in build/fuzz/findings/TARGET/ and ends the
# run with failure. Once fixed, copy the input into tests/fuzz/TARGET/ so the native suite
# replays it. The last line of each run gives the inputs executed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then echo "usage: scripts/fuzz.sh TARGET|all SECONDS" >&2; exit 2; fi
target=$1 seconds=$2
build=build/fuzz

FUZZ_PACKAGES=(clang libclang-rt-14-dev libfuzzer-14-dev)
source scripts/debian.sh

all_targets() { for f in tests/fuzz/targets/*.cpp; do basename "$f" .cpp; done; }

build_targets() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLK_FUZZ=ON \
      -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
  fi
  cmake --build "$build" --target "$@"
}

run_target() {
  local name=$1 corpus=$build/corpus/$1 findings=$build/findings/$1/
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $name for $seconds s"
  # The scratch corpus comes first: new inputs are written there, never into the kept one.
  "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings" "$corpus" "tests/fuzz/$name" 2>"$build/$name.log" || {
    tail -n 60 "$build/$name.log"
    echo "fuzz: $name found a failing input in $findings" >&2
    return 1
  }
  echo "fuzz: $name ran $(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log") inputs"
}

install_missing_packages fuzz "${FUZZ_PACKAGES[@]}"
if [ "$target" = all ]; then
  mapfile -t names < <(all_targets)
else
  [ -f "tests/fuzz/targets/$target.cpp" ] || { echo "fuzz: no target $target (have: $(all_targets | xargs))" >&2; exit 2; }
  names=("$target")
fi
build_targets "${names[@]/#/fuzz_}"
status=0
for name in "${names[@]}"; do run_target "$name" || status=1; done
exit $status
