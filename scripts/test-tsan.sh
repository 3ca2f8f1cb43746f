#!/bin/sh
# Builds with ThreadSanitizer and runs the unit and integration tests there: the "tsan" preset of
# CMakePresets.json (build-tsan/, the options and scripts/tsan.supp in its test preset). Our own code runs on one
# thread other than the main one: the terminal-command job on GLib's thread pool. The display tests stay with the
# ordinary build: the web engine is not built for it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan "$@"
