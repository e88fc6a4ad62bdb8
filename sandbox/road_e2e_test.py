"""The whole road through the real window, against the fakes: sign in through the browser, register
the exchange key, choose a strategy, set a budget cap, run a rebalance and read the holdings; a
crash in the middle of a run and the recovery by the retry; and the bad input and faults along
the road. Every step clicks the page as a person would, through WebKitWebDriver, and leaves a
screenshot in the artifacts folder.

    python3 road_e2e_test.py --program morvik-sandbox --fakes morvik-fakes --artifacts DIR
"""

import argparse
import json
import os
import shutil
import signal
import sys
import time
import traceback
import unittest
from decimal import ROUND_FLOOR, Decimal

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sandbox_env import RUN_ID_VARIABLE, Sandbox, processes_with, program_pid, wait_for  # noqa: E402
from webdriver import Driver, wait_gone  # noqa: E402

ARGS = None

HEARTBEAT_OK = "앱 응답 정상 · 서버 연결과 별개"
RUN_CONFIRM = ("연결된 실제 계좌에서 리밸런싱 주문이 실행될 수 있습니다. 수수료·슬리피지 및 투자 손실 "
               "위험을 확인했으며 진행하시겠습니까?")
RETRY_CONFIRM = ("이전 실행의 미확인 기록을 초기화하고 다시 시도합니다. OKX에서 이미 체결된 주문은 다시 "
                 "사지 않고 부족분만 삽니다. OKX 체결 내역을 확인하셨습니까?")
STRATEGY_CONFIRM = ("다음 시그널 확인부터 이 운용 전략이 적용됩니다. 이 버튼 자체로 주문하지 않습니다. "
                    "변경하시겠습니까?")
TEXT = {
    "executed": "리밸런싱을 실행하고 체결까지 확인했습니다.",
    "recovery_stopped": "이번 확인에서는 주문하지 않았습니다(미확인 실행).",
    "artifact_invalid": "시그널 검증에 실패해 주문하지 않았습니다.",
    "orders_not_submitted": "주문이 모두 거부되어 접수되지 않았습니다 — 다음 확인 때 다시 시도합니다.",
    "reauth_required": "로그인 세션이 끝났습니다 — 「브라우저로 구독 인증」을 다시 눌러 주세요.",
    "already_executed": "이번 시그널은 이미 실행했습니다.",
}
BUDGET = "2500"
BUDGET_TYPED = "2,500"  # as people type amounts; the shell saves it as BUDGET
# Both run confirmations end with the cap the run goes by.
NO_CAP = "\n\n운용 한도 없음 — 가용 USDT 전체"
CAPPED = "\n\n운용 한도 2,500 USDT"
STRATEGY = "value_tilt_k10"
STRATEGY_ORDER = ["composite_equal_k10", "value_tilt_k10", "momentum_only_k10"]


def d(text):
    return Decimal(str(text))


def floor_to(value, step):
    return (value / step).to_integral_value(rounding=ROUND_FLOOR) * step


def holding(state, symbol):
    b = state["balances"].get("X" + symbol)
    return d(b["holding"]) if b else Decimal(0)


def available(state, ccy):
    b = state["balances"].get(ccy)
    return d(b["available"]) if b else Decimal(0)


def operating_total(state, targets, cap):
    """The value the exchange adapter rebalances: available USDT plus the targets' holdings (at the
    ask for a kept symbol, at the bid for a dropped one), at most the budget cap."""
    total = available(state, "USDT")
    for sym, w in targets:
        h = holding(state, sym)
        if h > 0:
            inst = state["instruments"][sym]
            total += h * d(inst["ask"] if d(w) > 0 else inst["bid"])
    return min(total, d(cap)) if cap else total


