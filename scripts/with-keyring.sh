#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring daemon (a real
# Secret Service), and stops both when the command ends.
set -euo pipefail
if [ "${MORVIK_IN_KEYRING:-}" = 1 ]; then exec "$@"; fi
export MORVIK_IN_KEYRING=1
exec dbus-run-session -- bash -c '
  set -euo pipefail
  export HOME=$(mktemp -d)
  export XDG_DATA_HOME=$HOME/.local/share
  mkdir -p "$XDG_DATA_HOME/keyrings"
  eval "$(printf "\n" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  eval "$(gnome-keyring-daemon --start --components=secrets)" >/dev/null
  export MORVIK_SECRET_SERVICE=1
  status=0
  "$@" || status=$?
  pkill -u "$(id -u)" -f "gnome-keyring-daemon" 2>/dev/null || true
  rm -rf "$HOME"
  exit $status
' bash "$@"
