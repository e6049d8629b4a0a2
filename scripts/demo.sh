#!/usr/bin/env bash
# Builds satcon and runs it on the simulated TNC with the example calibration files. Quitting
# the console stops the simulator. Extra arguments go to satcon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target satcon satcon-sim >/dev/null

# The simulator prints its pseudo-terminal's path as its first line, then only writes KISS to it.
# It starts with Ctrl-C ignored, as the console does, so a Ctrl-C leaves both running.
# The satellites also broadcast their stores, with a tenth of the frames lost: B shows the
# directory filling and files completing over passes.
coproc SIM { trap '' INT; exec build/satcon-sim --pty --baud 4800 --broadcasts --loss 10; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
if ! IFS= read -r -t 30 pty <&"${SIM[0]}" || [ -z "$pty" ]; then
  echo "demo: the simulator did not report its pseudo-terminal" >&2
  exit 1
fi

status=0
build/satcon --device "$pty" --cal-dir examples D "$@" || status=$?
exit "$status"
