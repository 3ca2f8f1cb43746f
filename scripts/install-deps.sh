#!/bin/sh
# Installs the Debian packages that building, running and testing the app need.
# Safe to run again: packages already present are skipped. A script that has run it and then runs others that
# would run it again exports BRELL_DEPS_CHECKED=1, and they skip it: it runs once per command.
set -eu
if [ "${BRELL_DEPS_CHECKED:-}" = 1 ]; then
  exit 0
fi

PACKAGES="build-essential cmake ninja-build pkg-config clang-format git \
libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libsoup-3.0-dev \
libgtest-dev libgmock-dev libbenchmark-dev \
xvfb xauth xdotool x11-utils imagemagick procps psmisc dbus-x11 \
shellcheck libxml2-utils curl ca-certificates python3-gi gir1.2-glib-2.0 libglib2.0-bin dbus-daemon \
sway grim desktop-file-utils"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$(echo "$missing" | tr -d ' ')" ]; then
  echo "installing:$missing"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
