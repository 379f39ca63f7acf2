#!/usr/bin/env bash
# Builds and installs the extension into the venv, with the native tests, incrementally in
# build/release (scikit-build-core drives CMake).
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install -q --no-build-isolation . \
  -Cbuild-dir=build/release -Ccmake.define.ZOLK_TESTS=ON
