#!/bin/sh
# Installs what is missing, then configures and builds the app bundle (build/Brell_osk.app) and the tests.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
