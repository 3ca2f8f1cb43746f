#!/bin/sh
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/) and runs the unit and integration tests
# there, leak detection on. The display tests stay with the ordinary build: the web engine is not built for it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-asan -G Ninja -DBRELL_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$(nproc)"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build-asan --output-on-failure -L "unit|integration" "$@"
