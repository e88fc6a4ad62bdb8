"""Runs the sandbox program by hand: the fakes, a private desktop (Xvfb when there is no display,
a session bus, an unlocked keyring, a notification daemon) and the program with its data in a
temporary folder. Prints the addresses and the fake exchange's API key (to paste into the key
card), waits until the program ends or Ctrl-C, then ends every process it started.

    python3 sandbox.py --program build/default/sandbox/morvik-sandbox \
        --fakes build/default/sandbox/morvik-fakes [--keep]
"""

import argparse
import os
import signal
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sandbox_env import Sandbox, log  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the sandbox folder afterwards")
    parser.add_argument("--headless", action="store_true", help="use Xvfb even with a display")
    args = parser.parse_args()

    stop = {"asked": False}

    def on_signal(signum, frame):
        stop["asked"] = True
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    with Sandbox(args.fakes, keep=args.keep, headless=True if args.headless else None) as sb:
        f = sb.fakes
        log(f"sandbox folder:  {sb.root}")
        log(f"display:         {sb.display}{' (Xvfb)' if sb.headless else ''}")
        log(f"fake exchange:   {f['exchange_url']}")
        log(f"signal server:   {f['signal_url']}")
        log(f"maker site:      {f['maker_url']}")
        log(f"control server:  {f['control_url']}  (GET /state)")
        log(f"OKX API key:     {f['api_key']}")
        log(f"OKX secret:      {f['secret']}")
        log(f"OKX passphrase:  {f['passphrase']}")
        program = sb.spawn("program", [args.program, "--fakes=" + sb.fakes_path],
                           env=sb.program_env())
        kept = "" if args.keep else " (removed at the end without --keep)"
        log(f"program log:     {program.log_path}{kept}")
        log("running; close the window or press Ctrl-C to end")
        try:
            code = program.proc.wait()
            log(f"the program ended with status {code}")
        except KeyboardInterrupt:
            log("ending")
    return 0


if __name__ == "__main__":
    sys.exit(main())
