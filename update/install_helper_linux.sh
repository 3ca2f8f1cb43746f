#!/bin/sh
# Brell_osk install helper for Linux, written by the app at quit.
# Arguments: PID APP ARCHIVE VER ST SUM BID
#
# ARCHIVE is a release archive (.tar.gz) that holds Brell_osk.app. The steps are those of the disk-image
# helper: wait for the app, check where the archive lies, unpack a private copy whose digest still matches,
# check version, identity and the bundle's integrity, swap, start the new version, and put the previous one
# back when the new one does not write its started marker.

PID="$1"
APP="$2"
DMG="$3"
VER="$4"
ST="$5"
SUM="$6"
BID="$7"
case "$XDG_STATE_HOME" in
  /*) LOG="$XDG_STATE_HOME/Brell_osk/update.log" ;;
  *) LOG="$HOME/.local/state/Brell_osk/update.log" ;;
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

# Starts the bundle $1 in a session of its own, with this helper's environment: the app's own, so the same
# HOME, BRELL_OSK_HOME and display reach the new instance.
launch() {
  if [ ! -x "$1/Contents/MacOS/Brell_osk" ]; then
    say "cannot start $1: it has no executable"
    return 1
  fi
  setsid -f "$1/Contents/MacOS/Brell_osk" </dev/null >/dev/null 2>&1
}

# A string value of the bundle's Info.plist, read as XML without running anything of the bundle. Empty when the
# file is not a plain file of a plain bundle folder, or when the key is missing.
plistValue() {
  if [ -L "$1" ] || [ -L "$1/Contents" ] || [ -L "$1/Contents/Info.plist" ] ||
      [ ! -f "$1/Contents/Info.plist" ]; then
    return 0
  fi
  xmllint --nonet --xpath \
    "string(/plist/dict/key[.='$2'][1]/following-sibling::*[1][self::string])" \
    "$1/Contents/Info.plist" 2>/dev/null
}

# The ids of the processes that run the executable $1: the path must be a whole word of the command line, so
# pgrep -f gets it as a regular expression with every special character escaped.
instances() {
  # shellcheck disable=SC2016 # the $ is a character for sed to escape
  pgrep -f "(^| )$(printf '%s' "$1" | sed 's/[][\\.*^$(){}?+|]/\\&/g')( |\$)" 2>/dev/null
}

# What stands for a signature check: the bundle holds only files, folders and links, no set-id file, an
# executable, and no link that is absolute or leads out of the bundle. Prints what is wrong, or nothing.
integrity() {
  ROOT=$(cd "$1" 2>/dev/null && pwd -P) || { echo "the app cannot be read"; return; }
  E="$ROOT/Contents/MacOS/Brell_osk"
  if [ -L "$E" ] || [ ! -f "$E" ] || [ ! -x "$E" ]; then
    echo "the app has no executable"
  elif [ -n "$(find "$ROOT" ! -type f ! -type d ! -type l -print 2>/dev/null | head -n 1)" ]; then
    echo "the app holds a special file"
  elif [ -n "$(find "$ROOT" -perm /6000 -print 2>/dev/null | head -n 1)" ]; then
    echo "the app holds a set-id file"
  elif ! find "$ROOT" -type l -exec sh -c '
      root=$1
      shift
      for l do
        case "$(readlink -- "$l")" in /*) exit 1 ;; esac
        t=$(readlink -m -- "$l") || exit 1
        case "$t" in "$root" | "$root"/*) ;; *) exit 1 ;; esac
      done' sh "$ROOT" {} + 2>/dev/null; then
    echo "the app holds a link that leads out of it"
  fi
}

cleanup() {
  rm -rf "$WORK"
}

# 1. Wait for the app to end.
while kill -0 "$PID" 2>/dev/null; do
  sleep 0.2
done

# 2. The archive must be a canonical path inside a folder of the staging folder. A path that is not is no verdict
#    on the release: no failure record, staged.json stays.
REALSTAGING=$(cd "$ST/staging" 2>/dev/null && pwd -P)
REALDMG="$(cd "$(dirname "$DMG")" 2>/dev/null && pwd -P)/$(basename "$DMG")"
if [ -z "$REALSTAGING" ] || [ -L "$DMG" ] || [ "$REALDMG" != "$DMG" ]; then
  say "refused: the download is not a plain file in the staging folder"
  exit 1
fi
case "$DMG" in
  "$REALSTAGING"/*/*.tar.gz) ;;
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

# 4. A private work folder: the archive itself sits where other programs of the user can write.
if ! WORK=$(mktemp -d "${TMPDIR:-/tmp}/brell-osk-update.XXXXXX" 2>/dev/null) || [ -z "$WORK" ]; then
  fail app-install-copy-failed "no private work folder"
  exit 1
fi
chmod 700 "$WORK" 2>/dev/null
UNPACKED="$WORK/unpacked"
COPY="$WORK/download.tar.gz"
mkdir "$UNPACKED" 2>/dev/null

# 5. Copy.
if ! cp "$DMG" "$COPY" 2>/dev/null; then
  cleanup
  fail app-install-copy-failed "the download could not be copied"
  exit 1
fi

