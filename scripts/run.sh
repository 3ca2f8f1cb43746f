#!/bin/sh
# Builds the app and runs it. Without a display it runs under Xvfb, takes a screenshot once the board is shown
# (build/screenshot.png), and says where the screenshot is.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
APP="$PWD/build/Brell_osk.app/Contents/MacOS/Brell_osk"
if [ -n "${DISPLAY:-}" ]; then
  exec "$APP" "$@"
fi
exec ./scripts/screenshot.sh "$PWD/build/screenshot.png"
