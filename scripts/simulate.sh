#!/usr/bin/env bash
# The seeded simulation of one account (app/core/sim/): the real engine, exchange adapter and
# store against the fake exchange, with faults and a user from the seed, every money rule checked
# after every step. Builds morvik-simulate (preset default, or MORVIK_SIM_PRESET) unless
# MORVIK_SIM_BIN names one, then runs the seeds split over MORVIK_SIM_PROCS processes (the
# machine's cores unless set). A broken rule prints one line that replays it; the exit status is
# then 1.
#   scripts/simulate.sh                          the standing budget (below)
#   scripts/simulate.sh --seeds N --days D       seeds 1..N, D days each (and the calm days)
#   scripts/simulate.sh --seed S --days D        one seed (add --trace for every step)
set -euo pipefail
cd "$(dirname "$0")/.."

# The standing budget, a stage of scripts/test.sh: within two minutes on two cores.
ci_budget=(--seeds 48 --days 240)

args=("$@")
if ((${#args[@]} == 0)); then args=("${ci_budget[@]}"); fi

bin=${MORVIK_SIM_BIN:-}
if [ -z "$bin" ]; then
  preset=${MORVIK_SIM_PRESET:-default}
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target morvik_simulate -j "${MORVIK_SIM_JOBS:-$(nproc)}" >/dev/null
  bin=build/$preset/app/core/morvik-simulate
fi

# One seed, or a single process asked for: run as given.
seeds=0 first=1 days=60 rest=()
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --seeds) seeds=${args[i + 1]}; i=$((i + 1)) ;;
    --first) first=${args[i + 1]}; i=$((i + 1)) ;;
    --days) days=${args[i + 1]}; i=$((i + 1)) ;;
    --seed) exec "$bin" "${args[@]}" ;;
    *) rest+=("${args[i]}") ;;
  esac
done
procs=${MORVIK_SIM_PROCS:-$(nproc)}
((procs > seeds)) && procs=$seeds
((procs < 1)) && procs=1

start=$SECONDS
status=0
pids=() logs=()
per=$(((seeds + procs - 1) / procs))
for ((p = 0; p < procs; p++)); do
  from=$((first + p * per))
  count=$((seeds - p * per))
  ((count > per)) && count=$per
  ((count <= 0)) && break
  log=$(mktemp)
  logs+=("$log")
  "$bin" --first "$from" --seeds "$count" --days "$days" "${rest[@]}" >"$log" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[i]}" || status=1
  cat "${logs[i]}"
  rm -f "${logs[i]}"
done
elapsed=$((SECONDS - start))
seed_days=$((seeds * (days + 4)))
echo "simulation: $seeds seeds x $days days in $elapsed s on $procs processes" \
  "($((elapsed > 0 ? seed_days / elapsed : seed_days)) seed-days/s)"
exit "$status"
