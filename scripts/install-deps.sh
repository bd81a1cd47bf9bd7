#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libnng-dev libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates util-linux procps
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-1 libbrotli-dev libx11-dev
  xvfb dbus dbus-x11 desktop-file-utils libglib2.0-bin
  chromium
  xvfb x11-utils openbox x11-apps wmctrl xdotool imagemagick scrot
  clang libclang-rt-14-dev
  python3
)

# Node.js and npm run the control page's browser tests and the browser bridge's stand-in server; a
# machine that has them already keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core for the control page's browser tests, exactly as the lock file pins it. It drives
# Debian's chromium; it must never download a browser of its own.
page_tests="$(dirname "$0")/../tests/ui"
if [ ! -f "$page_tests/node_modules/.package-lock.json" ] ||
   [ "$page_tests/package-lock.json" -nt "$page_tests/node_modules/.package-lock.json" ]; then
  (cd "$page_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
