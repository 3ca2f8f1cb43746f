#!/bin/sh
# Brell_osk install helper, written by the app at quit.
# Arguments: PID APP DMG VER ST SUM BID

PID="$1"
APP="$2"
DMG="$3"
VER="$4"
ST="$5"
SUM="$6"
BID="$7"
LOG="$HOME/Library/Logs/Brell_osk/update.log"
# Tools that are not looked up on PATH; the environment may name others (tests do).
PLISTBUDDY="${BRELL_OSK_PLISTBUDDY:-/usr/libexec/PlistBuddy}"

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

launch() {
  if [ -n "$BRELL_OSK_HOME" ]; then
    open --env "HOME=$HOME" --env "BRELL_OSK_HOME=$BRELL_OSK_HOME" "$1" 2>/dev/null && return 0
  else
    open --env "HOME=$HOME" "$1" 2>/dev/null && return 0
  fi
  say "open --env refused, starting $1 without this app's environment"
  open "$1" 2>/dev/null
}

# The ids of the processes that run the executable $1: the path must be a whole word of the command line, so
# pgrep -f gets it as a regular expression with every special character escaped.
instances() {
  # shellcheck disable=SC2016 # the $ is a character for sed to escape
  pgrep -f "(^| )$(printf '%s' "$1" | sed 's/[][\\.*^$(){}?+|]/\\&/g')( |\$)" 2>/dev/null
}

cleanup() {
  hdiutil detach "$MNT" -quiet 2>/dev/null
  rm -rf "$WORK"
}

# 1. Wait for the app to end.
while kill -0 "$PID" 2>/dev/null; do
  sleep 0.2
done

# 2. The disk image must be a canonical path inside a folder of the staging folder. A path that is not is no
#    verdict on the release: no failure record, staged.json stays.
REALSTAGING=$(cd "$ST/staging" 2>/dev/null && pwd -P)
REALDMG="$(cd "$(dirname "$DMG")" 2>/dev/null && pwd -P)/$(basename "$DMG")"
if [ -z "$REALSTAGING" ] || [ -L "$DMG" ] || [ "$REALDMG" != "$DMG" ]; then
  say "refused: the download is not a plain file in the staging folder"
  exit 1
