#!/usr/bin/env bash
# Installs what is missing, builds the program (only the program and the libraries it links,
# optimised, without tests or benchmarks) and starts it.
#
# A first build takes about 10 minutes on two cores (9 measured from a fresh clone on a busy
# machine); later runs rebuild only what changed. The build folder is build/run; the tests use the presets
# (scripts/test.sh).
#
# On a machine without a display (no DISPLAY or WAYLAND_DISPLAY) it says so and starts a virtual
# display (Xvfb), a private session bus and an unlocked keyring of its own, runs the program there,
# and saves a screenshot of the window to the file it names (morvik-screenshot.png in the current
# folder, or the path given as MORVIK_SCREENSHOT) once the page has received its first state. The
# program then runs until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="$PWD/build/run"
if [ ! -f "$build/build.ninja" ]; then
  echo "run: building the program for the first time; that takes about 10 minutes on two cores"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DBUILD_TESTING=OFF -DMORVIK_BENCH=OFF -DMORVIK_E2E_TESTS=OFF -DMORVIK_UNITY=ON -DMORVIK_LLD=ON \
  >/dev/null
started=$(date +%s)
cmake --build "$build" --target morvik -j "$(nproc)"
echo "run: build done in $(( $(date +%s) - started )) s"
program="$build/morvik"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi

shot="${MORVIK_SCREENSHOT:-$PWD/morvik-screenshot.png}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run" "$work/keyring"
mkdir "$work/services"
cat >"$work/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
EOF
echo "run: no display found; starting a virtual display (Xvfb 1280x800) and a private session bus"
echo "run: a screenshot of the window will be saved to $shot once the page shows its first state"
echo "run: the virtual display has no notification area: the tray icon and desktop notifications" \
  "are not shown there (the program logs that once, as information); the window works as on a desktop"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 XDG_RUNTIME_DIR="$work/run" MORVIK_RUN_SHOT="$shot"
export MORVIK_RUN_KEYRING="$work/keyring" MORVIK_RUN_LOG="$work/program.log"
# The private bus may not raise its open-file limit inside a container and says so on every
# start; that costs nothing here, so the line is left out.
dbus-run-session --config-file="$work/session.conf" -- \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
    set -u
    XDG_DATA_HOME="$MORVIK_RUN_KEYRING" gnome-keyring-daemon --foreground --unlock \
      --components=secrets <<<"" >/dev/null 2>&1 &
    keyring=$!
    "$0" "$@" 2> >(tee "$MORVIK_RUN_LOG" >&2) &
    program=$!
    trap "kill $program $keyring 2>/dev/null" INT TERM
    # The first paint shows the page before it has asked the program anything ("connecting…"):
    # the screenshot waits until the program has answered the page'"'"'s first state query, then
    # until the page has drawn that answer: its heartbeat in the header turns green (#34d399, the
    # page'"'"'s ok colour, found nowhere on the first paint) or red (#f87171) once the shell has
    # answered. At most about 90 s in all.
    shown=0
    answered=0
    for _ in $(seq 180); do
      sleep 0.5
      kill -0 "$program" 2>/dev/null || break
      if [ "$answered" = 0 ]; then
        grep -q "페이지가 첫 상태를 받았습니다" "$MORVIK_RUN_LOG" 2>/dev/null || continue
        answered=1
      fi
      import -window root "$MORVIK_RUN_SHOT" 2>/dev/null || continue
      drawn=0
      for colour in "#34d399" "#f87171"; do
        n=$(convert "$MORVIK_RUN_SHOT" -fuzz 3% -fill black +opaque "$colour" -fill white \
          -opaque "$colour" -format "%[fx:round(mean*w*h)]" info: 2>/dev/null || echo 0)
        drawn=$((drawn + ${n:-0}))
      done
      if [ "$drawn" -gt 20 ]; then shown=1; break; fi
    done
    if [ "$shown" = 1 ]; then
      echo "run: screenshot of the window saved to $MORVIK_RUN_SHOT"
    else
      echo "run: the window did not appear on a screenshot; last attempt in $MORVIK_RUN_SHOT" >&2
    fi
    echo "run: the program runs on the virtual display; Ctrl-C ends it"
    status=0
    wait "$program" || status=$?
    kill "$keyring" 2>/dev/null || true
    exit "$status"
  ' "$program" "$@" 2> >(grep --line-buffered -v "Failed to set fd limit" >&2)
