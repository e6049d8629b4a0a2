#!/usr/bin/env bash
# Builds satcon and runs it on the simulated TNC with the example calibration files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
exec build/satcon "$@"
