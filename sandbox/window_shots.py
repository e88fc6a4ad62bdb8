"""Screenshots of the real window for a person to look at, against the fakes, at the window's width
(980 px) and the narrow one (720 px): home's first screen, a holdings query that waits on a slow
exchange (and what waits behind it), a run whose sale the exchange cancelled, and a feedback sent
while the signal server cannot be reached. Each state is checked as it is shot: its texts say what
is under way, and no Korean line of the visible page breaks inside a word.

    python3 window_shots.py --program morvik-sandbox --fakes morvik-fakes --artifacts DIR
"""

import argparse
import json
import os
import shutil
import sys
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sandbox_env import Sandbox, free_port, program_pid, wait_for  # noqa: E402
from webdriver import Driver  # noqa: E402

HEARTBEAT_OK = "앱 응답 정상 · 서버 연결과 별개"
RUN_CONFIRM_START = "연결된 실제 계좌에서 리밸런싱 주문이 실행될 수 있습니다."
WIDTHS = (980, 720)

# Where a visible line ends between two Hangul syllables of one text node (as the page tests
# check it in Chromium), here in the window's own engine.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "ui", "broken_words.js"),
          encoding="utf-8") as _script:
    BROKEN_WORDS = "return (" + _script.read() + ")"


class Shots:
    def __init__(self, sandbox, program, artifacts):
        self.sb = sandbox
        self.program = program
        self.artifacts = artifacts
        self.driver = Driver(sandbox)
        self.session = None
        self.width = None
        self.failures = []

    # --- the window ---

    def open(self, width, fakes_path):
        self.width = width
        self.session = self.driver.new_session(self.program, ["--fakes=" + fakes_path],
                                               artifacts=self.artifacts)
        self.session.call("POST", "/window/rect", {"width": width, "height": 800})
        self.session.wait_text("#heartbeat-label", lambda t: t == HEARTBEAT_OK, timeout=60,
                               what="the page's first answer from the shell")

    def close(self):
        if self.session:
            self.session.close()
            # The next window of the same data folder starts once this program has ended.
            wait_for(lambda: self.program_pid() is None, 30, "the program to end")
        self.session = None

    def program_pid(self):
        return program_pid(self.sb.run_id, self.program)

    def tab(self, page):
        self.session.find(f'.topnav [data-page="{page}"]').click()

    def text(self, css):
        return self.session.find(css).text()

    def check(self, what, ok, detail=""):
        if not ok:
            self.failures.append(f"{what} at {self.width}: {detail}")
            print(f"FAIL {what} at {self.width}: {detail}", file=sys.stderr)

    def shot(self, name, css=None):
        if css:
            self.session.find(css).scroll_into_view()
        # The window's picture may lag its page by a frame or two on a busy machine.
        time.sleep(1)
        self.check(name + ": the page answered", self.text("#heartbeat-label") == HEARTBEAT_OK,
                   self.text("#heartbeat-label"))
        broken = self.session.run(BROKEN_WORDS)
        self.check(name + ": Korean lines whole", broken == [], json.dumps(broken, ensure_ascii=False))
        path = self.session.screenshot(f"{self.width}-{name}")
        print(f"shot: {path}", file=sys.stderr)

    def confirm_run(self):
        text = self.session.wait_alert()
        self.check("run confirmation", text.startswith(RUN_CONFIRM_START), text)
        self.session.accept_alert()

    # --- the states ---

    def home_first_screen(self):
        self.tab("home")
        # Settled: the focus card has left its first "checking" case.
        self.session.wait_text("#home-primary-action", lambda t: t != "상태 확인 중…", timeout=30)
        self.shot("home-first")

    def set_up(self):
        self.tab("ops")
        self.session.find("#begin-oauth").click()
        self.session.wait_text("#oauth-state-text", lambda t: t == "인증 완료", timeout=60)
        self.tab("connections")
        self.session.find("#connection-grid .btn-primary").click()
        key = self.sb.fakes
        for box, value in (("#okx-key", key["api_key"]), ("#okx-secret", key["secret"]),
                           ("#okx-pass", key["passphrase"])):
            self.session.find(box).type(value)
        self.session.find("#register-key").click()
        self.session.wait_text("#key-hint", lambda t: t.startswith("등록됨 — 계좌 "), timeout=60)
        self.tab("ops")
        self.session.wait_text("#core-mode", lambda t: t == "ready", timeout=30)

    def holdings_query(self):
        # The exchange's balance answer takes 12 s: the query holds the engine meanwhile.
        self.sb.control("/exchange/balance", {"delay_ms": 12000})
        try:
            self.tab("assets")
            self.session.find("#refresh-positions").click()
            self.tab("ops")
            badge = self.session.wait_text("#state-badge", lambda t: t in ("querying", "running"),
                                           timeout=10, what="the poll to see the query")
            self.check("holdings query badge", badge == "querying", badge)
            cap = self.session.find("#budget-cap")
            cap.clear()
            cap.type("3000")
            self.session.find("#save-budget").click()
            hint = self.text("#budget-hint")
            self.check("cap behind the query", hint.startswith("저장 대기 중 — 앞선 조회가 끝나면 저장합니다."), hint)
            self.check("no rebalancing claimed", "리밸런싱" not in hint, hint)
            self.shot("holdings-query-cap-wait", "#budget-hint")
        finally:
            self.sb.control("/exchange/balance", {"delay_ms": 0})
        self.session.wait_text("#budget-hint", lambda t: t.startswith("저장됨"), timeout=30)
        self.session.wait_text("#state-badge", lambda t: t == "idle", timeout=30)

    def cancelled_sale(self):
        # The signal keeps a fifth of the AAPL the account holds and buys TSLA with the rest; the
        # exchange cancels the AAPL sale.
        self.sb.control("/exchange/fills", {"symbol": "AAPL", "mode": "canceled"})
        for sid in ("composite_equal_k10", "value_tilt_k10", "momentum_only_k10"):
            self.sb.control("/signal/artifact", {"strategy_id": sid,
                                                 "holdings": [["AAPL", "0.2"], ["TSLA", "0.8"]]})
        self.tab("ops")
        cap = self.session.find("#budget-cap")
        cap.clear()
        self.session.find("#save-budget").click()
        self.session.wait_text("#budget-hint", lambda t: t.startswith("한도를 해제했습니다"), timeout=30)
        self.session.find("#run-now").click()
        self.confirm_run()
        result = self.session.wait_text(
            "#run-result", lambda t: t and not t.startswith("검증·실행 중"), timeout=180,
            what="the run's result")
        self.sb.control("/exchange/fills", {"symbol": "AAPL", "mode": "at_once"})
        print(f"run result at {self.width}: {result}", file=sys.stderr)
        self.check("cancelled sale said", "AAPL 주문이 거래소에서 취소되어" in result, result)
        self.check("said once", result.count("AAPL") == 1 and "경보(" not in result, result)
        self.shot("cancelled-sale", "#run-result")

    def feedback_unreachable(self, fakes_path):
        # A window whose signal server is a port nobody listens on.
        self.open(self.width, fakes_path)
        self.tab("ops")
        self.session.find("#feedback-message").type("주문이 안 나가요")
        self.session.find("#submit-feedback").click()
        status = self.session.wait_text("#feedback-status", lambda t: t and t != "보내는 중…",
                                        timeout=60, what="the feedback's answer")
        print(f"feedback at {self.width}: {status}", file=sys.stderr)
        lead = "시그널 서버에 연결하지 못해 보내지 못했습니다 — "
        self.check("feedback sentence", status.startswith(lead), status)
        self.check("system text once", status.count("오류 내용:") == 1 and status.count("전송 실패") == 0, status)
        self.shot("feedback-unreachable", "#feedback-status")
        self.close()


