#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the shell.
set -euo pipefail
PKGS="build-essential cmake pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1
      libsodium-dev libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libbrotli-dev libgumbo-dev libre2-dev libgtest-dev
      xvfb xauth dbus dbus-x11 python3-dbusmock python3-gi minisign at-spi2-core x11-utils xdotool openbox imagemagick desktop-file-utils gdb"
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $PKGS 2>/dev/null | grep -c "install ok installed" || true)
if [ "$installed" != "$(echo $PKGS | wc -w)" ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq $PKGS >/dev/null
fi
