#!/usr/bin/env bash
# The Windows program run whole under wine: the sandbox build of morvik.exe with the stand-in
# WebView2 runtime beside it, against the fakes, on a display and a tray host of its own, in a
# wine prefix of its own (testing/webview2_standin/windows_e2e_test.py). Needs the windows
# preset built (scripts/test-windows.sh builds it). Bounded: the test gives up after 900 s, and
# this script ends it after 1200 s whatever happens.
#
# Usage: scripts/windows-e2e.sh [test arguments, e.g. --only first_start,get_app_state]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/windows
program_dir="$build/testing/webview2_standin/program"
for f in morvik-sandbox.exe morvik-fakes.exe WebView2Loader.dll; do
  [ -f "$program_dir/$f" ] || { echo "windows-e2e: $program_dir/$f is not built" >&2; exit 1; }
done
exec timeout --kill-after=30 1200 python3 testing/webview2_standin/windows_e2e_test.py \
  --program-dir "$program_dir" --ui ui --artifacts "$build/e2e-artifacts/windows" "$@"
