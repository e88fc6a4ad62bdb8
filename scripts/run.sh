#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the program.
#
# On a machine without a display (no DISPLAY or WAYLAND_DISPLAY) it says so and starts a virtual
# display (Xvfb), a private session bus and an unlocked keyring of its own, runs the program there,
# and saves a screenshot of the window to the file it names (morvik-screenshot.png in the current
# folder, or the path given as MORVIK_SCREENSHOT). The program then runs until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
program="$PWD/build/default/morvik"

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
echo "run: a screenshot of the window will be saved to $shot"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 XDG_RUNTIME_DIR="$work/run" MORVIK_RUN_SHOT="$shot"
export MORVIK_RUN_KEYRING="$work/keyring"
dbus-run-session --config-file="$work/session.conf" -- \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
    set -u
    XDG_DATA_HOME="$MORVIK_RUN_KEYRING" gnome-keyring-daemon --foreground --unlock \
      --components=secrets <<<"" >/dev/null 2>&1 &
    keyring=$!
    "$0" "$@" &
    program=$!
    trap "kill $program $keyring 2>/dev/null" INT TERM
    # The window is painted a few seconds after start: take screenshots until one shows more
    # than a blank screen (at most about 60 s).
    shown=0
    for _ in $(seq 60); do
      sleep 1
      kill -0 "$program" 2>/dev/null || break
      import -window root "$MORVIK_RUN_SHOT" 2>/dev/null || continue
      colours=$(identify -format %k "$MORVIK_RUN_SHOT" 2>/dev/null || echo 0)
      if [ "${colours:-0}" -gt 16 ]; then shown=1; break; fi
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
  ' "$program" "$@"
