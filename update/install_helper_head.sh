#!/bin/sh
# Brell_osk install helper, written by the app at quit.
# Arguments: PID APP DMG VER ST SUM BID
#   PID the app's process, APP its bundle, DMG the staged download, VER its version, ST the update folder,
#   SUM the download's SHA-512 as the CLI verified it, BID the bundle identifier.
#
# The build joins three parts into one script per platform: this head (the arguments and what every step uses),
# the platform's part (update/install_helper_linux.sh or _macos.sh: from the download to a checked new app at
# NEW) and update/install_helper_tail.sh (the swap, the start and the rollback).

PID="$1"
APP="$2"
DMG="$3"
VER="$4"
ST="$5"
SUM="$6"
BID="$7"

# Where the new bundle goes, and the names beside it that the swap uses: DIR the app's folder, NEW the new
# bundle before the swap, OLD the previous one until the new one has started, LEGACY a copy under the former
# name, DEST the app's place after the install. The former name "Brell OSK.app" gives way to "Brell_osk.app"
# beside it; a name of the user's own is kept. Names are cut with the shell, not dirname or basename, so that a
# path ending in a newline stays whole.
DIR=${APP%/*}
[ -n "$DIR" ] || DIR=/
NEW="$DIR/.Brell_osk.app.new"
OLD="$DIR/.Brell_osk.app.old"
LEGACY="$DIR/Brell OSK.app"
case "${APP##*/}" in
  "Brell OSK.app" | "Brell_osk.app") DEST="$DIR/Brell_osk.app" ;;
  *) DEST="$APP" ;;
esac

say() {
  printf '%s %s\n' "$(date -u +%FT%TZ)" "$1" 2>/dev/null >> "$LOG"
}

fail() {
  say "failed: $1 ($2)"
  # shellcheck disable=SC1003 # the quote and the backslash are the two characters deleted
  D=$(printf '%s' "$2" | tr -d '"\\' | tr -d '[:cntrl:]' | cut -c1-200)
  # mktemp creates a new file and never follows a link planted at the name.
  if T=$(mktemp "$ST/failed.json.tmp.$$.XXXXXX" 2>/dev/null); then
    if printf '{"version":"%s","reason":"%s","failedAt":"%s","detail":"%s"}\n' \
        "$VER" "$1" "$(date -u +%FT%TZ)" "$D" 2>/dev/null > "$T"; then
      mv "$T" "$ST/failed.json" 2>/dev/null
    fi
    rm -f "$T"
  fi
  rm -f "$ST/staged.json"
}

# Deletes the tree at $1 (a link as a link, never what it leads to). Its folders are made writable first, so
# that a read-only folder in it does not stop the delete. True when nothing is left at $1.
removeTree() {
  if [ -d "$1" ] && [ ! -L "$1" ]; then
    chmod -R u+rwx -- "$1" 2>/dev/null
  fi
  rm -rf -- "$1" 2>/dev/null
  [ ! -e "$1" ] && [ ! -L "$1" ]
}

# 1. Wait for the app to end.
waitForApp() {
  while kill -0 "$PID" 2>/dev/null; do
    sleep 0.2
  done
}

# 2. The download must be a canonical path, ending in $1, inside a folder of the staging folder. A path that is
#    not is no verdict on the release: no failure record, staged.json stays.
checkDownloadPlace() {
  REALSTAGING=$(cd "$ST/staging" 2>/dev/null && pwd -P)
  REALDMG="$(cd "$(dirname "$DMG")" 2>/dev/null && pwd -P)/$(basename "$DMG")"
  if [ -z "$REALSTAGING" ] || [ -L "$DMG" ] || [ "$REALDMG" != "$DMG" ]; then
    say "refused: the download is not a plain file in the staging folder"
    exit 1
  fi
  case "$DMG" in
    "$REALSTAGING"/*/*"$1") ;;
    *)
      say "refused: the download is outside the staging folder"
      exit 1
      ;;
  esac
}

# 4. A private work folder, WORK: the download itself sits where other programs of the user can write.
makeWorkFolder() {
  WORK=""
  if ! WORK=$(mktemp -d "${TMPDIR:-/tmp}/brell-osk-update.XXXXXX" 2>/dev/null) || [ -z "$WORK" ]; then
    fail app-install-copy-failed "no private work folder"
    exit 1
  fi
  chmod 700 "$WORK" 2>/dev/null
}
