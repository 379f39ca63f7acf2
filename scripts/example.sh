#!/usr/bin/env bash
# Set-up, build, then the main example: an application with modules and in-process backends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
echo "example: examples/main.py"
.venv/bin/python examples/main.py "$@"
