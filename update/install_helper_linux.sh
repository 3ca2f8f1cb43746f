#!/bin/sh
# Brell_osk install helper for Linux, written by the app at quit.
# Arguments: PID APP ARCHIVE VER ST SUM BID
#
# ARCHIVE is a release archive (.tar.gz) that holds Brell_osk.app. The steps are those of the disk-image
# helper: wait for the app, check where the archive lies, unpack a private copy whose digest still matches,
# check version, identity and the bundle's integrity, swap, start the new version, and put the previous one
# back when the new one does not write its started marker.
#
# It needs only what every desktop has: sh, coreutils, tar, gzip, util-linux, findutils, sed and grep, and the
# installed app's own install tool (Contents/MacOS/brell-osk-install-tool), copied into the private work
# folder before anything changes. The tool reads property lists and exchanges two folders in one step, so the
# app's place always holds a whole app, the previous one or the new one, whenever this script is cut off. What
# a cut leaves beside it (.Brell_osk.app.new, .Brell_osk.app.old) goes at the next install, or at the next
# start of the app once its board answered.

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
  setsid -f "$1/Contents/MacOS/Brell_osk" </dev/null >/dev/null 2>&1 9>&-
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

# Ends the script: the work folder goes first.
finish() {
  rm -rf -- "$WORK"
  exit "$1"
}

# A string value of the bundle's Info.plist, read by the installed app's tool without running anything of the
# bundle $1. Empty when the file is not a plain file of a plain bundle folder, or when the key is missing.
plistValue() {
  if [ -L "$1" ] || [ -L "$1/Contents" ] || [ -L "$1/Contents/Info.plist" ] ||
      [ ! -f "$1/Contents/Info.plist" ]; then
    return 0
  fi
  "$TOOL" info-string "$1/Contents/Info.plist" "$2" 2>/dev/null
}

# The ids of the processes whose executable is the file at the physical path $1, one a line. /proc/PID/exe
# holds the path byte for byte (a tab, a newline, any encoding) and follows a folder that was renamed; find
# gets it as a pattern with every special character escaped.
instances() {
  PATTERN=$(printf '%s' "$1" | LC_ALL=C sed 's/[][*?\\]/\\&/g'; echo x)
  PATTERN=${PATTERN%x}
  LC_ALL=C find /proc/[0-9]*/exe -maxdepth 0 -lname "$PATTERN" -printf '%h\n' 2>/dev/null | sed 's|^/proc/||'
}

# The physical path of the folder $1 (links resolved), or nothing. Kept whole even when it ends in a newline.
physicalDir() {
  PHYSICAL=$(cd -- "$1" 2>/dev/null && pwd -P && echo x) || PHYSICAL=""
  PHYSICAL=${PHYSICAL%?x}
  printf '%s' "$PHYSICAL"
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
#    the user's own is kept. Names are cut with the shell, not dirname, so that a path ending in a newline stays
#    whole.
DIR=${APP%/*}
[ -n "$DIR" ] || DIR=/
NEW="$DIR/.Brell_osk.app.new"
OLD="$DIR/.Brell_osk.app.old"
LEGACY="$DIR/Brell OSK.app"
case "${APP##*/}" in
  "Brell OSK.app" | "Brell_osk.app") DEST="$DIR/Brell_osk.app" ;;
  *) DEST="$APP" ;;
esac

# One install at a time. The lock is held until this script ends, a cut included; the app looks at it before
# it clears what an interrupted install left.
if ! (: 9>>"$ST/install.lock") 2>/dev/null; then
  say "refused: the update folder cannot be written"
  exit 1
fi
exec 9>>"$ST/install.lock"
if ! flock -n 9; then
  say "refused: another install is running"
  exit 1
fi

# 4. A private work folder: the archive itself sits where other programs of the user can write. The installed
#    app's install tool is copied there first: from here on its bundle may move.
WORK=""
if ! WORK=$(mktemp -d "${TMPDIR:-/tmp}/brell-osk-update.XXXXXX" 2>/dev/null) || [ -z "$WORK" ]; then
  fail app-install-copy-failed "no private work folder"
  exit 1
fi
chmod 700 "$WORK" 2>/dev/null
UNPACKED="$WORK/unpacked"
COPY="$WORK/download.tar.gz"
TOOL="$WORK/brell-osk-install-tool"
mkdir "$UNPACKED" 2>/dev/null
if ! cp -- "$APP/Contents/MacOS/brell-osk-install-tool" "$TOOL" 2>/dev/null || [ ! -x "$TOOL" ]; then
  fail app-install-copy-failed "the installed app has no install tool"
  finish 1
fi

# What an earlier install left when it was cut off. Where only the two renames could be used and the cut came
# between them, the previous app waits at OLD with nothing at DEST: it goes back first.
if [ ! -e "$DEST" ] && [ ! -L "$DEST" ] && [ -d "$OLD" ] && [ ! -L "$OLD" ] &&
    [ "$(plistValue "$OLD" CFBundleIdentifier)" = "$BID" ] && mv -T -- "$OLD" "$DEST" 2>/dev/null; then
  say "put back $DEST, which an interrupted install had left at $OLD"
