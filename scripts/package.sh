#!/bin/sh
# Builds the app and writes its release archive, build/dist/Brell_osk-<version>-linux-<arch>.tar.gz, which holds
# Brell_osk.app and nothing else. Prints the archive's path.
#
#   scripts/package.sh [--bundle <path>/Brell_osk.app] [--out <folder>] [--check]
#                      [--sign-key <file>] [--url <address>] [--expires-days <N>]
#
#   --bundle        package this bundle as it is, without building
#   --out           the folder for the archive (default build/dist)
#   --check         only check the bundle (links, special files, libraries) and write nothing
#   --sign-key      sign the release with this Ed25519 private key (default: the file BRELL_RELEASE_KEY names) and
#                   write its feed beside the archive, Brell_osk-<version>-linux-<arch>.feed.json
#   --url           the archive's address in the feed (default: its file name, next to the feed)
#   --expires-days  how long the feed stays valid (default 30); scripts/release-feed.mjs renew extends it
#
# The bundle must trust the signing key (its Info.plist BrellUpdatePublicKey); scripts/make-release-key.sh makes
# a key pair.
#
# Every ELF file in the bundle may need only the libraries in RUNTIME_LIBRARIES below: names that Debian 12
# and 13, Ubuntu 22.04 and 24.04 and Fedora 40 and later all ship. A bundle that needs any other library is
# refused, naming the file and the library. The glibc version the bundle needs (taken from the build machine)
# is printed.
#
# A user unpacks the archive anywhere and runs Brell_osk.app/Contents/MacOS/Brell_osk; the CLI stages it for an
# update with `brell-osk app-update stage <archive> --version <version>`.
set -eu
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/package.sh [--bundle <path>/Brell_osk.app] [--out <folder>] [--check] [--sign-key <file>] [--url <address>] [--expires-days <N>]" >&2
  exit 2
}

# The one list of shared libraries a release may need: the C and C++ runtimes, GLib, GTK 3 (with Pango and
# GdkPixbuf, which GTK 3 itself needs), WebKitGTK 4.1 and libsoup 3. ICU, libplist or libxml2 are not here: their names change between these
# distributions.
RUNTIME_LIBRARIES="ld-linux-x86-64.so.2 ld-linux-aarch64.so.1 libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0
librt.so.1 libstdc++.so.6 libgcc_s.so.1
libglib-2.0.so.0 libgobject-2.0.so.0 libgio-2.0.so.0 libgmodule-2.0.so.0
libgtk-3.so.0 libgdk-3.so.0 libpango-1.0.so.0 libgdk_pixbuf-2.0.so.0
libwebkit2gtk-4.1.so.0 libjavascriptcoregtk-4.1.so.0 libsoup-3.0.so.0"

BUNDLE=""
OUT="build/dist"
CHECK_ONLY=0
SIGN_KEY="${BRELL_RELEASE_KEY:-}"
URL=""
EXPIRES=30
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) [ $# -ge 2 ] || usage; BUNDLE="$2"; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; OUT="$2"; shift 2 ;;
    --check) CHECK_ONLY=1; shift ;;
    --sign-key) [ $# -ge 2 ] || usage; SIGN_KEY="$2"; shift 2 ;;
    --url) [ $# -ge 2 ] || usage; URL="$2"; shift 2 ;;
    --expires-days) [ $# -ge 2 ] || usage; EXPIRES="$2"; shift 2 ;;
    *) usage ;;
  esac
done

if [ -z "$BUNDLE" ]; then
  ./scripts/build.sh >&2
  BUNDLE="build/Brell_osk.app"
fi
if [ "$(basename "$BUNDLE")" != "Brell_osk.app" ] || [ ! -d "$BUNDLE" ] || [ -L "$BUNDLE" ]; then
  echo "package: $BUNDLE is not a folder named Brell_osk.app" >&2
  exit 1
fi
ROOT=$(cd "$BUNDLE" && pwd -P)

PLIST="$ROOT/Contents/Info.plist"
TOOL="$ROOT/Contents/MacOS/brell-osk-install-tool"
if [ ! -x "$TOOL" ]; then
  echo "package: $ROOT has no install tool (Contents/MacOS/brell-osk-install-tool)" >&2
  exit 1
fi
VERSION=$("$TOOL" info-string "$PLIST" CFBundleShortVersionString 2>/dev/null || true)
case "$VERSION" in
  "" | *[!0-9.]* | .* | *. | *..*)
    echo "package: $PLIST gives no version of three numbers (\"$VERSION\")" >&2
    exit 1
    ;;
