#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs it. Without a display it runs under a
# private Xvfb and D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vorn-desktop
agent=build/src/shell/vorn-desktop

if [ -z "${DISPLAY:-}" ]; then
  display=":${VORN_XVFB_DISPLAY:-99}"
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY="$display"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  dbus-run-session -- "$agent" "$@"
else
  "$agent" "$@"
fi
