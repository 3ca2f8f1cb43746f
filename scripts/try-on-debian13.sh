#!/bin/sh
# Tries the release archive on a fresh Debian 13 (trixie), by hand and not in CI. As root:
#
#   scripts/try-on-debian13.sh [<archive>.tar.gz]
#
# Without an archive, scripts/package.sh makes one. The script makes a Debian 13 root with debootstrap from
# Debian's own packages (build/debian13-root, or $BRELL_TRY_ROOT; kept for the next run), installs there the
# runtime packages that the README's "Releases and updates" names (its `sudo apt install` line, run as it
# stands), and Xvfb to have a display. In a mount namespace of its own it makes that root the whole file
# system (pivot_root, with /proc, /sys, /dev and a fresh /tmp), so the web process sandbox runs as it would
# on a real machine. There an ordinary user unpacks the archive into ~/Apps and starts the app under Xvfb.
# The script says whether the board answered (the app's started marker appears) and shows the app's log.
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "try-on-debian13: run as root (debootstrap, mounts and chroot need it)" >&2
  exit 2
fi
ARCHIVE="${1:-}"
if [ -z "$ARCHIVE" ]; then
  ARCHIVE=$(./scripts/package.sh | tail -n 1)
fi
ARCHIVE=$(cd "$(dirname "$ARCHIVE")" && pwd -P)/$(basename "$ARCHIVE")
ROOT="${BRELL_TRY_ROOT:-$PWD/build/debian13-root}"
MIRROR="${BRELL_TRY_MIRROR:-http://deb.debian.org/debian}"
RUNTIME=$(sed -n 's/^sudo apt install //p' README.md | head -n 1)
if [ -z "$RUNTIME" ]; then
  echo "try-on-debian13: README.md names no 'sudo apt install' line" >&2
  exit 1
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get install -y -q debootstrap
fi
if [ ! -x "$ROOT/usr/bin/apt-get" ]; then
  echo "== debootstrap trixie into $ROOT"
  mkdir -p "$ROOT"
  debootstrap --variant=minbase trixie "$ROOT" "$MIRROR"
fi
mkdir -p "$ROOT/opt/brell-try"
cp "$ARCHIVE" "$ROOT/opt/brell-try/release.tar.gz"
chmod 0755 "$ROOT/opt/brell-try"
chmod 0644 "$ROOT/opt/brell-try/release.tar.gz"

# Inside the new root, as root: the runtime packages, Xvfb, an ordinary user.
cat > "$ROOT/opt/brell-try/inside.sh" <<'INSIDE'
#!/bin/sh
set -eu
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
apt-get update -q >/dev/null
# shellcheck disable=SC2086 # the README's package list, word by word
apt-get install -y -q $1 >/dev/null
apt-get install -y -q --no-install-recommends xvfb xauth >/dev/null
echo "   installed: $(dpkg-query -W -f='${Package} ${Version}' libwebkit2gtk-4.1-0)," \
  "$(dpkg-query -W -f='libc6 ${Version}' libc6)"
id tester >/dev/null 2>&1 || useradd -m -s /bin/sh tester
exec runuser -u tester -- /bin/sh /opt/brell-try/as-user.sh
INSIDE

# As that user: unpack, start under Xvfb, wait for the started marker.
cat > "$ROOT/opt/brell-try/as-user.sh" <<'AS_USER'
#!/bin/sh
set -eu
cd
rm -rf Apps .brell_osk .local/state/Brell_osk
mkdir -p Apps
tar -xzf /opt/brell-try/release.tar.gz -C Apps
APP="$HOME/Apps/Brell_osk.app"
VERSION=$("$APP/Contents/MacOS/brell-osk-install-tool" info-string "$APP/Contents/Info.plist" \
  CFBundleShortVersionString)
MARKER="$HOME/.brell_osk/app-update/started-$VERSION"
echo "== the app $VERSION, as user $(id -un), under Xvfb"
Xvfb :42 -screen 0 1280x900x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
XVFB=$!
sleep 1
DISPLAY=:42 "$APP/Contents/MacOS/Brell_osk" >/tmp/app-output.log 2>&1 &
PID=$!
N=0
while [ "$N" -lt 90 ] && [ ! -f "$MARKER" ] && kill -0 "$PID" 2>/dev/null; do
  sleep 1
  N=$((N + 1))
done
if [ -f "$MARKER" ]; then
  RESULT="the board answered (within $((N + 1)) s): the app starts on Debian 13"
elif kill -0 "$PID" 2>/dev/null; then
  RESULT="the board did not answer within 90 s"
else
  RESULT="the app ended before its board answered"
fi
kill "$PID" 2>/dev/null || true
sleep 2
kill -9 "$PID" 2>/dev/null || true
kill "$XVFB" 2>/dev/null || true
echo "== app.log"
cat "$HOME/.local/state/Brell_osk/app.log" 2>/dev/null || echo "(none)"
echo "== the app's own output (last lines)"
tail -n 20 /tmp/app-output.log
echo "== result: $RESULT"
case "$RESULT" in *answered*) exit 0 ;; *) exit 1 ;; esac
AS_USER

# The rest runs in a mount namespace of its own, so nothing stays mounted afterwards. pivot_root, not a bare
# chroot: the kernel refuses the web sandbox's user namespace to a chrooted process.
echo "== installing the runtime packages: apt install $RUNTIME"
# shellcheck disable=SC2016 # $1 and $2 belong to the inner shell
unshare --mount --fork -- /bin/sh -eu -c '
  mount --make-rprivate /
  mount --bind "$1" "$1"
  mount -t proc proc "$1/proc"
  mount --rbind /sys "$1/sys"
  mount --rbind /dev "$1/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$1/tmp"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  mkdir -p "$1/.old-root"
  cd "$1"
  pivot_root . .old-root
  umount -l /.old-root
  exec chroot . /bin/sh /opt/brell-try/inside.sh "$2"
' sh "$ROOT" "$RUNTIME"
