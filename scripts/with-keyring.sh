#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring daemon (a real
# Secret Service) whose keyrings live in a temporary folder, and stops both when the command ends.
# The developer's own keyrings and session bus are never touched.
#
#   bash scripts/with-keyring.sh <command...>
#
# The command sees MORVIK_SECRET_SERVICE=1; its exit status is the script's. Called again from
# inside such a session, the script just runs the command.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 <command...>" >&2
  exit 2
fi
if [ "${MORVIK_IN_KEYRING:-}" = 1 ]; then exec "$@"; fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "with-keyring: $tool not found (Debian packages dbus-bin, gnome-keyring)" >&2
    exit 2
  fi
done
export MORVIK_IN_KEYRING=1
exec dbus-run-session -- bash -c '
  set -euo pipefail
  dir=$(mktemp -d)
  daemon=
  cleanup() {
    if [ -n "$daemon" ]; then
      kill "$daemon" 2>/dev/null || true
      wait "$daemon" 2>/dev/null || true
    fi
    rm -rf "$dir"
  }
  trap cleanup EXIT
  mkdir -m 700 "$dir/data" "$dir/run"
  # --unlock reads the login keyring password (empty) from stdin and creates that keyring, which
  # becomes the default collection. In the foreground, $! is the daemon itself.
  XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets <<<"" \
    >"$dir/daemon.log" 2>&1 &
  daemon=$!
  # Wait until the daemon owns the Secret Service name (asking does not start another one).
  ready=0
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; then
      ready=1
      break
    fi
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$ready" != 1 ]; then
    echo "with-keyring: gnome-keyring-daemon did not take the Secret Service name:" >&2
    cat "$dir/daemon.log" >&2
    exit 2
  fi
  export MORVIK_SECRET_SERVICE=1
  status=0
  "$@" || status=$?
  exit "$status"
' with-keyring "$@"
