# Sourced by the scripts: start_xvfb VAR [Xvfb options...] starts a private Xvfb on a display
# number the server picks itself (-displayfd: never one another X server may hold), waits until it
# accepts clients and sets VAR to ":N". The server ends with the calling script.
start_xvfb() {
  local var=$1; shift
  local f
  f=$(mktemp)
  Xvfb -displayfd 3 -nolisten tcp "$@" 3>"$f" >/dev/null 2>&1 &
  local pid=$!
  _vorn_xvfb_pids+=("$pid")
  trap 'kill "${_vorn_xvfb_pids[@]}" 2>/dev/null || true' EXIT
  # Xvfb writes the number once it listens; a server that ends first failed.
  local waited=0
  while [ ! -s "$f" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then rm -f "$f"; echo "Xvfb did not start" >&2; return 1; fi
    if [ "$waited" -ge 600 ]; then rm -f "$f"; echo "Xvfb gave no display in 60 s" >&2; return 1; fi
    sleep 0.1; waited=$((waited + 1))
  done
  printf -v "$var" ':%s' "$(tr -dc '0-9' <"$f")"
  rm -f "$f"
}
_vorn_xvfb_pids=()
