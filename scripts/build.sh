#!/usr/bin/env bash
# Builds both libraries. By default into the source tree (tessaly/vexil, tessaly/fast), ready
# to import with the repository on PYTHONPATH. With TESSALY_TREE=DIR the package is assembled in
# DIR/tessaly instead (the pure-Python files linked from the source tree), so that several
# builds can live side by side; put DIR on PYTHONPATH to use it.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-/usr/bin/python3.11}"
BUILD_DIR="${BUILD_DIR:-build}"
extra=()
if [ -n "${TESSALY_TREE:-}" ]; then
  tree="$(realpath -m "$TESSALY_TREE")"
  mkdir -p "$tree/tessaly/vexil" "$tree/tessaly/fast"
  for f in tessaly/*.py tessaly/lib; do
    ln -sfn "$PWD/$f" "$tree/tessaly/$(basename "$f")"
  done
  extra+=("-DTESSALY_PACKAGE_DIR=$tree/tessaly")
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYTHON_EXECUTABLE="$PYTHON" "${extra[@]}" >/dev/null
ninja -C "$BUILD_DIR" ${NINJA_JOBS:+-j "$NINJA_JOBS"}
# The pure-Python files' byte code, as an installed package has it (pip compiles at install):
# an interpreter that writes no byte code of its own (PYTHONDONTWRITEBYTECODE) still reads it.
"$PYTHON" -m compileall -q "${tree:-$PWD}/tessaly" >/dev/null
