#!/usr/bin/env bash
# The whole test run on a fresh Debian 12 machine: installs what is missing, then configures, builds
# and tests the default and the sanitizer presets, runs the tests of the code that several threads
# share under ThreadSanitizer, checks formatting and the layers, runs the Windows build under wine,
# the page tests in Chromium and each fuzz target for a short bounded time (built with the
# sanitizer build). Each stage prints its elapsed time ("-- stage: N s") and
# the run its total, so that the log shows where the time goes. The builds are those of the ci and
# ci-asan presets: the default and asan presets made for one whole build instead of for edits (no
# debug information nobody reads in a test run, line tables staying for the sanitizers' reports;
# each library compiled from combined sources; the tests' own files at -O1 while the code under
# test keeps -O2; lld as the linker).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

stage "install"
bash scripts/install-deps.sh
jobs=$(nproc)
# The three builds need some 8 GB together, or 5 GB where each is removed once its tests have
# passed (MORVIK_DISCARD_BUILDS=1, as CI runs it); a full disk stops a compiler or linker with an
# I/O error in the middle of the run, so the run says first how much room there is.
mkdir -p build
free_gb=$(df -Pk build | awk 'NR == 2 {printf "%.1f", $4 / 1048576}')
echo "disk: $free_gb GB free for build/"
if awk -v f="$free_gb" 'BEGIN {exit !(f < 9)}'; then
  echo "!! only $free_gb GB free for build/: the builds need about 8 GB (5 with MORVIK_DISCARD_BUILDS=1)"
fi
# discard_build DIR: removes a build folder whose tests have passed, where the run is asked to.
discard_build() {
  if [ "${MORVIK_DISCARD_BUILDS:-0}" = 1 ]; then rm -rf "$1"; fi
}

stage "format check"
mapfile -t sources < <(git ls-files '*.h' '*.cpp' 2>/dev/null || find . -name '*.h' -o -name '*.cpp')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

stage "layer check"
# Every include against the table of which folder may include which (scripts/layers.txt).
python3 scripts/check_layers.py

# The page tests: the four UI files in Debian's Chromium with a fake desktop host; screenshots go
# to build/ui-screenshots. Before them, the lint of the same files (eslint with fault rules only,
# testing/ui/eslint.config.js): any finding fails the run. They share nothing with the builds and
# spend most of their time waiting on the browser, so they run beside them.
ui_tests() {
  cd testing/ui && npm ci --no-audit --no-fund --loglevel=error && npm run --silent lint && node --test
}
stage_bg "ui" ui_tests

# The Windows cross build (its libraries, the SDK, the program and its tests) shares nothing with
# the Linux builds either. It runs beside the Linux stages at the lowest priority, so that it takes
# the cores the Linux tests leave idle while they wait on their timers and peers, and yields them
# whenever a Linux build or test wants them; its tests under wine run after the Linux stages.
stage_bg "windows: build" nice -n 19 env MORVIK_WINDOWS_PART=build bash scripts/test-windows.sh

