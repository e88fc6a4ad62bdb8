#!/usr/bin/env bash
# The Windows run of the tests: the libraries cross-built once and cached
# (scripts/build-mingw-deps.sh), the windows preset configured and built, morvik.exe started under
# wine, then every test executable run under wine in a wine prefix made fresh for this run (its
# wineserver stopped at the end). Prints the number of test executables and test cases, and the
# tests that need POSIX or the Linux desktop and so are not part of the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${MORVIK_JOBS:-$(nproc)}
build=build/windows

echo "== windows: cross-built libraries"
bash scripts/build-mingw-deps.sh -j "$jobs" >/dev/null

# The fresh prefix is made while the program builds. A persistent wineserver keeps each test's
# wine start short; it is stopped, and the prefix removed, however the run ends.
wine_root=$(mktemp -d)
export WINEPREFIX="$wine_root/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_root"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >"$wine_root/wineboot.log" 2>&1 &
boot=$!

echo "== windows: configure and build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
wait "$boot" || { cat "$wine_root/wineboot.log" >&2; exit 1; }

echo "== windows: morvik.exe under wine"
# This build has no page host: the program starts, finds that its window cannot be shown, says so
# and ends with a failure status, as it does whenever its desktop framework cannot start.
status=0
out=$(scripts/wine-run.sh "$build/morvik.exe" 2>&1) || status=$?
printf '%s\n(exit status %s)\n' "$out" "$status"
if ((status == 0)) || ! grep -q "페이지 호스트(WebView2)가 없어 창을 띄울 수 없음" <<<"$out"; then
  echo "windows: morvik.exe did not start and end as expected" >&2
  exit 1
fi

echo "== windows: test under wine"
reports="$build/gtest-reports"
rm -rf "$reports"
GTEST_OUTPUT="xml:gtest-reports/" ctest --preset windows -j "$jobs"

executables=$(find "$reports" -name '*.xml' | wc -l)
cases=$(sed -n 's/^<testsuites tests="\([0-9]*\)".*/\1/p' "$reports"/*.xml | awk '{n += $1} END {print n + 0}')
skipped=$(grep -ho 'result="skipped"' "$reports"/*.xml | wc -l || true)
echo "windows: $executables test executables, $cases test cases ($skipped skipped), all passed"
echo "windows: tests that need POSIX or the Linux desktop, not built for Windows:"
sed 's/^/  /' "$build/posix-only-tests.txt"

echo "== windows: the tray icon and notifications under wine with a tray host"
# Wine's shell takes a notification-area icon only with a display and a tray host, so the tray
# test, which skipped its icon cases above, runs again with Xvfb and trayer, and must pass there.
# Wine's desktop process was started without a display: the wineserver is stopped so that the
# next one starts with it.
tray_test="$build/platform/platform_windows_tray_windows_test.exe"
tray_host_pids=()
stop_tray_host() {
  ((${#tray_host_pids[@]})) && kill "${tray_host_pids[@]}" 2>/dev/null || true
  cleanup
}
trap stop_tray_host EXIT
wineserver -k 2>/dev/null || true
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$wine_root/display" 2>"$wine_root/xvfb.log" &
tray_host_pids+=($!)
for _ in $(seq 300); do [ -s "$wine_root/display" ] && break; sleep 0.1; done
[ -s "$wine_root/display" ] || { cat "$wine_root/xvfb.log" >&2; echo "windows: Xvfb did not start" >&2; exit 1; }
tray_display=":$(head -n1 "$wine_root/display")"
DISPLAY=$tray_display trayer --edge top --widthtype request >"$wine_root/trayer.log" 2>&1 &
tray_host_pids+=($!)
for _ in $(seq 300); do
  DISPLAY=$tray_display xwininfo -root -tree 2>/dev/null | grep -q '("trayer" "Trayer")' && break
  sleep 0.1
done
DISPLAY=$tray_display xwininfo -root -tree 2>/dev/null | grep -q '("trayer" "Trayer")' ||
  { cat "$wine_root/trayer.log" >&2; echo "windows: trayer did not start" >&2; exit 1; }
DISPLAY=$tray_display MORVIK_REQUIRE_TRAY=1 scripts/wine-run.sh "$tray_test" --gtest_brief=1 ||
  { echo "windows: the tray test failed with a tray host" >&2; exit 1; }
echo "windows: the tray test passed with a tray host"
