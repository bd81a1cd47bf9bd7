#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# for a fixed time on a copy of its seed corpus, several at once. A crash fails the run and leaves
# the input under build-fuzz/findings/.
#   scripts/fuzz.sh [seconds per target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-20}
shift || true
jobs=${VORN_FUZZ_JOBS:-$(nproc)}

. scripts/phase.sh
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Line tables only: a finding's stack still names file and line, and the tree builds faster.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
phase "build: fuzz tree" cmake --build build-fuzz -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/tests/fuzz/*_fuzz; do targets+=("$(basename "$f" _fuzz)"); done
fi

work=build-fuzz/runs
rm -rf "$work"
mkdir -p "$work" build-fuzz/findings

run_one() {
  local t=$1 secs=$2 work=$3
  local corpus="$work/$t"
  mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$t" ] && cp -r "tests/fuzz/corpus/$t/." "$corpus/"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "build-fuzz/tests/fuzz/${t}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/${t}-" \
       "$corpus" >"$work/$t.log" 2>&1; then
    echo "$t: $(grep -m1 -o 'number_of_executed_units: [0-9]*' "$work/$t.log" | cut -d' ' -f2) runs, no finding"
  else
    echo "$t: FINDING (see $work/$t.log)"
    grep -E 'ERROR|SUMMARY|artifact' "$work/$t.log" | head -5
    return 1
  fi
}
export -f run_one

run_all() {
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$secs" "$work"
}
phase "fuzz: ${#targets[@]} targets, ${secs} s each" run_all
