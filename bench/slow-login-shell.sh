#!/bin/sh
# A login shell that takes a while to answer (BENCH_SHELL_DELAY seconds, default 1), like one with heavy startup
# files: the benchmark's SHELL for the app's slow-shell runs.
sleep "${BENCH_SHELL_DELAY:-1}"
exec /bin/sh "$@"