# 6. The copy must still have the digest the CLI verified. Read from standard input, so that no odd character
#    of the path changes what sha512sum prints.
GOT=$(sha512sum < "$COPY" 2>/dev/null | cut -d' ' -f1)
if [ -z "$GOT" ] || [ "$GOT" != "$SUM" ]; then
  cleanup
  fail app-artifact-mismatch "the download changed after it was verified"
  exit 1
fi

# 7. Unpack. Every member must be a file, a folder or a link, with a relative name free of "..", before
#    anything is written.
if ! tar -tzf "$COPY" > "$WORK/names" 2>/dev/null || ! tar -tvzf "$COPY" > "$WORK/members" 2>/dev/null; then
  cleanup
  fail app-install-mount-failed "the download could not be opened"
  exit 1
fi
if grep -q -e '^/' -e '^\.\./' -e '/\.\./' -e '/\.\.$' -e '^\.\.$' "$WORK/names" ||
    cut -c1 "$WORK/members" | grep -q -v '^[-dl]$'; then
  cleanup
  fail app-install-mount-failed "the download holds a member that would land outside its folder"
  exit 1
fi
if ! tar -xzf "$COPY" -C "$UNPACKED" --no-same-owner 2>/dev/null; then
  cleanup
  fail app-install-mount-failed "the download could not be opened"
  exit 1
fi

# 8. Extract.
if [ ! -L "$UNPACKED/Brell_osk.app" ]; then
  cp -a "$UNPACKED/Brell_osk.app" "$NEW" 2>/dev/null
fi
cleanup
if [ -L "$NEW" ] || [ ! -d "$NEW" ]; then
  rm -rf "$NEW"
  fail app-install-copy-failed "the app could not be copied out of the download"
  exit 1
fi

# 9. Version.
GOTVER=$(plistValue "$NEW" CFBundleShortVersionString)
if [ "$GOTVER" != "$VER" ]; then
  rm -rf "$NEW"
  fail app-version-mismatch "the download holds version $GOTVER, not $VER"
  exit 1
fi

# 10. Identity.
GOTID=$(plistValue "$NEW" CFBundleIdentifier)
if [ "$GOTID" != "$BID" ]; then
  rm -rf "$NEW"
  fail app-install-identity-mismatch "the download is app $GOTID, not $BID"
  exit 1
fi

# 11. Integrity, in place of a signature.
WRONG=$(integrity "$NEW")
if [ -n "$WRONG" ]; then
  rm -rf "$NEW"
  fail app-signature-refused "$WRONG"
  exit 1
fi

# 12. Move the installed app aside; another app's bundle is never touched.
HAVE_OLD=0
if [ -e "$DEST" ]; then
  if [ "$DEST" != "$APP" ]; then
    DESTID=$(plistValue "$DEST" CFBundleIdentifier)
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

# 13. Swap.
if ! mv "$NEW" "$DEST" 2>/dev/null; then
  if [ "$HAVE_OLD" = 1 ]; then
    mv "$OLD" "$DEST" 2>/dev/null
  fi
  fail app-install-swap-failed "the new app could not be put in place"
  exit 1
fi

# 14. A marker of this version from an earlier try must not count.
rm -f "$ST/started-$VER"
say "installed $VER at $DEST, starting it"

# 15. An instance started during the install runs the old bundle. It is killed, not asked to quit: quitting would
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

# 16. Start the new version.
launch "$DEST"

# 17. The new version writes its started marker once its board answers.
N=0
while [ "$N" -lt 450 ] && [ ! -f "$ST/started-$VER" ]; do
  sleep 0.2
  N=$((N + 1))
done

if [ -f "$ST/started-$VER" ]; then
  # 18. Success.
  if [ "$HAVE_OLD" = 1 ]; then
    rm -rf "$OLD"
  fi
  rm -f "$ST/staged.json" "$ST/failed.json" "$DMG"
  say "started $VER; previous version removed"
  if [ "$LEGACY" != "$DEST" ] && [ -d "$LEGACY" ]; then
    LEGACYID=$(plistValue "$LEGACY" CFBundleIdentifier)
    if [ "$LEGACYID" = "$BID" ]; then
      rm -rf "$LEGACY"
      say "removed the old copy $LEGACY (the same app, now Brell_osk.app)"
    else
      say "kept $LEGACY: it is another app ($LEGACYID), not this one to remove"
    fi
  fi
else
  # 19. Rollback. The new version is asked to quit and, when it has not ended in 5 seconds, killed: its bundle
  #     is deleted next, and must not be deleted under a running app.
  for P in $(instances "$DEST/Contents/MacOS/Brell_osk"); do
    kill "$P" 2>/dev/null
  done
  N=0
  while [ "$N" -lt 25 ] && [ -n "$(instances "$DEST/Contents/MacOS/Brell_osk")" ]; do
    sleep 0.2
    N=$((N + 1))
  done
  for P in $(instances "$DEST/Contents/MacOS/Brell_osk"); do
    kill -9 "$P" 2>/dev/null
  done
  sleep 1
  rm -rf "$DEST"
  if [ "$HAVE_OLD" = 1 ]; then
    mv "$OLD" "$DEST" 2>/dev/null
  fi
  fail app-install-start-failed "version $VER did not start, so the previous version was put back"
  launch "$APP"
fi
