#!/usr/bin/env bash
# Runs one Windows program under wine for CTest (the windows preset's emulator): wine's own
# messages off, the program's output with its "\r\n" line ends turned into "\n", its exit status
# kept. The wine prefix is the caller's WINEPREFIX: scripts/test-windows.sh makes a fresh one for
# each run and stops its wineserver afterwards.
set -uo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run: WINEPREFIX is not set; run the Windows tests through scripts/test-windows.sh" >&2
  exit 2
fi
export WINEDEBUG=-all
wine "$@" 2>&1 | tr -d '\r'
exit "${PIPESTATUS[0]}"
