#!/bin/sh
# Installs what is missing, builds, and runs every test (unit, integration, display and the Node.js tests).
# Display tests run under Xvfb when there is no display.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
if [ -n "${DISPLAY:-}" ]; then
  ctest --preset default "$@"
else
  xvfb-run -a -s "-screen 0 1600x1000x24" ctest --preset default "$@"
fi
