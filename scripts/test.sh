#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test under a private X
# server with hermetic per-user folders. Each test that needs D-Bus starts
# its own private bus.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || { echo "could not install the packages"; exit 1; }
scripts/build.sh >/dev/null || { scripts/build.sh 2>&1 | tail -40; echo "the build failed"; exit 1; }

W=$(mktemp -d /tmp/kestrune-ci.XXXXXX)
XPID=""
WMPID=""
cleanup() { kill $WMPID $XPID 2>/dev/null; wait 2>/dev/null; rm -rf "$W"; }
trap cleanup EXIT
export XDG_RUNTIME_DIR=$W/run XDG_CACHE_HOME=$W/cache XDG_DATA_HOME=$W/data XDG_CONFIG_HOME=$W/config
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$W/display" 2>"$W/xvfb.log" &
XPID=$!
for _ in $(seq 100); do [ -s "$W/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$W/display")
# A window manager, so that window states (full screen, minimized, moves)
# behave as on a desktop.
openbox --sm-disable >"$W/openbox.log" 2>&1 &
WMPID=$!
# No session or system bus of the machine's: tests bring their own.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$W/no-session-bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$W/no-system-bus"

cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"