esac
if [ ! -x "$ROOT/Contents/MacOS/Brell_osk" ]; then
  echo "package: $ROOT has no executable" >&2
  exit 1
fi

# The install helper refuses a bundle with an absolute link, a link that leads out of it, or anything but files,
# folders and links: refuse it here first.
if [ -n "$(find "$ROOT" ! -type f ! -type d ! -type l -print | head -n 1)" ]; then
  echo "package: $ROOT holds a special file" >&2
  exit 1
fi
BAD=$(find "$ROOT" -type l -exec sh -c '
  root=$1
  shift
  for l do
    case "$(readlink -- "$l")" in /*) printf "%s\n" "$l"; continue ;; esac
    case "$(readlink -m -- "$l")" in "$root" | "$root"/*) ;; *) printf "%s\n" "$l" ;; esac
  done' sh "$ROOT" {} + | head -n 1)
if [ -n "$BAD" ]; then
  echo "package: $BAD is a link that leads out of the bundle" >&2
  exit 1
fi

# Shared libraries: every ELF file's needed libraries against the list.
ELVES="$(mktemp)"
trap 'rm -f "$ELVES"' EXIT
find "$ROOT" -type f -exec sh -c '
  for f do
    if [ "$(head -c 4 "$f" | od -An -tx1 | tr -d " \n")" = 7f454c46 ]; then printf "%s\n" "$f"; fi
  done' sh {} + > "$ELVES"
LISTED=" $(printf '%s' "$RUNTIME_LIBRARIES" | tr '\n' ' ') "
REFUSED=0
FLOOR=""
while IFS= read -r f; do
  NEEDED=$(objdump -p "$f" | sed -n 's/^ *NEEDED *//p')
  for lib in $NEEDED; do
    case "$LISTED" in
      *" $lib "*) ;;
      *)
        echo "package: ${f#"$ROOT"/} needs $lib, which is not one of the runtime libraries every supported distribution ships" >&2
        REFUSED=1
        ;;
    esac
  done
  FLOOR=$( (printf '%s\n' "$FLOOR"; objdump -T "$f" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//') |
    sed '/^$/d' | sort -V | tail -n 1)
done < "$ELVES"
if [ "$REFUSED" = 1 ]; then
  echo "package: refused; no archive written" >&2
  exit 1
fi
echo "package: the bundle needs glibc ${FLOOR:-(none)} or later and only the listed runtime libraries" >&2
if [ "$CHECK_ONLY" = 1 ]; then
  exit 0
fi

# Signing: the bundle's own runtime runs the signer, and the bundle must trust the key, or its users could not
# check the release after this one.
SIGNER="scripts/release-feed.mjs"
NODE="$ROOT/Contents/Resources/node/bin/node"
if [ -n "$SIGN_KEY" ]; then
  TRUSTED=$("$TOOL" info-string "$PLIST" BrellUpdatePublicKey 2>/dev/null || true)
  SIGNING=$("$NODE" "$SIGNER" public-key "$SIGN_KEY") || exit 1
  if [ "$TRUSTED" != "$SIGNING" ]; then
    echo "package: the bundle trusts the release key \"$TRUSTED\", not the signing key \"$SIGNING\"; build it with -DBRELL_UPDATE_PUBLIC_KEY=$SIGNING" >&2
    exit 1
  fi
fi

ARCH=$(uname -m)
mkdir -p "$OUT"
ARCHIVE="$OUT/Brell_osk-$VERSION-linux-$ARCH.tar.gz"
TMP="$ARCHIVE.tmp.$$"
trap 'rm -f "$TMP" "$ELVES"' EXIT
# Owned by nobody in particular, in a stable order: the same bundle gives the same archive.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$(stat -c %Y "$PLIST")" \
  -C "$(dirname "$ROOT")" -cf - "$(basename "$ROOT")" | gzip -n > "$TMP"
mv "$TMP" "$ARCHIVE"
echo "$ARCHIVE"
if [ -n "$SIGN_KEY" ]; then
  FEED="$OUT/Brell_osk-$VERSION-linux-$ARCH.feed.json"
  if [ -n "$URL" ]; then
    "$NODE" "$SIGNER" sign --key "$SIGN_KEY" --archive "$ARCHIVE" --plist "$PLIST" --url "$URL" \
      --expires-days "$EXPIRES" --out "$FEED"
  else
    "$NODE" "$SIGNER" sign --key "$SIGN_KEY" --archive "$ARCHIVE" --plist "$PLIST" --expires-days "$EXPIRES" \
      --out "$FEED"
  fi
fi
