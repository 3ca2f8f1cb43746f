#!/bin/sh
# The side-by-side start benchmark: the app, the floor program (bench/floor.cpp, with and without the web-process
# sandbox) and Debian's Chromium in --app mode, on the same bundled board page, interleaved, under Xvfb. Each run
# starts every contender cold (a fresh HOME) and then warm (a second start in that HOME after a clean quit).
# Prints both tables and writes the raw figures to build/bench/compare.json.
#
#   bench/compare.sh [RUNS]          (default 7; BENCH_ONLY="app,floor, sandbox" limits the contenders;
#                                    BENCH_BASELINE=OTHER_BUILD_DIR adds another app build as "app, baseline";
#                                    BENCH_ENGINE=1 adds the app with the engine's compositing off;
#                                    BENCH_PROJECTS=N adds the idle figures on a board of N projects with one
#                                    running task against one of 1 project, over BENCH_BOARD_IDLE seconds, 30)
set -eu
cd "$(dirname "$0")/.."
RUNS="${1:-7}"

# What the benchmark needs beyond the build: Chromium and Debian's Python.
./scripts/install-deps.sh
missing=""
for p in chromium python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# The benchmark programs are built only when asked for.
cmake --preset default -DBRELL_BUILD_BENCH=ON
cmake --build --preset default --target Brell_osk bench_floor bench_watch

set -- /usr/bin/python3 bench/compare.py --runs "$RUNS" --out build/bench/compare.json
if [ -n "${BENCH_ONLY:-}" ]; then set -- "$@" --only "$BENCH_ONLY"; fi
if [ -n "${BENCH_BASELINE:-}" ]; then set -- "$@" --baseline "$BENCH_BASELINE"; fi
if [ -n "${BENCH_ENGINE:-}" ]; then set -- "$@" --engine; fi
if [ -n "${BENCH_PROJECTS:-}" ]; then set -- "$@" --projects "$BENCH_PROJECTS"; fi
if [ -n "${BENCH_BOARD_IDLE:-}" ]; then set -- "$@" --board-idle "$BENCH_BOARD_IDLE"; fi
if [ -n "${DISPLAY:-}" ] && [ -z "${BENCH_XVFB:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
