# Stage timing for the test scripts, sourced by them: `stage NAME` ends the stage under way,
# printing its elapsed time, and starts NAME; `stage_end` ends it; `stages_done` ends the last one
# and prints the script's total. Stages run in the background by `stage_bg` print their own time
# when joined with `stage_join`, with their whole output, so the log shows where the time goes.

_stage_name=
_stage_start=0
_stages_start=$SECONDS

stage() {
  stage_end
  _stage_name=$1
  _stage_start=$SECONDS
  echo "== $1"
}

stage_end() {
  if [ -n "$_stage_name" ]; then
    echo "-- $_stage_name: $((SECONDS - _stage_start)) s"
    _stage_name=
  fi
}

stages_done() {
  stage_end
  echo "-- ${1:-total}: $((SECONDS - _stages_start)) s"
}

# stage_bg NAME COMMAND...: runs COMMAND in the background, its output kept in a log until joined.
# A script that ends early (set -e) stops the stages still running beside it.
declare -A _bg_pid=() _bg_log=()
_stages_kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do _stages_kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
_stages_stop_bg() {
  local pid
  for pid in "${_bg_pid[@]}"; do _stages_kill_tree "$pid"; done
}
stage_bg() {
  local name=$1 log
  shift
  ((${#_bg_pid[@]})) || trap _stages_stop_bg EXIT
  log=$(mktemp)
  (
    start=$SECONDS
    echo "== $name (side by side)"
    status=0
    "$@" || status=$?
    echo "-- $name: $((SECONDS - start)) s (side by side)"
    exit "$status"
  ) >"$log" 2>&1 &
  _bg_pid[$name]=$!
  _bg_log[$name]=$log
}

# stage_join NAME: waits for a background stage, prints its output and fails as it failed.
stage_join() {
  local name=$1 status=0
  wait "${_bg_pid[$name]}" || status=$?
  cat "${_bg_log[$name]}"
  rm -f "${_bg_log[$name]}"
  unset "_bg_pid[$name]" "_bg_log[$name]"
  if ((status != 0)); then
    echo "!! $name failed (exit status $status)"
    return "$status"
  fi
}

# test_jobs CORES: how many tests run at once. Most tests wait on timers, loopback peers, the web
# engine or wine's start rather than compute, so at least four, however few the cores.
test_jobs() {
  echo $(($1 < 4 ? 4 : $1))
}
