#!/usr/bin/env bash
# The unit and integration tests under ThreadSanitizer: the tsan preset's clang 19 build in
# build/tsan, its tests run with testing/sanitizers/tsan.supp, which hides only what the system
# libraries built without the sanitizer do among their own threads; the checks of that file
# (label "sanitizer") run with them. Any report fails its test and the script. Not part of
# scripts/test.sh. MORVIK_JOBS sets how many compilers run at once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh

# The suppressions name a function of spdlog's, which only a symbolized report shows: clang 19's
# runtime runs Debian's llvm-symbolizer-19.
if ! command -v llvm-symbolizer-19 >/dev/null; then
  echo "tsan: llvm-symbolizer-19 is missing (apt-get install llvm-19)" >&2
  exit 1
fi
jobs=${MORVIK_JOBS:-$(nproc)}
stage "tsan: configure and build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
stage "tsan: test"
bash scripts/with-keyring.sh ctest --preset tsan -j "$(test_jobs "$jobs")"
stages_done
echo "no ThreadSanitizer report"