def unreachable_fakes(sb):
    """A copy of the fakes' description whose signal server cannot be reached."""
    fakes = dict(sb.fakes)
    fakes["signal_url"] = f"http://127.0.0.1:{free_port()}"
    return sb.write_json("fakes-unreachable-signal.json", fakes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)
    failures = []
    for width in WIDTHS:
        with Sandbox(args.fakes, headless=True, artifacts_dir=args.artifacts,
                     logs_copy=os.path.join(args.artifacts, f"logs-{width}")) as sb:
            shots = Shots(sb, os.path.realpath(args.program), args.artifacts)
            try:
                shots.open(width, sb.fakes_path)
                shots.home_first_screen()
                shots.set_up()
                shots.holdings_query()
                shots.cancelled_sale()
                shots.close()
                shots.feedback_unreachable(unreachable_fakes(sb))
            except Exception:  # noqa: BLE001 - the shot of the failure, then the next width
                traceback.print_exc()
                failures.append(f"{width}: {traceback.format_exc(limit=1)}")
                if shots.session:
                    try:
                        shots.session.screenshot(f"{width}-failed")
                    except Exception:  # noqa: BLE001 - the window may be gone
                        pass
            finally:
                shots.close()
                shots.driver.stop()
            failures.extend(shots.failures)
    print(f"screenshots: {args.artifacts}", file=sys.stderr)
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
