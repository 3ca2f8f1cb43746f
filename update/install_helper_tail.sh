
# ---------------------------------------------------------------------------------------------------------------
# The swap, the start and the rollback, the same on every platform. The head has set DIR (the folder of the app),
# DEST (where the new app goes), NEW, OLD and LEGACY; the platform's part has left a checked new app at NEW, and
# gives:
#   finish STATUS        ends the script
#   plistValue B KEY     a string value of the Info.plist of the bundle B, or nothing
#   EXCHANGE             1 when "exchange A B" (also given then) swaps two folders in one step; its output
#                        says why not when it fails
#   move A B             renames A to B, never into a folder at B
#   syncFolder D         writes what the renames changed in the folder D to disk
#   instancesOf B WAS    the ids of the processes that run the app now at B, started from WAS
#   launch B             starts the bundle B with this helper's environment
# ---------------------------------------------------------------------------------------------------------------

# Sends the signal $1 to each process of the list $2, then waits up to 5 seconds until no process runs the app
# now at $3, started from $4.
endInstances() {
  for P in $2; do
    kill -s "$1" "$P" 2>/dev/null
  done
  N=0
  while [ "$N" -lt 25 ] && [ -n "$(instancesOf "$3" "$4")" ]; do
    sleep 0.2
    N=$((N + 1))
  done
}

# 13. Swap: the new app and the installed one exchange their places, in one step where the file system can.
#     PREV is where the previous app is afterwards. Another app's bundle is never touched.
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
  if [ "$EXCHANGE" = 1 ] && WHY=$(exchange "$NEW" "$DEST" 2>&1); then
    PREV="$NEW"
  else
    # Without the exchange there is a moment with nothing at DEST.
    if [ "$EXCHANGE" = 1 ]; then
      say "the file system could not exchange $NEW and $DEST in one step (${WHY:-no reason given}): using two renames"
    fi
    if ! move "$DEST" "$OLD"; then
      removeTree "$NEW"
      fail app-install-swap-failed "the installed app could not be moved aside"
      finish 1
    fi
    if ! move "$NEW" "$DEST"; then
      if move "$OLD" "$DEST"; then
        fail app-install-swap-failed "the new app could not be put in place"
      else
        fail app-install-swap-failed "the new app could not be put in place, and the installed app is left at $OLD"
      fi
      finish 1
    fi
    PREV="$OLD"
  fi
  HAVE_OLD=1
  syncFolder "$DIR"
  if [ "$PREV" = "$NEW" ] && move "$NEW" "$OLD"; then
    PREV="$OLD"
  fi
else
  if ! move "$NEW" "$DEST"; then
    fail app-install-swap-failed "the new app could not be put in place"
    finish 1
  fi
  syncFolder "$DIR"
fi

# 14. A marker of this version from an earlier try must not count.
rm -f "$ST/started-$VER"
say "installed $VER at $DEST, starting it"

# 15. An instance started during the install runs the previous app: the one now at PREV, started from DEST, or
#     the one at APP when the app ran under its former name. It is killed, not asked to quit: quitting would
#     start a second install helper for the same release.
for STALEAPP in "$PREV" "$APP"; do
  if [ -z "$STALEAPP" ] || { [ "$STALEAPP" = "$APP" ] && [ "$APP" = "$DEST" ]; }; then
    continue
  fi
  if [ "$STALEAPP" = "$PREV" ]; then STARTED="$DEST"; else STARTED="$APP"; fi
  PIDS=$(instancesOf "$STALEAPP" "$STARTED")
  if [ -z "$PIDS" ]; then
    continue
  fi
  STALE=$(printf '%s' "$PIDS" | tr '\n' ' ')
  say "the previous version was started again during the install (pid $STALE): closing it"
  endInstances KILL "$PIDS" "$STALEAPP" "$STARTED"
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
endInstances TERM "$(instancesOf "$DEST" "$DEST")" "$DEST" "$DEST"
for P in $(instancesOf "$DEST" "$DEST"); do
  kill -9 "$P" 2>/dev/null
done
sleep 1
if [ "$PREV" = "$OLD" ]; then ASIDE="$NEW"; else ASIDE="$OLD"; fi
# Once the version that did not start is out of DEST, at ASIDE: it goes, and the failure is recorded.
dropAside() {
  syncFolder "$DIR"
  if ! removeTree "$ASIDE"; then
    say "could not remove the version that did not start, at $ASIDE"
  fi
  fail app-install-start-failed "version $VER did not start, so the previous version was put back"
}
if [ "$HAVE_OLD" = 1 ]; then
  # The previous app and the new one exchange their places again; the new one is deleted after that.
  PUTBACK=0
  if [ "$EXCHANGE" = 1 ] && WHY=$(exchange "$PREV" "$DEST" 2>&1); then
    PUTBACK=1
    ASIDE="$PREV"
  else
    if [ "$EXCHANGE" = 1 ]; then
      say "the file system could not exchange $PREV and $DEST in one step (${WHY:-no reason given}): using two renames"
    fi
    if move "$DEST" "$ASIDE"; then
      if move "$PREV" "$DEST"; then
        PUTBACK=1
      else
        move "$ASIDE" "$DEST"
      fi
    fi
  fi
  if [ "$PUTBACK" = 1 ]; then
    dropAside
  else
    fail app-install-start-failed "version $VER did not start, and the previous version could not be put back: it is at $PREV"
  fi
else
  # Nothing was at DEST before: the new app leaves it in one step, then is deleted.
  PUTBACK=0
  if move "$DEST" "$ASIDE"; then
    PUTBACK=1
    dropAside
  else
    fail app-install-start-failed "version $VER did not start, and it could not be taken away from $DEST"
  fi
fi
if [ "$PUTBACK" = 1 ] || [ "$APP" != "$DEST" ]; then
  launch "$APP"
fi
finish 0