fi
for LEFT in "$NEW" "$OLD"; do
  if [ -e "$LEFT" ] || [ -L "$LEFT" ]; then
    if removeTree "$LEFT"; then
      say "removed $LEFT, left by an interrupted install"
    else
      say "could not remove $LEFT, left by an interrupted install"
    fi
  fi
done

# 5. Copy.
if ! cp "$DMG" "$COPY" 2>/dev/null; then
  fail app-install-copy-failed "the download could not be copied"
  finish 1
fi

# 6. The copy must still have the digest the CLI verified. Read from standard input, so that no odd character
#    of the path changes what sha512sum prints.
GOT=$(sha512sum < "$COPY" 2>/dev/null | cut -d' ' -f1)
if [ -z "$GOT" ] || [ "$GOT" != "$SUM" ]; then
  fail app-artifact-mismatch "the download changed after it was verified"
  finish 1
fi

# 7. Unpack. Every member must be a file, a folder or a link, with a relative name free of "..", before
#    anything is written.
if ! tar -tzf "$COPY" > "$WORK/names" 2>/dev/null || ! tar -tvzf "$COPY" > "$WORK/members" 2>/dev/null; then
  fail app-install-mount-failed "the download could not be opened"
  finish 1
fi
if grep -q -e '^/' -e '^\.\./' -e '/\.\./' -e '/\.\.$' -e '^\.\.$' "$WORK/names" ||
    cut -c1 "$WORK/members" | grep -q -v '^[-dl]$'; then
  fail app-install-mount-failed "the download holds a member that would land outside its folder"
  finish 1
fi
if ! tar -xzf "$COPY" -C "$UNPACKED" --no-same-owner 2>/dev/null; then
  fail app-install-mount-failed "the download could not be opened"
  finish 1
fi

# 8. Extract; the unpacked download goes at once, only the tool stays in the work folder.
if [ ! -L "$UNPACKED/Brell_osk.app" ]; then
  cp -a "$UNPACKED/Brell_osk.app" "$NEW" 2>/dev/null
fi
rm -rf -- "$UNPACKED" "$COPY"
if [ -L "$NEW" ] || [ ! -d "$NEW" ]; then
  removeTree "$NEW"
  fail app-install-copy-failed "the app could not be copied out of the download"
  finish 1
fi

# 9. Version.
GOTVER=$(plistValue "$NEW" CFBundleShortVersionString)
if [ "$GOTVER" != "$VER" ]; then
  removeTree "$NEW"
  fail app-version-mismatch "the download holds version $GOTVER, not $VER"
  finish 1
fi

# 10. Identity.
GOTID=$(plistValue "$NEW" CFBundleIdentifier)
if [ "$GOTID" != "$BID" ]; then
  removeTree "$NEW"
  fail app-install-identity-mismatch "the download is app $GOTID, not $BID"
  finish 1
fi

# 11. Integrity, in place of a signature.
WRONG=$(integrity "$NEW")
if [ -n "$WRONG" ]; then
  removeTree "$NEW"
  fail app-signature-refused "$WRONG"
  finish 1
fi

# 12. The new app goes to disk before it takes the app's place: a power cut after the swap must not leave a
#     half-written app there.
if ! sync -f -- "$NEW" 2>/dev/null; then
  removeTree "$NEW"
  fail app-install-copy-failed "the new app could not be written to disk"
  finish 1
fi

# 13. Swap: the new app and the installed one exchange their places in one step. PREV is where the previous
#     app is afterwards. Another app's bundle is never touched.
HAVE_OLD=0
PREV=""
if [ -e "$DEST" ] || [ -L "$DEST" ]; then
  if [ "$DEST" != "$APP" ]; then
    DESTID=$(plistValue "$DEST" CFBundleIdentifier)
    if [ "$DESTID" != "$BID" ]; then
      removeTree "$NEW"
      fail app-install-swap-failed "another app is already at $DEST"
      finish 1
    fi
  fi
  if WHY=$("$TOOL" exchange "$NEW" "$DEST" 2>&1); then
    PREV="$NEW"
  else
    # Without the exchange there is a moment with nothing at DEST.
    say "the file system could not exchange $NEW and $DEST in one step (${WHY:-no reason given}): using two renames"
    if ! mv -T -- "$DEST" "$OLD" 2>/dev/null; then
      removeTree "$NEW"
      fail app-install-swap-failed "the installed app could not be moved aside"
      finish 1
    fi
    if ! mv -T -- "$NEW" "$DEST" 2>/dev/null; then
      if mv -T -- "$OLD" "$DEST" 2>/dev/null; then
        fail app-install-swap-failed "the new app could not be put in place"
      else
        fail app-install-swap-failed "the new app could not be put in place, and the installed app is left at $OLD"
      fi
      finish 1
    fi
    PREV="$OLD"
  fi
  HAVE_OLD=1
  sync -- "$DIR" 2>/dev/null
  if [ "$PREV" = "$NEW" ] && mv -T -- "$NEW" "$OLD" 2>/dev/null; then
    PREV="$OLD"
  fi