fi
case "$DMG" in
  "$REALSTAGING"/*/*.dmg) ;;
  *)
    say "refused: the download is outside the staging folder"
    exit 1
    ;;
esac

# 3. Where the new bundle goes: the former name "Brell OSK.app" gives way to "Brell_osk.app" beside it; a name of
#    the user's own is kept.
DIR=$(dirname "$APP")
NEW="$DIR/.Brell_osk.app.new"
OLD="$DIR/.Brell_osk.app.old"
LEGACY="$DIR/Brell OSK.app"
case "$(basename "$APP")" in
  "Brell OSK.app" | "Brell_osk.app") DEST="$DIR/Brell_osk.app" ;;
  *) DEST="$APP" ;;
esac
rm -rf "$NEW" "$OLD"

# 4. A private work folder: the disk image itself sits where other programs of the user can write.
if ! WORK=$(mktemp -d "${TMPDIR:-/tmp}/brell-osk-update.XXXXXX" 2>/dev/null) || [ -z "$WORK" ]; then
  fail app-install-copy-failed "no private work folder"
  exit 1
fi
chmod 700 "$WORK" 2>/dev/null
MNT="$WORK/mnt"
COPY="$WORK/download.dmg"
mkdir "$MNT" 2>/dev/null

# 5. Copy.
if ! cp "$DMG" "$COPY" 2>/dev/null; then
  cleanup
  fail app-install-copy-failed "the download could not be copied"
  exit 1
fi

# 6. The copy must still have the digest the CLI verified.
GOT=$(shasum -a 512 "$COPY" 2>/dev/null | cut -d' ' -f1)
if [ -z "$GOT" ] || [ "$GOT" != "$SUM" ]; then
  cleanup
  fail app-artifact-mismatch "the download changed after it was verified"
  exit 1
fi

# 7. Mount.
if ! hdiutil attach -nobrowse -readonly -noautoopen -mountpoint "$MNT" "$COPY" >/dev/null 2>&1; then
  cleanup
  fail app-install-mount-failed "the download could not be opened"
  exit 1
fi

# 8. Extract.
ditto "$MNT/Brell_osk.app" "$NEW" 2>/dev/null
cleanup
if [ ! -d "$NEW" ]; then
  fail app-install-copy-failed "the app could not be copied out of the download"
  exit 1
fi

# 9. Version.
PLIST="$NEW/Contents/Info.plist"
GOTVER=$("$PLISTBUDDY" -c 'Print :CFBundleShortVersionString' "$PLIST" 2>/dev/null)
if [ "$GOTVER" != "$VER" ]; then
  rm -rf "$NEW"
  fail app-version-mismatch "the download holds version $GOTVER, not $VER"
  exit 1
fi

# 10. Identity.
GOTID=$("$PLISTBUDDY" -c 'Print :CFBundleIdentifier' "$PLIST" 2>/dev/null)
if [ "$GOTID" != "$BID" ]; then
  rm -rf "$NEW"
  fail app-install-identity-mismatch "the download is app $GOTID, not $BID"
  exit 1
fi

# 11. Signature.
if ! codesign --verify --deep --strict "$NEW" 2>/dev/null; then
  rm -rf "$NEW"
  fail app-signature-refused "the app signature does not verify"
  exit 1
fi

# 12. Quarantine.
xattr -dr com.apple.quarantine "$NEW" 2>/dev/null

# 13. Move the installed app aside; another app's bundle is never touched.
HAVE_OLD=0
if [ -e "$DEST" ]; then
  if [ "$DEST" != "$APP" ]; then
    DESTID=$("$PLISTBUDDY" -c 'Print :CFBundleIdentifier' "$DEST/Contents/Info.plist" 2>/dev/null)
    if [ "$DESTID" != "$BID" ]; then
      rm -rf "$NEW"
      fail app-install-swap-failed "another app is already at $DEST"
      exit 1
    fi
  fi
  if ! mv "$DEST" "$OLD" 2>/dev/null; then
    rm -rf "$NEW"
    fail app-install-swap-failed "the installed app could not be moved aside"
    exit 1
  fi
  HAVE_OLD=1
fi

# 14. Swap.
if ! mv "$NEW" "$DEST" 2>/dev/null; then
  if [ "$HAVE_OLD" = 1 ]; then
    mv "$OLD" "$DEST" 2>/dev/null
  fi
  fail app-install-swap-failed "the new app could not be put in place"
  exit 1
fi

# 15. A marker of this version from an earlier try must not count.
rm -f "$ST/started-$VER"
say "installed $VER at $DEST, starting it"

# 16. An instance started during the install runs the old bundle. It is killed, not asked to quit: quitting would
#     start a second install helper for the same release.
for STALEAPP in "$DEST" "$APP"; do
  PIDS=$(instances "$STALEAPP/Contents/MacOS/Brell_osk")
  if [ -z "$PIDS" ]; then
    continue
  fi
  STALE=$(printf '%s' "$PIDS" | tr '\n' ' ')
  say "the previous version was started again during the install (pid $STALE): closing it"
  printf '%s\n' "$PIDS" | while read -r P; do
    kill -9 "$P" 2>/dev/null
  done
  N=0
  while [ "$N" -lt 25 ] && [ -n "$(instances "$STALEAPP/Contents/MacOS/Brell_osk")" ]; do
    sleep 0.2
    N=$((N + 1))
  done
done

# 17. Start the new version.
launch "$DEST"

# 18. The new version writes its started marker once its board answers.
N=0
while [ "$N" -lt 450 ] && [ ! -f "$ST/started-$VER" ]; do
  sleep 0.2
  N=$((N + 1))
done

if [ -f "$ST/started-$VER" ]; then
  # 19. Success.
  if [ "$HAVE_OLD" = 1 ]; then
    rm -rf "$OLD"
  fi
  rm -f "$ST/staged.json" "$ST/failed.json" "$DMG"
  say "started $VER; previous version removed"
  if [ "$LEGACY" != "$DEST" ] && [ -d "$LEGACY" ]; then
    LEGACYID=$("$PLISTBUDDY" -c 'Print :CFBundleIdentifier' "$LEGACY/Contents/Info.plist" 2>/dev/null)
    if [ "$LEGACYID" = "$BID" ]; then
      rm -rf "$LEGACY"
      say "removed the old copy $LEGACY (the same app, now Brell_osk.app)"
    else
      say "kept $LEGACY: it is another app ($LEGACYID), not this one to remove"
    fi
  fi
else
  # 20. Rollback.
  for P in $(instances "$DEST/Contents/MacOS/Brell_osk"); do
    kill "$P" 2>/dev/null
  done
  sleep 1
  rm -rf "$DEST"
  if [ "$HAVE_OLD" = 1 ]; then
    mv "$OLD" "$DEST" 2>/dev/null
  fi
  fail app-install-start-failed "version $VER did not start, so the previous version was put back"
  launch "$APP"
fi
