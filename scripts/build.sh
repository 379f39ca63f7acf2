#!/usr/bin/env bash
# Builds and installs the extension into the venv, with the native tests, incrementally in
# build/release (scikit-build-core drives CMake). A first build takes minutes: its stages and
# its "[step/steps]" lines are shown as they come; the whole output, compiler warnings
# included, goes to build/release/build.log, and is shown in full when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
log=build/release/build.log
mkdir -p build/release
echo "build: building zolk and its native tests in build/release (full output: $log)"
set +e
.venv/bin/python -m pip install -v --no-build-isolation . \
  -Cbuild-dir=build/release -Ccmake.define.ZOLK_TESTS=ON 2>&1 |
  tee "$log" | { grep --line-buffered -E '^ *(\*\*\* |\[[0-9]+/[0-9]+\] )' || true; }
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "build: failed (status $status)" >&2
  exit "$status"
fi
echo "build: installed into .venv"
