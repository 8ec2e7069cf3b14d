#!/usr/bin/env bash
# Builds the engine and runs the example program under it. While it runs, edit and save
# examples/app.py and watch the next ticks change.
#
#   bash scripts/run-example.sh          run examples/app.py; you make the edits
#   bash scripts/run-example.sh --demo   run a copy of it in a temporary folder and let
#                                        scripts/edit_example.py save an edit while it runs
set -euo pipefail
cd "$(dirname "$0")/.."
REPO="$(pwd)"
PYTHON="${PYTHON:-/usr/bin/python3.11}"
if [ -z "${TESSALY_SKIP_BUILD:-}" ]; then
  bash scripts/deps.sh
  bash scripts/build.sh >/dev/null
fi
if [ "${1:-}" = "--demo" ]; then
  shift
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp examples/app.py "$work/app.py"
  cd "$work"
  echo "[demo] running a copy of examples/app.py in $work; an edit of step() is saved in a few seconds"
  "$PYTHON" "$REPO/scripts/edit_example.py" app.py &
  editor=$!
  EXAMPLE_TICKS="${EXAMPLE_TICKS:-10}" PYTHONPATH="$REPO" "$PYTHON" -m tessaly run app.py "$@"
  wait "$editor"
  exit 0
fi
cd examples
PYTHONPATH="$REPO" exec "$PYTHON" -m tessaly run app.py "$@"
