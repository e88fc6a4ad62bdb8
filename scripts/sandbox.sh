#!/usr/bin/env bash
# Starts the program against local stand-ins: the fake exchange, signal server and maker's site
# (sandbox/), and the sandbox build of the program pointed at them, in a private data
# folder, keyring and session bus (under Xvfb when there is no display). Ctrl-C ends everything.
#
#   bash scripts/sandbox.sh [--keep] [--headless]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target morvik-sandbox morvik-fakes
exec python3 sandbox/sandbox.py --program build/default/sandbox/morvik-sandbox \
  --fakes build/default/sandbox/morvik-fakes "$@"
