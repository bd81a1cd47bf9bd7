#!/usr/bin/env bash
# The layering check passes on a tree that keeps the room order and fails, naming the file, on a
# planted upward include and on a GTK header outside the shell.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
check="$repo/.ci/check-layers"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

grep '^set(VORN_ROOMS ' "$repo/CMakeLists.txt" >"$tmp/CMakeLists.txt"
mkdir -p "$tmp/src/core" "$tmp/src/link" "$tmp/src/kicad" "$tmp/src/shell"
printf '#pragma once\n#include <string>\n' >"$tmp/src/core/a.hpp"
printf '#include "core/a.hpp"\n#include "kiapi/common/envelope.pb.h"\n' >"$tmp/src/kicad/b.cpp"
printf '#include "kicad/b.hpp"\n#include <gtk/gtk.h>\n' >"$tmp/src/shell/c.cpp"

"$check" "$tmp" >"$tmp/out" 2>&1 || fail "a tree in order was refused: $(cat "$tmp/out")"

# An upward include: core may include nothing of ours.
printf '#include "core/a.hpp"\n  #  include "link/session.hpp"\n' >"$tmp/src/core/planted.cpp"
if "$check" "$tmp" >"$tmp/out" 2>&1; then fail "the upward include passed"; fi
grep -q "src/core/planted.cpp:2: room 'core' includes the later room 'link'" "$tmp/out" ||
  fail "the refusal does not name the include: $(cat "$tmp/out")"
rm "$tmp/src/core/planted.cpp"

# One room up is as wrong as many.
printf '#include "kicad/b.hpp"\n' >"$tmp/src/link/planted.hpp"
if "$check" "$tmp" >"$tmp/out" 2>&1; then fail "link including kicad passed"; fi
rm "$tmp/src/link/planted.hpp"

# GTK belongs to the shell.
printf '#include <gtk/gtk.h>\n' >"$tmp/src/kicad/planted.cpp"
if "$check" "$tmp" >"$tmp/out" 2>&1; then fail "a GTK header in kicad passed"; fi
grep -q "src/kicad/planted.cpp:1:" "$tmp/out" || fail "the GTK refusal does not name the file: $(cat "$tmp/out")"
rm "$tmp/src/kicad/planted.cpp"

# And the repository itself keeps the order.
"$check" "$repo" || fail "the repository breaks the room order"
echo "ok"
