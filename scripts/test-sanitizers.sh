#!/bin/sh
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs the unit and integration tests there, leak
# detection on: the "asan" preset of CMakePresets.json (build-asan/, the options in its test preset). The display
# tests stay with the ordinary build: the web engine is not built for it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan "$@"
