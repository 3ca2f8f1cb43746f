#!/bin/sh
# Builds the app and writes its release archive, build/dist/Brell_osk-<version>-linux-<arch>.tar.gz, which holds
# Brell_osk.app and nothing else. Prints the archive's path.
#
#   scripts/package.sh [--bundle <path>/Brell_osk.app] [--out <folder>]
#
#   --bundle   package this bundle as it is, without building
#   --out      the folder for the archive (default build/dist)
#
# A user unpacks the archive anywhere and runs Brell_osk.app/Contents/MacOS/Brell_osk; the CLI stages it for an
# update with `brell-osk app-update stage <archive> --version <version>`.
set -eu
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/package.sh [--bundle <path>/Brell_osk.app] [--out <folder>]" >&2
  exit 2
}

BUNDLE=""
OUT="build/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) [ $# -ge 2 ] || usage; BUNDLE="$2"; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; OUT="$2"; shift 2 ;;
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
VERSION=$(xmllint --nonet --xpath \
  "string(/plist/dict/key[.='CFBundleShortVersionString'][1]/following-sibling::*[1][self::string])" \
  "$PLIST" 2>/dev/null || true)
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

ARCH=$(uname -m)
mkdir -p "$OUT"
ARCHIVE="$OUT/Brell_osk-$VERSION-linux-$ARCH.tar.gz"
TMP="$ARCHIVE.tmp.$$"
trap 'rm -f "$TMP"' EXIT
# Owned by nobody in particular, in a stable order: the same bundle gives the same archive.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$(stat -c %Y "$PLIST")" \
  -C "$(dirname "$ROOT")" -cf - "$(basename "$ROOT")" | gzip -n > "$TMP"
mv "$TMP" "$ARCHIVE"
trap - EXIT
echo "$ARCHIVE"
