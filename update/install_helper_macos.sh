
# ---------------------------------------------------------------------------------------------------------------
# The macOS part. DMG is a disk image that holds Brell_osk.app: it is mounted with hdiutil, the app copied out
# with ditto, its signature checked with codesign and its quarantine taken off with xattr; the tail swaps,
# starts the new version with open, and puts the previous one back when the new one does not write its started
# marker.

LOG="$HOME/Library/Logs/Brell_osk/update.log"
# Tools that are not looked up on PATH; the environment may name others (tests do).
PLISTBUDDY="${BRELL_OSK_PLISTBUDDY:-/usr/libexec/PlistBuddy}"

launch() {
  if [ -n "$BRELL_OSK_HOME" ]; then
    open --env "HOME=$HOME" --env "BRELL_OSK_HOME=$BRELL_OSK_HOME" "$1" 2>/dev/null && return 0
  else
    open --env "HOME=$HOME" "$1" 2>/dev/null && return 0
  fi
  say "open --env refused, starting $1 without this app's environment"
  open "$1" 2>/dev/null
}

# A string value of the Info.plist of the bundle $1, or nothing.
plistValue() {
  "$PLISTBUDDY" -c "Print :$2" "$1/Contents/Info.plist" 2>/dev/null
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

# 1. and 2. (the head): the app has ended, and the disk image lies in the staging folder.
waitForApp
checkDownloadPlace .dmg

# 3. What an earlier run left at NEW and OLD (the head names them) goes.
rm -rf "$NEW" "$OLD"

# 4. The private work folder (the head).
makeWorkFolder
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

# 8. Extract; the work folder goes at once.
ditto "$MNT/Brell_osk.app" "$NEW" 2>/dev/null
cleanup
if [ ! -d "$NEW" ]; then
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

# 11. Signature.
if ! codesign --verify --deep --strict "$NEW" 2>/dev/null; then
  rm -rf "$NEW"
  fail app-signature-refused "the app signature does not verify"
  exit 1
fi

# 12. Quarantine.
xattr -dr com.apple.quarantine "$NEW" 2>/dev/null

# What the tail needs (update/install_helper_tail.sh). There is no exchange of two folders in one step for the
# shell here, so the swap is two renames; mv has no -T, so a rename refuses a target that exists rather than move
# into it. There is no sync(1) of one folder. A process keeps the path it was started from as its command line,
# so the instances of an app are looked for by the place they were started from.
EXCHANGE=0

move() {
  [ ! -e "$2" ] && [ ! -L "$2" ] && mv -- "$1" "$2" 2>/dev/null
}

syncFolder() {
  :
}

instancesOf() {
  instances "$2/Contents/MacOS/Brell_osk"
}

# The work folder is gone (step 8).
finish() {
  exit "$1"
}
