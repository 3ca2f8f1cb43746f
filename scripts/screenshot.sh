#!/bin/sh
# Starts the built app (under Xvfb when there is no display) with a private HOME, waits for the board, and saves a
# screenshot of the window as docs/screenshot.png.
set -eu
cd "$(dirname "$0")/.."
OUT="${1:-$PWD/docs/screenshot.png}"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$OUT"
fi
mkdir -p "$(dirname "$OUT")"
HOME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/brell-shot.XXXXXX")
APP="$PWD/build/Brell_osk.app/Contents/MacOS/Brell_osk"
HOME="$HOME_DIR" XDG_CONFIG_HOME="$HOME_DIR/.config" XDG_DATA_HOME="$HOME_DIR/.local/share" "$APP" &
PID=$!
# Wait for the window, then give the board time to paint.
i=0
while [ $i -lt 100 ] && ! xdotool search --name '^Brell_osk' >/dev/null 2>&1; do sleep 0.2; i=$((i + 1)); done
sleep "${SHOT_DELAY:-6}"
WID=$(xdotool search --name '^Brell_osk' | head -n 1 || true)
if [ -n "$WID" ]; then
  import -window "$WID" "$OUT"
else
  import -window root "$OUT"
fi
kill -TERM "$PID" 2>/dev/null || true
wait "$PID" 2>/dev/null || true
rm -rf "$HOME_DIR"
echo "screenshot: $OUT"
