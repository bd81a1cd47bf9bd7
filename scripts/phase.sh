# Sourced by the scripts: `phase NAME COMMAND...` runs COMMAND and prints how long it took, so a
# slow phase shows in every log; with VORN_PHASE_LOG set, each phase also goes to that file
# (.ci/run prints them all at the end). Returns COMMAND's status.
phase() {
  local name=$1; shift
  local start=$SECONDS status=0
  echo "== $name"
  "$@" || status=$?
  local line
  printf -v line '%-40s %6d s' "$name" $((SECONDS - start))
  [ "$status" -eq 0 ] || line+="  (failed: exit $status)"
  echo "== $line"
  if [ -n "${VORN_PHASE_LOG:-}" ]; then echo "$line" >>"$VORN_PHASE_LOG"; fi
  return "$status"
}
