#!/bin/sh
# Builds with ThreadSanitizer (build-tsan/) and runs the unit and integration tests there. Our own code runs on
# one thread other than the main one: the terminal-command job on GLib's thread pool. The display tests stay
# with the ordinary build: the web engine is not built for it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-tsan -G Ninja -DBRELL_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j "$(nproc)"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -L "unit|integration" "$@"
