#!/usr/bin/env bash
# Installs what the build needs, builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/src/shell/vorn-desktop ]; then
  exec build/src/shell/vorn-desktop "$@"
fi
echo "The agent's entry point is not built yet: the application shell comes in a later step."
