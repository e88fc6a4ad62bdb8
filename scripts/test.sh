#!/usr/bin/env bash
# The whole test run on a fresh Debian 12 machine: installs what is missing, then configures, builds
# and tests the default and the sanitizer presets, checks formatting and the layers and runs each
# fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

echo "== format check"
mapfile -t sources < <(git ls-files '*.h' '*.cpp' 2>/dev/null || find . -name '*.h' -o -name '*.cpp')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

echo "== layer check"
# Every include against the table of which folder may include which (scripts/layers.txt).
python3 scripts/check_layers.py

# The credential-store tests need a session bus and an unlocked keyring; the wrapper gives the
# whole test run one of each and stops them afterwards.
for preset in default asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  bash scripts/with-keyring.sh ctest --preset "$preset" -j "$jobs"
done

# The Windows build: the core and the shell cross-compiled with mingw-w64, tested under wine.
bash scripts/test-windows.sh

echo "== ui"
# The page tests: the four UI files in Debian's Chromium with a fake desktop host; screenshots go
# to build/ui-screenshots. Before them, the lint of the same files (eslint with fault rules only,
# testing/ui/eslint.config.js): any finding fails the run.
(cd testing/ui && npm ci --no-audit --no-fund --loglevel=error && npm run --silent lint && node --test)

if compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
  echo "== fuzz: build and short runs"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  # A target fails the run when it exits non-zero (any sanitizer report stops it) or leaves an
  # input behind; its whole report is printed and the inputs stay in build/fuzz/findings/.
  fuzz_failed=()
  for target in fuzz/*_fuzz.cpp; do
    name=$(basename "$target" .cpp)
    corpus="fuzz/corpus/$name"
    work=$(mktemp -d)
    findings="build/fuzz/findings/$name"
    rm -rf "$findings" && mkdir -p "$findings"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    log="$work.log"
    echo "-- $name"
    status=0
    "build/fuzz/fuzz/$name" -max_total_time=20 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$findings/" "$work" >"$log" 2>&1 || status=$?
    if ((status != 0)) || [ -n "$(ls -A "$findings")" ]; then
      cat "$log"
      echo "!! $name failed (exit status $status); inputs kept in $findings:"
      ls -l "$findings"
      fuzz_failed+=("$name")
    else
      tail -n 1 "$log"
    fi
    rm -rf "$work" "$log"
  done
  if ((${#fuzz_failed[@]})); then
    echo "fuzz targets with findings: ${fuzz_failed[*]}"
    exit 1
  fi
fi
echo "all tests passed"
