#!/usr/bin/env bash
# Everything from a fresh machine to passing tests: set-up, build, pytest, then the native
# GoogleTest suite through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
.venv/bin/python -m pytest -q tests/python
ctest --test-dir build/release --output-on-failure -j4 | tail -n 5
