#!/bin/sh
# Installs what is missing, then configures and builds the app bundle (build/Brell_osk.app) and the tests: the
# "default" preset of CMakePresets.json.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
launcher=""
if command -v ccache >/dev/null 2>&1; then launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
# shellcheck disable=SC2086
cmake --preset default $launcher
cmake --build --preset default -j "$(nproc)"
