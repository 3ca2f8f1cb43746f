#!/bin/sh
# Start-up figures of the built app: time from launch until the board page asked for its first screen's data, and
# the memory (RSS) of the app with its web and board processes at that moment. Prints one line per run and the
# median. Runs under Xvfb when there is no display. Usage: bench/startup.sh [runs]
set -eu
cd "$(dirname "$0")/.."
RUNS="${1:-5}"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$RUNS"
fi
APP="$PWD/build/Brell_osk.app/Contents/MacOS/Brell_osk"

# Sum of RSS (KiB) of a process and all its descendants.
tree_rss() {
  pids="$1"
  all="$1"
  while [ -n "$pids" ]; do
    next=""
    for p in $pids; do
      next="$next $(cat /proc/"$p"/task/*/children 2>/dev/null | tr '\n' ' ')"
    done
    all="$all $next"
    pids=$(printf '%s' "$next" | tr -s ' ' | sed 's/^ //; s/ $//')
  done
  total=0
  for p in $all; do
    kb=$(awk '/^VmRSS:/ {print $2}' /proc/"$p"/status 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

times=""
i=1
while [ "$i" -le "$RUNS" ]; do
  H=$(mktemp -d "${TMPDIR:-/tmp}/brell-bench.XXXXXX")
  LOG="$H/.local/state/Brell_osk/board.log"
  start=$(date +%s%N)
  # No session bus: one autolaunched for the display would outlive this run's HOME and break the next.
  HOME="$H" XDG_CONFIG_HOME="$H/.config" XDG_DATA_HOME="$H/.local/share" XDG_STATE_HOME="$H/.local/state" BOARD_LOG_REQUESTS=1 \
    DBUS_SESSION_BUS_ADDRESS=disabled: "$APP" &
  PID=$!
  ms=""
  n=0
  while [ $n -lt 600 ]; do
    if grep -q "request GET /api/work" "$LOG" 2>/dev/null; then
      ms=$(( ($(date +%s%N) - start) / 1000000 ))
      break
    fi
    sleep 0.05
    n=$((n + 1))
  done
  sleep 1
  rss=$(tree_rss "$PID")
  kill -TERM "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  rm -rf "$H"
  echo "run $i: board page ready after ${ms:-timeout} ms; app + web + board processes ${rss} KiB RSS"
  [ -n "$ms" ] && times="$times $ms"
  i=$((i + 1))
done
if [ -n "$times" ]; then
  median=$(printf '%s' "$times" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "median start-up: ${median} ms"
fi