def plan_orders(state, targets, cap):
    """The orders one uninterrupted run places from `state`: {instrument: (side, size)}."""
    total = operating_total(state, targets, cap)
    usdt = available(state, "USDT")
    orders = {}
    for sym, w in targets:
        inst = state["instruments"][sym]
        lot, minimum = d(inst["lot_sz"]), d(inst["min_sz"])
        avail = available(state, "X" + sym)
        if d(w) == 0:
            qty = floor_to(avail, lot)
        else:
            excess = holding(state, sym) - d(w) * total / d(inst["ask"])
            qty = floor_to(max(Decimal(0), min(excess, avail)), lot)
        if qty >= minimum and qty > 0:
            orders[inst["inst_id"]] = ("sell", qty)
            usdt += qty * d(inst["bid"])
    # Under a cap the buys spend together no more than the capped total leaves over what the
    # targets hold once the sales are over (a kept symbol at the ask, a dropped one, less what the
    # user's own orders hold of it, at the bid).
    room = None
    if cap:
        room = total
        for sym, w in targets:
            inst = state["instruments"][sym]
            side, qty = orders.get(inst["inst_id"], ("sell", Decimal(0)))
            h = holding(state, sym) - qty
            if d(w) == 0:
                h -= holding(state, sym) - available(state, "X" + sym)
            if h > 0:
                room -= h * d(inst["ask"] if d(w) > 0 else inst["bid"])
        room = max(room, Decimal(0))
    for sym, w in targets:
        inst = state["instruments"][sym]
        if d(w) == 0 or inst["inst_id"] in orders:
            continue
        lot, minimum, ask = d(inst["lot_sz"]), d(inst["min_sz"]), d(inst["ask"])
        desired = floor_to(max(d(w) * total - holding(state, sym) * ask, Decimal(0)) / ask, lot)
        qty = min(desired, floor_to(usdt / ask * Decimal("0.998"), lot))
        if room is not None:
            qty = min(qty, floor_to(room / ask, lot))
        if qty >= minimum and qty > 0:
            orders[inst["inst_id"]] = ("buy", qty)
            usdt -= qty * ask
            if room is not None:
                room = max(room - qty * ask, Decimal(0))
    return orders