# The fuzz targets' short runs. A target fails the run when it exits non-zero (any sanitizer report
# stops it) or leaves an input behind; its whole report is printed and the inputs stay in
# build/fuzz/findings/. Each target runs on one core for its full time; as many run at once as
# there are cores. The targets are built with the sanitizer build (below), whose libraries carry
# the fuzzer's coverage instrumentation: one build of the libraries with the sanitizers instead of
# two.
fuzz_one() {
  local bin=$1 name=$2 corpus work findings log status=0
  corpus="fuzz/corpus/$name"
  work=$(mktemp -d)
  findings="build/fuzz/findings/$name"
  rm -rf "$findings" && mkdir -p "$findings"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  log="$work.log"
  "$bin/$name" -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$findings/" "$work" >"$log" 2>&1 || status=$?
  if ((status != 0)) || [ -n "$(ls -A "$findings")" ]; then
    cat "$log"
    echo "!! $name failed (exit status $status); inputs kept in $findings:"
    ls -l "$findings"
    status=1
  else
    echo "-- $name: $(tail -n 1 "$log")"
  fi
  rm -rf "$work" "$log"
  return "$status"
}
# fuzz_runs BIN: every target of fuzz/, built in the folder BIN.
fuzz_runs() {
  local bin=$1 name target
  local -a failed=() pending=() batch=()
  for target in fuzz/*_fuzz.cpp; do pending+=("$(basename "$target" .cpp)"); done
  while ((${#pending[@]})); do
    batch=("${pending[@]:0:jobs}")
    pending=("${pending[@]:jobs}")
    local -A pid=() out=()
    for name in "${batch[@]}"; do
      out[$name]=$(mktemp)
      fuzz_one "$bin" "$name" >"${out[$name]}" 2>&1 &
      pid[$name]=$!
    done
    for name in "${batch[@]}"; do
      wait "${pid[$name]}" || failed+=("$name")
      cat "${out[$name]}"
      rm -f "${out[$name]}"
    done
    unset pid out
  done
  if ((${#failed[@]})); then
    echo "fuzz targets with findings: ${failed[*]}"
    return 1
  fi
}

# The desktop and end-to-end programs run once, in the sanitizer build (its preset turns them on):
# under ASan+UBSan they find faults their plain run does not, and two runs of them do not fit the
# test run's time. The plain build leaves them out; the Windows build still builds and runs the
# optimised program. The ci preset itself keeps them for people's builds.
# No stage runs the benchmarks, so the test run does not build them.
# The seeded simulation (its budget and its fixed-seed histories) runs in the plain build only: it
# checks the engine's decisions, and under ASan its histories take some twenty times as long.
declare -A configure_options=([ci]="-DMORVIK_E2E_TESTS=OFF -DMORVIK_BENCH=OFF"
  [ci-asan]="-DMORVIK_SIM=OFF")
# The credential-store tests need a session bus and an unlocked keyring; the wrapper gives the
# whole test run one of each and stops them afterwards.
for preset in ci ci-asan; do
  stage "$preset: configure and build"
  # shellcheck disable=SC2086 # the options are separate words
  cmake --preset "$preset" ${configure_options[$preset]} >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset: test"
  bash scripts/with-keyring.sh ctest --preset "$preset" -j "$(test_jobs "$jobs")"
  # The seeded simulation's standing budget, on the plain build's program: a broken money rule
  # fails the run with the line that replays it.
  if [ "$preset" = ci ]; then
    stage "simulation"
    MORVIK_SIM_BIN="build/$preset/app/core/morvik-simulate" MORVIK_SIM_PROCS="$jobs" \
      bash scripts/simulate.sh
  fi
  if [ "$preset" = ci-asan ] && compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
    stage "fuzz: short runs"
    fuzz_runs "build/$preset/fuzz"
  fi
  discard_build "build/$preset"
done
stage_end

# ThreadSanitizer over the tests of the code that more than one thread touches, built from those
# test programs and the libraries they link only, with testing/sanitizers/tsan.supp; any report
# fails the run (scripts/tsan.sh --ci; it prints its own stages). The planted race must still be
# reported under the suppressions. A report fails the run at its end: the Windows stages still run
# and print their times, so that a race does not hide what they would find.
tsan_status=0
bash scripts/tsan.sh --ci || tsan_status=$?
if ((tsan_status == 0)); then discard_build build/tsan; fi

# The Windows build: the core and the shell cross-compiled with mingw-w64 (built beside the stages
# above), tested under wine. It prints its own stages.
stage_join "windows: build"
MORVIK_WINDOWS_PART=test bash scripts/test-windows.sh
discard_build build/windows

stage_end
stage_join "ui"
stages_done
if ((tsan_status != 0)); then
  echo "!! tsan failed (exit status $tsan_status): a ThreadSanitizer report or a failed test, above"
  exit "$tsan_status"
fi
echo "all tests passed"
