
# ---------------------------------------------------------------------------------------------------------------
# The Linux part. DMG is a release archive (.tar.gz) that holds Brell_osk.app. The steps are those of the
# disk-image helper: wait for the app, check where the archive lies, unpack a private copy whose digest still
# matches, check version, identity and the bundle's integrity; then the tail swaps, starts the new version, and
# puts the previous one back when the new one does not write its started marker.
#
# It needs only what every desktop has: sh, coreutils, tar, gzip, util-linux, findutils, sed and grep, and the
# installed app's own install tool (Contents/MacOS/brell-osk-install-tool), copied into the private work
# folder before anything changes. The tool reads property lists and exchanges two folders in one step, so the
# app's place always holds a whole app, the previous one or the new one, whenever this script is cut off. What
# a cut leaves beside it (.Brell_osk.app.new, .Brell_osk.app.old) goes at the next install, or at the next
# start of the app once its board answered.

case "$XDG_STATE_HOME" in
  /*) LOG="$XDG_STATE_HOME/Brell_osk/update.log" ;;
  *) LOG="$HOME/.local/state/Brell_osk/update.log" ;;
esac

# Starts the bundle $1 in a session of its own, with this helper's environment: the app's own, so the same
# HOME, BRELL_OSK_HOME and display reach the new instance.
launch() {
  if [ ! -x "$1/Contents/MacOS/Brell_osk" ]; then
    say "cannot start $1: it has no executable"
    return 1
  fi
  setsid -f "$1/Contents/MacOS/Brell_osk" </dev/null >/dev/null 2>&1 9>&-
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

# 1. and 2. (the head): the app has ended, and the archive lies in the staging folder.
waitForApp
checkDownloadPlace .tar.gz

# One install at a time. The lock is held until this script ends, a cut included; the app looks at it before
# it clears what an interrupted install left. The lock's name is never followed to another file and never
# waited on: a link, or anything but a regular file, is refused, before the open and again on what was opened
# (opened for reading and writing, a named pipe would not hold the open up either).
LOCK="$ST/install.lock"
if [ -L "$LOCK" ] || { [ -e "$LOCK" ] && [ ! -f "$LOCK" ]; }; then
  say "refused: $LOCK is not a regular file; move it away"
  exit 1
fi
if ! (: 9<>"$LOCK") 2>/dev/null; then
  say "refused: the update folder cannot be written"
  exit 1
fi
exec 9<>"$LOCK"
if [ -L "$LOCK" ] || [ ! -f "/proc/$$/fd/9" ] ||
  [ "$(stat -L -c %d:%i "/proc/$$/fd/9" 2>/dev/null)" != "$(stat -c %d:%i "$LOCK" 2>/dev/null)" ]; then
  say "refused: $LOCK is not a regular file; move it away"
  exit 1
fi
if ! flock -n 9; then
  say "refused: another install is running"
  exit 1
fi

# 4. The private work folder (the head). The installed app's install tool is copied there first: from here on
#    its bundle may move.
makeWorkFolder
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

# What the tail needs (update/install_helper_tail.sh). The exchange is the install tool's (renameat2 with
# RENAME_EXCHANGE); mv -T never moves a folder into one that is already at the target. The processes of an app are
# found by their executable's physical path, which follows the app's folder when it is renamed.
EXCHANGE=1
exchange() {
  "$TOOL" exchange "$1" "$2"
}

move() {
  mv -T -- "$1" "$2" 2>/dev/null
}

syncFolder() {
  sync -- "$1" 2>/dev/null
}

REALDIR=$(physicalDir "$DIR")
instancesOf() {
  if [ -n "$REALDIR" ]; then
    instances "$REALDIR/${1##*/}/Contents/MacOS/Brell_osk"
  fi
}