class Road(unittest.TestCase):
    """One long road; each step depends on the ones before it."""

    ARTIFACTS = "road"  # the folder of the screenshots and logs, under --artifacts

    def setUp(self):
        self.artifacts = os.path.join(ARGS.artifacts, self.ARTIFACTS)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        # Always on a virtual display of its own, whatever display the developer has.
        self.sandbox = Sandbox(ARGS.fakes, headless=True, artifacts_dir=self.artifacts,
                               logs_copy=os.path.join(self.artifacts, "logs"))
        self.sandbox.__enter__()
        self.run_id = self.sandbox.run_id
        self.session = None
        self.program = os.path.realpath(ARGS.program)
        try:
            self.driver = Driver(self.sandbox)
        except BaseException:
            self.sandbox.close()
            raise

    def tearDown(self):
        if self.session:
            self.session.close()
        self.sandbox.close()
        self.assertEqual(processes_with(RUN_ID_VARIABLE, self.run_id), [],
                         "a process of the sandbox was left behind")
        print(f"screenshots and logs: {self.artifacts}", file=sys.stderr)

    # --- the window ---

    def open_window(self, name):
        self.session = self.driver.new_session(self.program, ["--fakes=" + self.sandbox.fakes_path],
                                               artifacts=self.artifacts)
        self.session.step = self.steps
        self.session.wait_text("#heartbeat-label", lambda t: t == HEARTBEAT_OK, timeout=60,
                               what="the page's first answer from the shell")
        self.shot(name)

    def close_window(self):
        self.steps = self.session.step
        self.session.close()
        self.session = None
        wait_for(lambda: self.program_pid() is None, 30, "the program to end")

    def program_pid(self):
        return program_pid(self.run_id, self.program)

    def shot(self, name):
        path = self.session.screenshot(name)
        self.steps = self.session.step
        return path

    def tab(self, page):
        self.session.find(f'.topnav [data-page="{page}"]').click()

    def confirm(self, expected):
        self.assertEqual(self.session.wait_alert(), expected)
        self.session.accept_alert()

    def run_now(self, button="#run-now", confirm=RUN_CONFIRM + CAPPED):
        self.tab("ops")
        self.session.find(button).click()
        self.confirm(confirm)
        # The shell answers the page only after the run, so this waits for its end.
        result = self.session.wait_text(
            "#run-result", lambda t: t and not t.startswith(("검증·실행 중", "미확인 실행을 초기화")),
            timeout=120, what="the run's result")
        self.session.find("#run-result").scroll_into_view()  # for the step's screenshot
        return result

    def assert_alive(self):
        self.assertIsNotNone(self.program_pid(), "the program ended")
        self.tab("ops")
        self.session.wait_text("#heartbeat-label", lambda t: t == HEARTBEAT_OK, timeout=20)

    def assets_rows(self):
        self.tab("assets")
        self.session.find("#refresh-positions").click()
        self.session.wait_text("#positions-updated", lambda t: t and t != "—", timeout=30)
        wait_for(lambda: self.session.find("#refresh-positions").enabled(), 30,
                 "the holdings query to end")
        return self.session.run(
            "return [...document.querySelectorAll('#asset-rows tr')]"
            ".map(tr => [...tr.cells].map(td => td.textContent))")

    def assert_assets_match(self, state):
        rows = self.assets_rows()
        shown = {r[0]: r[1] for r in rows if len(r) >= 2}
        expected = {}
        for ccy, b in state["balances"].items():
            if d(b["holding"]) <= 0:
                continue
            if ccy.startswith("X"):
                expected[ccy[1:]] = b["holding"]
        cash = state["balances"].get("USDT")
        if cash and d(cash["holding"]) > 0:
            expected["현금(USDT)"] = cash["holding"]
        self.assertEqual(shown, expected, "the assets page shows the exchange's balances")

    def assert_on_targets(self, before, after, targets, cap):
        total = operating_total(before, targets, cap)
        for sym, w in targets:
            inst = after["instruments"][sym]
            ask = d(inst["ask"])
            target = d(w) * total / ask
            tolerance = d(inst["lot_sz"])
            if cap:
                # Under a cap a buy spends only what the sales freed: each other symbol may keep
                # up to a lot above its target, and that value is missing from this one.
                kept = sum(d(after["instruments"][o]["lot_sz"]) * d(after["instruments"][o]["ask"])
                           for o, _ in targets if o != sym)
                tolerance += kept / ask
            self.assertLessEqual(abs(holding(after, sym) - target), tolerance,
                                 f"{sym} within one lot of its target {target}")

    # --- the road ---

    def test_road(self):
        self.steps = 0
        sb = self.sandbox
        try:
            self._road(sb)
        except BaseException:
            if self.session:
                try:
                    self.session.screenshot("failed")
                except Exception:  # noqa: BLE001 - the window may be gone
                    pass
            traceback.print_exc()
            raise

    def _road(self, sb):
        self.open_window("start")
        self.tab("ops")
        self.assertEqual(self.session.text_of("#core-mode"), "unconfigured")
        self.session.find("#run-now").click()
        self.confirm(RUN_CONFIRM + NO_CAP)
        self.session.wait_text("#run-result", lambda t: "설정이 완료되지 않음" in t)
        self.assertNotIn("오류 ID", self.session.text_of("#run-result"))
        self.shot("run-before-setup")

        # Sign-in: a refused code first, then the real one. The stand-in browser follows the
        # authorize page's redirect to the program's loopback callback.
        sb.control("/signal/token", {"mode": "refuse_next"})
        self.session.find("#begin-oauth").click()
        self.session.wait_text("#oauth-state-text", lambda t: t == "실패", timeout=60)
        self.assertTrue(self.session.text_of("#oauth-hint").startswith("인증 실패: "))
        self.shot("sign-in-refused")
        self.session.find("#begin-oauth").click()
        self.session.wait_text("#oauth-state-text", lambda t: t == "인증 완료", timeout=60)
        self.shot("signed-in")
        self.assertEqual(sb.state()["signal"]["authorize_requests"], 2)

        # The exchange key: one without trade permission is refused, the right one taken.
        self.tab("connections")
        self.session.find("#connection-grid .btn-primary").click()
        self.session.find("#open-okx-guide").click()
        wait_for(lambda: "/guide/okx" in sb.state()["maker_requests"], 20,
                 "the guide page to open in the browser")
        sb.control("/exchange/permissions", {"perm": "read_only"})
        key = sb.fakes
        for box, value in (("#okx-key", key["api_key"]), ("#okx-secret", key["secret"]),
                           ("#okx-pass", key["passphrase"])):
            self.session.find(box).type(value)
        self.session.find("#register-key").click()
        refused = self.session.wait_text(
            "#key-hint", lambda t: t.startswith("이 키에는 거래 권한이 없어 등록하지 않았습니다 — "),
            timeout=60)
        self.assertNotIn(key["secret"], refused)
        self.shot("key-without-trade-refused")
        sb.control("/exchange/permissions", {"perm": "read_only,trade"})
        self.session.find("#register-key").click()
        self.session.wait_text("#key-hint", lambda t: t.startswith("등록됨 — 계좌 "), timeout=60)
        for box in ("#okx-key", "#okx-secret", "#okx-pass"):
            self.assertEqual(self.session.find(box).prop("value"), "")
        self.shot("key-registered")
        self.tab("ops")
        self.session.wait_text("#core-mode", lambda t: t == "ready", timeout=20)

        # The strategy: the second card is inspected and made the one in use.
        self.tab("strategy")
        self.session.wait_find("#strategy-grid .strategy-card")
        cards = self.session.find_all("#strategy-grid .strategy-card button")
        cards[STRATEGY_ORDER.index(STRATEGY)].click()
        self.session.find("#apply-inspected").click()
        self.confirm(STRATEGY_CONFIRM)
        self.session.wait_text("#strategy-feedback", lambda t: t.startswith("운용 전략을 저장했습니다"))
        self.session.wait_text("#apply-inspected", lambda t: t == "현재 운용으로 선택된 전략")
        self.shot("strategy-chosen")

        # The budget cap: a refused text, which leaves no cap and is no error report, then the cap.
        self.tab("ops")
        cap = self.session.find("#budget-cap")
        cap.clear()
        cap.type("많이")
        self.session.find("#save-budget").click()
        self.session.wait_text(
            "#budget-hint",
            lambda t: t == "저장하지 않았습니다: 운용 한도는 숫자(USDT)로 입력하세요 — 예: 2500 또는 2,500")
        self.assertEqual(cap.prop("value"), "")
        cap.clear()
        cap.type(BUDGET_TYPED)
        self.session.find("#save-budget").click()
        self.session.wait_text(
            "#budget-hint", lambda t: t == f"저장됨 — 전략에 최대 {BUDGET} USDT까지만 배정합니다.")
        self.shot("budget-set")

        # The first rebalance.
        targets = [("AAPL", "0.2"), ("TSLA", "0.4"), ("NVDA", "0.4")]
        before = sb.state()
        planned = plan_orders(before, targets, BUDGET)
        result = self.run_now()
        self.assertTrue(result.startswith(TEXT["executed"]), result)
        self.shot("rebalanced")
        after = sb.state()
        taken = {o["inst_id"]: (o["side"], d(o["size"])) for o in after["orders"]}
        self.assertEqual(taken, planned)
        self.assert_on_targets(before, after, targets, BUDGET)
        self.assert_assets_match(after)
        self.shot("holdings")
        history = sb.notification_history()
        self.assertIn("Morvik 리밸런싱 완료", [summary for summary, _ in history])
        app_dir = os.path.join(sb.data_home(), "app.morvik.desktop")
        # The store's and the settings' own files; journals and temporaries come and go.
        files_after_first_run = sorted(
            f for f in os.listdir(app_dir)
            if not f.endswith(("-wal", "-shm", "-journal", ".tmp")))
        self.assertTrue(any(f.endswith(".db") for f in files_after_first_run), files_after_first_run)

        # The crash: a new artifact drops TSLA; the exchange takes the run's first order and holds
        # its answer, and the program is killed while it waits.
        first_hash = sb.control("/signal/artifact", {
            "strategy_id": STRATEGY, "holdings": targets})["hash"]
        self.assertTrue(self.run_now().startswith(TEXT["already_executed"]))
        crash_targets = [("AAPL", "0.4"), ("MSFT", "0.3"), ("NVDA", "0.3")]
        crash_hash = sb.control("/signal/artifact", {
            "strategy_id": STRATEGY, "holdings": crash_targets,
            "prev_artifact_hash": first_hash})["hash"]
        crash_targets_all = crash_targets + [("TSLA", "0")]
        before_crash = sb.state()
        planned = plan_orders(before_crash, crash_targets_all, BUDGET)
        self.assertGreaterEqual(len(planned), 3)
        sb.control("/exchange/orders", {"mode": "hold"})
        orders_before = len(before_crash["orders"])
        self.tab("ops")
        self.session.find("#run-now").click()
        self.confirm(RUN_CONFIRM + CAPPED)
        wait_for(lambda: len(sb.state()["orders"]) > orders_before, 30,
                 "the exchange to take the run's first order")
        pid = self.program_pid()
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid)
        crashed = sb.state()
        crash_orders = crashed["orders"][orders_before:]
        self.assertEqual(len(crash_orders), 1, "some but not all orders of the run were taken")
        sb.control("/exchange/orders", {"mode": "normal"})
        self.session.close()
        self.session = None

        self.open_window("restarted-after-crash")
        # The program opens on home, which names the stopped orders.
        wait_for(lambda: self.session.find("#home-recovery").displayed(), 20,
                 "home to name the stopped orders")
        self.assertIn("새 주문이 모두 멈춰 있습니다", self.session.text_of("#home-recovery-text"))
        self.tab("ops")
        self.session.wait_text("#recovery", lambda t: t == "1", timeout=20)
        self.assertTrue(self.session.find("#pending-box").displayed())
        result = self.run_now()
        # The box of the unconfirmed run says why and what to do; the run says what it did.
        self.assertEqual(result, TEXT["recovery_stopped"])
        self.assertEqual(len(sb.state()["orders"]), len(crashed["orders"]),
                         "no order while the crashed run is unconfirmed")
        self.shot("recovery-required")
        result = self.run_now("#retry-pending", RETRY_CONFIRM + CAPPED)
        self.assertTrue(result.startswith(TEXT["executed"]), result)
        self.assertIn(crash_hash, result)
        self.shot("recovered")
        recovered = sb.state()
        all_orders = recovered["orders"][orders_before:]
        seen = {}
        for o in all_orders:
            self.assertNotIn(o["inst_id"], seen, "one order per instrument across crash and retry")
            seen[o["inst_id"]] = (o["side"], d(o["size"]))
            side, size = planned[o["inst_id"]]
            self.assertEqual(o["side"], side, o)
            lot = d(next(i["lot_sz"] for i in recovered["instruments"].values()
                         if i["inst_id"] == o["inst_id"]))
            self.assertLessEqual(d(o["size"]), size + lot, o)
        self.assert_on_targets(crashed, recovered, crash_targets_all, BUDGET)
        self.assertEqual(self.session.find("#pending-box").displayed(), False)
        self.assert_assets_match(recovered)
        self.shot("holdings-after-recovery")

        # Faults along the road, each told in the page while the program keeps running.
        orders_now = len(recovered["orders"])
        sb.control("/signal/artifact", {
            "strategy_id": STRATEGY, "holdings": [("AAPL", "0.5"), ("NVDA", "0.5")],
            "prev_artifact_hash": crash_hash, "tampered": True})
        result = self.run_now()
        self.assertTrue(result.startswith(TEXT["artifact_invalid"]), result)
        # The refusal's detail is said once: the alarm, which says the same, adds no line.
        self.assertEqual(result.count("아티팩트 서명 검증 실패"), 1, result)
        self.assertNotIn("경보(artifact_invalid): ", result)
        self.assertEqual(len(sb.state()["orders"]), orders_now)
        self.shot("tampered-artifact")
        self.assert_alive()

        next_targets = [("AAPL", "0.5"), ("NVDA", "0.5")]
        next_hash = sb.control("/signal/artifact", {
            "strategy_id": STRATEGY, "holdings": next_targets,
            "prev_artifact_hash": crash_hash})["hash"]
        sb.control("/exchange/orders", {"mode": "refuse"})
        result = self.run_now()
        self.assertTrue(result.startswith(TEXT["orders_not_submitted"]), result)
        self.assertEqual(len(sb.state()["orders"]), orders_now)
        self.shot("orders-refused")
        sb.control("/exchange/orders", {"mode": "normal"})
        self.assert_alive()

        sb.control("/signal/access", {"mode": "refused"})
        result = self.run_now()
        self.assertTrue(result.startswith(TEXT["reauth_required"]), result)
        self.assertEqual(len(sb.state()["orders"]), orders_now)
        self.shot("session-refused")
        sb.control("/signal/access", {"mode": "normal"})
        self.assert_alive()

        sb.stop_notifications()
        before = sb.state()
        result = self.run_now()
        self.assertTrue(result.startswith(TEXT["executed"]), result)
        after = sb.state()
        self.assert_on_targets(before, after, next_targets + [("MSFT", "0")], BUDGET)
        self.shot("executed-without-notification-daemon")
        self.assert_alive()
        sb.start_notifications()

        # Nothing on disk is lost: a fresh start finds the account, the strategy, the cap and the
        # holdings as they were.
        self.close_window()
        for name in files_after_first_run:
            self.assertTrue(os.path.exists(os.path.join(app_dir, name)), f"{name} was lost")
        settings_path = os.path.join(app_dir, "settings.json")
        with open(settings_path) as f:
            settings = json.load(f)
        self.assertEqual(settings.get("strategy_id"), STRATEGY)
        self.assertEqual(settings.get("budget_cap_usdt"), BUDGET)
        self.assertIsNotNone(settings.get("okx_account"))
        self.open_window("restarted")
        self.tab("ops")
        self.session.wait_text("#core-mode", lambda t: t == "ready", timeout=20)
        self.assertEqual(self.session.text_of("#recovery"), "0")
        self.assertEqual(self.session.find("#budget-cap").prop("value"), BUDGET)
        self.assert_assets_match(sb.state())
        self.shot("holdings-after-restart")
        self.assertTrue(self.run_now().startswith(TEXT["already_executed"]))
        self.sigterm_during_run(sb, next_hash)
        self.shot("end")

    def sigterm_during_run(self, sb, prev_hash):
        """A termination signal (log-off, shutdown, `kill`) in the middle of a run whose orders
        each take a while: the program waits for the run, which ends confirmed, and then ends; a
        start meanwhile waits for it and then starts; the next start has nothing to recover."""
        targets = [("AAPL", "0.3"), ("TSLA", "0.3"), ("NVDA", "0.4")]
        planned_targets = targets + [("MSFT", "0")]
        sb.control("/signal/artifact", {"strategy_id": STRATEGY, "holdings": targets,
                                        "prev_artifact_hash": prev_hash})
        before = sb.state()
        planned = plan_orders(before, planned_targets, BUDGET)
        self.assertGreaterEqual(len(planned), 2)
        orders_before = len(before["orders"])
        sb.control("/exchange/orders", {"mode": "slow"})
        self.tab("ops")
        self.session.find("#run-now").click()
        self.confirm(RUN_CONFIRM + CAPPED)
        wait_for(lambda: len(sb.state()["orders"]) > orders_before, 60,
                 "the exchange to take the run's first order")
        pid = self.program_pid()
        os.kill(pid, signal.SIGTERM)
        self.assertLess(len(sb.state()["orders"]) - orders_before, len(planned),
                        "the signal came in the middle of the run")

        second = sb.spawn("second-start", [self.program, "--fakes=" + sb.fakes_path],
                          env=sb.program_env())

        def second_log():
            with open(second.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        wait_for(lambda: "먼저 실행된 Morvik이 끝나기를 기다림" in second_log(), 30,
                 "the second start to wait for the ending copy")
        wait_gone(pid, timeout=60)
        after = sb.state()
        taken = {o["inst_id"]: (o["side"], d(o["size"])) for o in after["orders"][orders_before:]}
        self.assertEqual(taken, planned, "the run went on to its end after the signal")
        self.assert_on_targets(before, after, planned_targets, BUDGET)
        self.assertIn("실행 중인 리밸런싱이 끝나면 종료합니다",
                      [body for _, body in sb.notification_history()])
        sb.control("/exchange/orders", {"mode": "normal"})
        self.session.close()
        self.session = None

        # The second start goes on once the first copy has ended, as a start of its own.
        wait_for(lambda: "첫 페이지 호출 응답 전달" in second_log(), 60,
                 "the second start to open its window")
        self.assertTrue(second.alive())
        sb.stop_child(second)

        self.open_window("restarted-after-sigterm")
        self.tab("ops")
        self.session.wait_text("#core-mode", lambda t: t == "ready", timeout=20)
        self.assertEqual(self.session.text_of("#recovery"), "0", "the run was confirmed")
        self.assertTrue(self.run_now().startswith(TEXT["already_executed"]))
        self.assertEqual(len(sb.state()["orders"]), len(after["orders"]))
        self.shot("after-sigterm")


class Window(Road):
    """The real window: it cannot be made smaller than its minimum of 720 x 560, and the page
    keeps its layout at that size."""

    ARTIFACTS = "window"
    test_road = None  # the road itself runs once, in Road

    def test_minimum_size(self):
        self.steps = 0
        self.open_window("window-start")
        page_size = "return [window.innerWidth, window.innerHeight]"
        # Asked for far less, the window stops at its minimum.
        self.session.call("POST", "/window/rect", {"width": 360, "height": 400})
        wait_for(lambda: self.session.run(page_size)[0] < 900, 20, "the window to shrink")
        width, height = self.session.run(page_size)
        self.assertGreaterEqual(width, 720, "the window was made narrower than its minimum")
        self.assertGreaterEqual(height, 560, "the window was made lower than its minimum")
        self.assertLess(width, 900)
        # At the minimum nothing of any page sticks out sideways.
        for page in ["home", "strategy", "assets", "connections", "ops"]:
            self.tab(page)
            over = self.session.run(
                "const w = document.documentElement.clientWidth;"
                "const out = [...document.querySelectorAll('.page.active *, header *')]"
                ".filter(e => !e.closest('#view-list') && e.getBoundingClientRect().width > 0"
                " && (e.getBoundingClientRect().right > w + 0.5 || e.getBoundingClientRect().left < -0.5))"
                ".map(e => e.id || e.className || e.tagName);"
                "return [out.slice(0, 5), document.documentElement.scrollWidth - w];")
            self.assertEqual(over[0], [], f"{page}: elements outside the window")
            self.assertLessEqual(over[1], 0, f"{page}: the page scrolls sideways")
            self.shot(f"window-minimum-{page}")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fakes", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    started = time.monotonic()
    try:
        main()
    finally:
        print(f"road took {time.monotonic() - started:.0f} s", file=sys.stderr)
