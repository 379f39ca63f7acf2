#!/usr/bin/env bash
# Everything from a fresh machine to passing tests: set-up, build, pytest, then the native
# GoogleTest suite through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
.venv/bin/python -m pytest -q tests/python
# The whole ctest output on failure; its closing lines otherwise.
if ! ctest --test-dir build/release --output-on-failure -j4 > build/release/ctest.log 2>&1; then
  cat build/release/ctest.log
  exit 1
fi
grep -E "tests passed|tests failed|Total Test time" build/release/ctest.log
