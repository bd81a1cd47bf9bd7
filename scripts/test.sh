#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test.
# VORN_SANITIZE=1 builds a second tree under AddressSanitizer + UndefinedBehaviorSanitizer and
# runs the tests there too (every room but the shell: VORN_SANITIZE_ROOMS in CMakeLists.txt).
# Run as root (as CI is), the cases that need a user without root's rights run in a pass of their
# own as nobody. Each build and test pass prints its time (scripts/phase.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/phase.sh
. scripts/xvfb.sh

./scripts/install-deps.sh

jobs=$(nproc)
# ccache, when the machine has it, makes a rebuild of unchanged files nearly free; nothing needs it.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Optimised, without debug information: it compiles and links faster and takes a fraction of the
# disk (build it with -DCMAKE_BUILD_TYPE=RelWithDebInfo in a tree of your own to debug).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  "${launcher[@]}" >/dev/null
phase "build: normal tree" cmake --build build -j "$jobs"

# GUI tests need a display; start a private Xvfb when none is there and the server is installed.
# The window tests get a display of their own, where they run a window manager
# (tests/desktop/x11/x11_fixture.hpp), so openbox never manages the GUI tests' windows.
if command -v Xvfb >/dev/null 2>&1; then
  if [ -z "${DISPLAY:-}" ]; then
    start_xvfb DISPLAY -screen 0 1280x1024x24
    export DISPLAY
  fi
  if [ -z "${VORN_TEST_DISPLAY:-}" ]; then
    start_xvfb VORN_TEST_DISPLAY -screen 0 800x600x24
    export VORN_TEST_DISPLAY
  fi
fi

# The tray tests talk to the session bus; give them a private one when none is there.
run_ctest() {
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
    dbus-run-session -- ctest "$@"
  else
    ctest "$@"
  fi
}

# Cases that root would pass without their behaviour (root reads and writes any file): they skip
# as root, and when this script runs as root they run here as nobody instead, in a folder of its
# own. Each entry: test program (in a tree) and its cases.
unprivileged_cases=(
  "tests/commands/commands_tests:FilePermissionsInner.*"
  "tests/desktop/desktop_tests:WindowsInner.*"
)
unprivileged_regex='^(FilePermissionsInner|WindowsInner)\.'
ctest_skip=()
as_root=0
if [ "$(id -u)" -eq 0 ]; then as_root=1; ctest_skip=(-E "$unprivileged_regex"); fi

run_unprivileged() {
  local tree=$1 dir out failed=0 entry bin filter
  dir=$(mktemp -d)
  chown nobody:nogroup "$dir"
  for entry in "${unprivileged_cases[@]}"; do
    bin="$PWD/$tree/${entry%%:*}"
    filter=${entry#*:}
    if [ ! -x "$bin" ]; then continue; fi
    if out=$(cd "$dir" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
               env HOME="$dir" TMPDIR="$dir" "$bin" --gtest_filter="$filter" 2>&1); then
      if grep -q '^\[  SKIPPED \]' <<<"$out"; then failed=1; fi
    else
      failed=1
    fi
    if [ "$failed" -ne 0 ]; then echo "$out"; else grep -E '^\[(       OK|  PASSED) \]' <<<"$out"; fi
  done
  rm -rf "$dir"
  return "$failed"
}

if [ "${VORN_SANITIZE:-0}" = "1" ]; then
  # No debug information and no optimisation: the tree compiles and links far faster, and the
  # sanitizers' reports still name each frame's function (from the symbol table).
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
    -DVORN_SANITIZE=ON -DVORN_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  phase "build: sanitizer tree" cmake --build build-asan -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
  phase "tests: sanitizer tree" run_ctest --test-dir build-asan -j "$jobs" --output-on-failure "${ctest_skip[@]}"
  if [ "$as_root" -eq 1 ]; then phase "tests: sanitizer tree, as nobody" run_unprivileged build-asan; fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

phase "tests: normal tree" run_ctest --test-dir build -j "$jobs" --output-on-failure "${ctest_skip[@]}"
if [ "$as_root" -eq 1 ]; then phase "tests: normal tree, as nobody" run_unprivileged build; fi
