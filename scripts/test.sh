#!/usr/bin/env bash
# Installs what is missing, builds both libraries and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-/usr/bin/python3.11}"
bash scripts/deps.sh
bash scripts/build.sh
export PYTHONPATH="${TESSALY_TREE:-$PWD}${PYTHONPATH:+:$PYTHONPATH}"
export PYDEVD_DISABLE_FILE_VALIDATION=1
"$PYTHON" -m pytest -q -p no:cacheprovider tests "$@"
