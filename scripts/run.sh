#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs it. Without a display it runs under a
# private Xvfb and D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" --target vorn-desktop
agent=build/src/shell/vorn-desktop

if [ -z "${DISPLAY:-}" ]; then
  . scripts/xvfb.sh
  start_xvfb DISPLAY -screen 0 1280x1024x24
  export DISPLAY
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- "$agent" "$@"
else
  "$agent" "$@"
fi
