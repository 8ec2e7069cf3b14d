#!/usr/bin/env bash
# Builds the engine and runs the example program under it.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-/usr/bin/python3.11}"
bash scripts/deps.sh
bash scripts/build.sh >/dev/null
cd examples
PYTHONPATH="$(cd .. && pwd)" exec "$PYTHON" -m tessaly run app.py "$@"