else
  if ! mv -T -- "$NEW" "$DEST" 2>/dev/null; then
    fail app-install-swap-failed "the new app could not be put in place"
    finish 1
  fi
  sync -- "$DIR" 2>/dev/null
fi

# 14. A marker of this version from an earlier try must not count.
rm -f "$ST/started-$VER"
say "installed $VER at $DEST, starting it"

# 15. An instance started during the install runs the previous app, wherever its folder is now: at PREV, or at
#     APP when the app ran under its former name. It is killed, not asked to quit: quitting would start a
#     second install helper for the same release. Executables are compared by their physical paths.
REALDIR=$(physicalDir "$DIR")
for STALEAPP in "$PREV" "$APP"; do
  if [ -z "$STALEAPP" ] || [ -z "$REALDIR" ] || { [ "$STALEAPP" = "$APP" ] && [ "$APP" = "$DEST" ]; }; then
    continue
  fi
  STALEEXE="$REALDIR/${STALEAPP##*/}/Contents/MacOS/Brell_osk"
  PIDS=$(instances "$STALEEXE")
  if [ -z "$PIDS" ]; then
    continue
  fi
  STALE=$(printf '%s' "$PIDS" | tr '\n' ' ')
  say "the previous version was started again during the install (pid $STALE): closing it"
  for P in $PIDS; do
    kill -9 "$P" 2>/dev/null
  done
  N=0
  while [ "$N" -lt 25 ] && [ -n "$(instances "$STALEEXE")" ]; do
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
  # 18. Success. The previous app goes only now; what a cut leaves of it goes at the next install or start.
  rm -f "$ST/staged.json" "$ST/failed.json" "$DMG"
  if [ "$HAVE_OLD" = 1 ] && ! removeTree "$PREV"; then
    say "started $VER; the previous version could not be removed from $PREV"
  else
    say "started $VER; previous version removed"
  fi
  if [ "$LEGACY" != "$DEST" ] && [ -d "$LEGACY" ]; then
    LEGACYID=$(plistValue "$LEGACY" CFBundleIdentifier)
    if [ "$LEGACYID" != "$BID" ]; then
      say "kept $LEGACY: it is another app ($LEGACYID), not this one to remove"
    elif removeTree "$LEGACY"; then
      say "removed the old copy $LEGACY (the same app, now Brell_osk.app)"
    else
      say "could not remove the old copy $LEGACY"
    fi
  fi
  finish 0
fi

# 19. Rollback. The new version is asked to quit and, when it has not ended in 5 seconds, killed: its bundle
#     is moved away next, and must not be deleted under a running app.
NEWEXE="$REALDIR/${DEST##*/}/Contents/MacOS/Brell_osk"
if [ -n "$REALDIR" ]; then
  for P in $(instances "$NEWEXE"); do
    kill "$P" 2>/dev/null
  done
  N=0
  while [ "$N" -lt 25 ] && [ -n "$(instances "$NEWEXE")" ]; do
    sleep 0.2
    N=$((N + 1))
  done
  for P in $(instances "$NEWEXE"); do
    kill -9 "$P" 2>/dev/null
  done
fi
sleep 1
if [ "$PREV" = "$OLD" ]; then ASIDE="$NEW"; else ASIDE="$OLD"; fi
if [ "$HAVE_OLD" = 1 ]; then
  # The previous app and the new one exchange their places again; the new one is deleted after that.
  PUTBACK=0
  if WHY=$("$TOOL" exchange "$PREV" "$DEST" 2>&1); then
    PUTBACK=1
    ASIDE="$PREV"
  else
    say "the file system could not exchange $PREV and $DEST in one step (${WHY:-no reason given}): using two renames"
    if mv -T -- "$DEST" "$ASIDE" 2>/dev/null; then
      if mv -T -- "$PREV" "$DEST" 2>/dev/null; then
        PUTBACK=1
      else
        mv -T -- "$ASIDE" "$DEST" 2>/dev/null
      fi
    fi
  fi
  if [ "$PUTBACK" = 1 ]; then
    sync -- "$DIR" 2>/dev/null
    if ! removeTree "$ASIDE"; then
      say "could not remove the version that did not start, at $ASIDE"
    fi
    fail app-install-start-failed "version $VER did not start, so the previous version was put back"
  else
    fail app-install-start-failed "version $VER did not start, and the previous version could not be put back: it is at $PREV"
  fi
else
  # Nothing was at DEST before: the new app leaves it in one step, then is deleted.
  PUTBACK=0
  if mv -T -- "$DEST" "$ASIDE" 2>/dev/null; then
    PUTBACK=1
    sync -- "$DIR" 2>/dev/null
    if ! removeTree "$ASIDE"; then
      say "could not remove the version that did not start, at $ASIDE"
    fi
    fail app-install-start-failed "version $VER did not start, so the previous version was put back"
  else
    fail app-install-start-failed "version $VER did not start, and it could not be taken away from $DEST"
  fi
fi
if [ "$PUTBACK" = 1 ] || [ "$APP" != "$DEST" ]; then
  launch "$APP"
fi
finish 0
