#!/bin/sh
# Starts the built app (under Xvfb when there is no display) with a private HOME, waits until the board is shown,
# and saves a screenshot of the window, by default as docs/screenshot.png.
#
#   scripts/screenshot.sh [OUT.png]        BUILD_DIR (default: build) names the build folder.
set -eu
cd "$(dirname "$0")/.."
OUT="${1:-$PWD/docs/screenshot.png}"
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$OUT"
fi

APP="$PWD/${BUILD_DIR:-build}/Brell_osk.app/Contents/MacOS/Brell_osk"
if [ ! -x "$APP" ]; then
  echo "screenshot: $APP is missing; build first (scripts/build.sh)" >&2
  exit 1
fi
mkdir -p "$(dirname "$OUT")"
HOME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/brell-shot.XXXXXX")
TRACE="$HOME_DIR/ui-trace.log"
PID=""
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    i=0
    while [ $i -lt 50 ] && kill -0 "$PID" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$PID" 2>/dev/null || true
  fi
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT INT TERM

# The app's UI trail says when the board is shown (the start picture removed) or when the launch failed.
# No session bus: nothing is left running on the display after the app quits.
HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" \
  XDG_CACHE_HOME="$HOME_DIR/.cache" BRELL_OSK_UI_TRACE="$TRACE" DBUS_SESSION_BUS_ADDRESS="disabled:" \
  "$APP" >"$HOME_DIR/app-output.log" 2>&1 &
PID=$!

i=0
while [ $i -lt 600 ]; do
  if grep -q -e '^start removed' -e '^label shown' "$TRACE" 2>/dev/null; then break; fi
  if ! kill -0 "$PID" 2>/dev/null; then
    echo "screenshot: the app ended early:" >&2
    cat "$HOME_DIR/app-output.log" >&2
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
if grep -q '^label shown' "$TRACE" 2>/dev/null; then
  echo "screenshot: the board did not start; the window shows why" >&2
fi
WID=$(xdotool search --onlyvisible --pid "$PID" 2>/dev/null | head -n 1 || true)
shot() {
  if [ -n "$WID" ]; then import -window "$WID" "$1"; else import -window root "$1"; fi
}
# The page paints a moment after its first screen is in place: take pictures until two in a row match the one
# before them (at most about 20 s), or wait SHOT_DELAY seconds when it is given.
if [ -n "${SHOT_DELAY:-}" ]; then
  sleep "$SHOT_DELAY"
  shot "$HOME_DIR/shot.png"
else
  stable=0
  i=0
  shot "$HOME_DIR/before.png"
  while [ $i -lt 40 ] && [ $stable -lt 2 ]; do
    sleep 0.5
    shot "$HOME_DIR/shot.png"
    if compare -metric AE "$HOME_DIR/shot.png" "$HOME_DIR/before.png" null: >/dev/null 2>&1; then
      stable=$((stable + 1))
    else
      stable=0
    fi
    cp "$HOME_DIR/shot.png" "$HOME_DIR/before.png"
    i=$((i + 1))
  done
fi
cp "$HOME_DIR/shot.png" "$OUT"
echo "screenshot: $OUT"
