#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
PYTHON="${PYTHON:-/usr/bin/python3.11}"
need=()
for pkg in cmake ninja-build g++ pybind11-dev python3-pybind11 python3.11-dev python3-watchdog \
           python3-pydevd python3-debugpy python3-pytest python3-venv python3-pip python3-setuptools python3-wheel \
           libpython3.11-testsuite python3-cryptography ca-certificates; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
command -v ccache >/dev/null || need+=(ccache)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing: ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing Debian packages (install them as root): ${need[*]}" >&2
    exit 1
  fi
fi
