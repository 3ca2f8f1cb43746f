#!/bin/sh
# Makes a new release key pair for signing release feeds.
#
#   scripts/make-release-key.sh <private-key-file>
#
# Writes the Ed25519 private key to the file (mode 0600; an existing file is never replaced) and prints the public
# key. Keep the private key out of the repository, somewhere only the person who releases can read. Build the app
# with the public key so that it trusts releases signed with this key:
#
#   cmake -B build -DBRELL_UPDATE_PUBLIC_KEY=<printed key>
set -eu
if [ $# -ne 1 ]; then
  echo "usage: scripts/make-release-key.sh <private-key-file>" >&2
  exit 2
fi
HERE=$(cd "$(dirname "$0")" && pwd)
KEY=$(node "$HERE/release-feed.mjs" keygen "$1")
echo "private key: $1" >&2
echo "public key (BRELL_UPDATE_PUBLIC_KEY): $KEY" >&2
printf '%s\n' "$KEY"
