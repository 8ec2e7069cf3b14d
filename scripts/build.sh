#!/usr/bin/env bash
# Builds both libraries into the source tree (tessaly/vexil, tessaly/fast), ready to import
# with the repository on PYTHONPATH.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-/usr/bin/python3.11}"
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYTHON_EXECUTABLE="$PYTHON" >/dev/null
ninja -C "$BUILD_DIR"
