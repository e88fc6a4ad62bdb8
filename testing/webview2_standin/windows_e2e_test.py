"""The Windows program run whole under wine, against the fakes: the sandbox build of morvik.exe
with the stand-in WebView2 runtime beside it (standin_runtime.cpp), on a virtual display with a
tray host (Xvfb and trayer), in a wine prefix of its own. The stand-in plays the page: it asks
for the page's files, calls the bridge, navigates, dies; this test gives it its orders and reads
what it recorded (journal.jsonl), and reads the fake exchange through the fakes' control server.

    python3 windows_e2e_test.py --program-dir build/windows/testing/webview2_standin/program \
        --ui ui --artifacts build/windows/e2e-artifacts/windows [--only CASE,...] [--keep]

Every wait is bounded; the whole test ends within --deadline seconds (900 by default). Prints one
line per case and exits 1 when one failed.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sandbox"))

import sandbox_env  # noqa: E402
from road_e2e_test import BUDGET, STRATEGY, d, plan_orders  # noqa: E402

ARGS = None
START_TARGETS = [("AAPL", "0.2"), ("TSLA", "0.4"), ("NVDA", "0.4")]
EXECUTED = "executed"
BLOCK_REASON = "리밸런싱 실행 중"
TRAY_WINDOW = "MorvikTrayWindow"
TRAY_QUIT_COMMAND = 2  # the menu's second item, "종료" (platform/host/tray_rules.h)
WM_COMMAND = 0x0111
WM_NULL = 0
WM_CLOSE = 0x0010
TRAY_CALLBACK = 0x8001  # the icon's callback message (platform/host/tray_rules.h)
TRAY_ICON_ID = 1
NIN_KEYSELECT = 0x0401
TRAY_OPEN_COMMAND = 1


class Failure(AssertionError):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(predicate, timeout, what, interval=0.1):
    return sandbox_env.wait_for(predicate, timeout, what, interval, error=Failure)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Desktop:
    """Xvfb, trayer and a wineserver of a prefix of our own, under one temporary root."""

    def __init__(self, root):
        self.root = root
        self.children = []
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": os.path.join(root, "prefix"), "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml="})
        self.env.pop("WAYLAND_DISPLAY", None)

    def spawn(self, name, argv, stdin=None, env=None):
        log = open(os.path.join(ARGS.artifacts, f"{name}.log"), "ab")
        proc = subprocess.Popen(argv, env=env or self.env, stdin=stdin or subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.children.append(proc)
        return proc

    def start(self):
        display_file = os.path.join(self.root, "display")
        with open(display_file, "w") as f:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(f.fileno()), "-screen", "0",
                                     "1280x900x24", "-nolisten", "tcp"], pass_fds=(f.fileno(),),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        self.children.append(xvfb)
        number = wait_for(lambda: open(display_file).read().strip(), 30, "Xvfb to start")
        self.env["DISPLAY"] = ":" + number
        self.spawn("trayer", ["trayer", "--edge", "top", "--widthtype", "request"])
        wait_for(lambda: b'("trayer" "Trayer")' in subprocess.run(
            ["xwininfo", "-root", "-tree"], env=self.env, capture_output=True).stdout, 30,
            "trayer to start")
        os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        # Its output to a file: the processes it leaves running would hold a pipe open.
        with open(os.path.join(ARGS.artifacts, "wineboot.log"), "ab") as log:
            boot = subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT, timeout=300)
        check(boot.returncode == 0, "wineboot failed (wineboot.log)")

    def restart_wineserver(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True, timeout=60)

    def app_data(self):
        users = os.path.join(self.env["WINEPREFIX"], "drive_c", "users")
        for user in os.listdir(users):
            roaming = os.path.join(users, user, "AppData", "Roaming")
            if os.path.isdir(roaming):
                return roaming
        return None

    def program_logs(self):
        """The text of the program's log files (APPDATA/<identifier>/logs)."""
        roaming = self.app_data()
        text = []
        for folder, _, files in os.walk(roaming or self.root):
            if os.path.basename(folder) == "logs":
                for name in sorted(files):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        text.append(f.read())
        return "\n".join(text)

    def close(self):
        roaming = self.app_data()
        for folder, _, _ in os.walk(roaming or self.root):
            if os.path.basename(folder) == "logs":
                shutil.copytree(folder, os.path.join(ARGS.artifacts, "program-logs"),
                                dirs_exist_ok=True)
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        for proc in reversed(self.children):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in self.children:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)


class Fakes:
    """morvik-fakes.exe under wine; it serves until its standard input ends."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.path = os.path.join(desktop.root, "fakes.json")
        exe = os.path.join(ARGS.program_dir, "morvik-fakes.exe")
        self.proc = desktop.spawn("fakes", ["wine", exe, "--out", windows_path(self.path)],
                                  stdin=subprocess.PIPE)
        wait_for(lambda: os.path.exists(self.path), 120, "the fakes to start")
        with open(self.path) as f:
            self.description = json.load(f)

    def control(self, path, body=None):
        url = self.description["control_url"] + path
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def state(self):
        return self.control("/state")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Program:
    """One start of morvik.exe (the sandbox build) with the stand-in beside it."""

    count = 0

    def __init__(self, desktop, fakes, args=()):
        Program.count += 1
        self.desktop = desktop
        self.name = f"program-{Program.count}"
        self.folder = os.path.join(ARGS.artifacts, self.name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "inbox"))
        self.journal_path = os.path.join(self.folder, "journal.jsonl")
        env = dict(desktop.env)
        env["MORVIK_WEBVIEW2_STANDIN_DIR"] = windows_path(self.folder)
        exe = os.path.join(ARGS.program_dir, "morvik-sandbox.exe")
        self.proc = desktop.spawn(self.name, ["wine", exe, "--fakes=" + windows_path(fakes.path),
                                              *args], env=env)
        self.orders = 0
        self.next_id = 1000
        self.read = 0
        self.events = []

    # --- the journal ---

    def journal(self):
        try:
            with open(self.journal_path, "rb") as f:
                f.seek(self.read)
                data = f.read()
        except FileNotFoundError:
            return self.events
        end = data.rfind(b"\n")
        if end >= 0:
            for line in data[:end].split(b"\n"):
                if line:
                    self.events.append(json.loads(line.decode("utf-8")))
            self.read += end + 1
        return self.events

    def find(self, event, after=0, **fields):
        return [e for e in self.journal() if e["event"] == event and e["seq"] > after and
                all(e.get(k) == v for k, v in fields.items())]

    def wait_event(self, event, timeout=60, after=0, what=None, **fields):
        def found():
            hits = self.find(event, after, **fields)
            if hits:
                return hits[0]
            if not self.alive():
                raise Failure(f"the program ended (status {self.proc.returncode}) while waiting "
                              f"for {what or event}")
            return None
        return wait_for(found, timeout, what or f"the stand-in's {event} {fields or ''}")

    def last_seq(self):
        events = self.journal()
        return events[-1]["seq"] if events else 0

    def log(self):
        with open(os.path.join(ARGS.artifacts, f"{self.name}.log"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    # --- the process ---

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout, what):
        wait_for(lambda: not self.alive(), timeout, what)
        return self.proc.returncode

    def kill(self):
        if self.alive():
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=30)

    # --- orders to the stand-in ---

    def order(self, **order):
        """Puts one order in the stand-in's inbox."""
        self.orders += 1
        path = os.path.join(self.folder, "inbox", f"{self.orders:06d}")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(order, f, ensure_ascii=False)
        os.rename(path + ".tmp", path + ".json")

    def send(self, **order):
        """Gives the stand-in one order and waits until it has carried it out."""
        before = self.last_seq()
        order["tag"] = f"t{self.orders + 1}"
        self.order(**order)
        self.wait_event("order_done", timeout=30, after=before, tag=order["tag"],
                        what=f"the stand-in to carry out the order {order['op']}")
        return before

    def call_async(self, cmd, args=None, **extra):
        self.next_id += 1
        body = {"cmd": cmd, "args": args if args is not None else {}}
        self.send(op="call", id=self.next_id, body=body, **extra)
        return self.next_id

    def reply(self, call_id, timeout=60):
        def answered():
            hit = next((e["json"] for e in self.find("posted")
                        if isinstance(e.get("json"), dict) and e["json"].get("id") == call_id),
                       None)
            if hit is None and not self.alive():
                raise Failure(f"the program ended (status {self.proc.returncode}) before "
                              f"answering call {call_id}")
            return hit
        return wait_for(answered, timeout, f"the answer to call {call_id}")

    def call(self, cmd, args=None, timeout=60, **extra):
        return self.reply(self.call_async(cmd, args, **extra), timeout)

    def value(self, cmd, args=None, timeout=60):
        answer = self.call(cmd, args, timeout)
        check("value" in answer, f"{cmd} failed: {answer}")
        return answer["value"]

    def no_reply(self, call_id, seconds=2.0):
        time.sleep(seconds)
        return not any(isinstance(e.get("json"), dict) and e["json"].get("id") == call_id
                       for e in self.find("posted"))

    def window(self):
        return self.wait_event("window", after=self.send(op="window"))


def start_program(desktop, fakes, args=(), attempts=3):
    """Starts the program and waits for its page to load. Wine now and then refuses the first
    top-level window (error 1400): the wineserver is started again and so is the program, at most
    `attempts` times in all."""
    for attempt in range(1, attempts + 1):
        program = Program(desktop, fakes, args)
        try:
            program.wait_event("document", timeout=120, bridge=True,
                               what="the page to load with its bridge")
            return program
        except Failure:
            program.kill()
            said = program.log() + desktop.program_logs() + json.dumps(
                program.find("message_box"), ensure_ascii=False)
            if attempt == attempts or "Windows 오류 1400" not in said:
                raise
            print(f"  wine refused the window (error 1400), start {attempt + 1} of {attempts}",
                  flush=True)
            fakes.stop()
            desktop.restart_wineserver()
            fakes.__init__(desktop)
    raise Failure("unreachable")


# ---- the cases ----

class World:
    def __init__(self, desktop, fakes):
        self.desktop = desktop
        self.fakes = fakes
        self.program = None
        self.prev_hash = None
        self.prev_targets = START_TARGETS

    def running(self):
        if self.program is None or not self.program.alive():
            self.program = start_program(self.desktop, self.fakes)
        return self.program

    def publish_next(self, targets):
        body = {"strategy_id": STRATEGY, "holdings": targets}
        if self.prev_hash:
            body["prev_artifact_hash"] = self.prev_hash
        self.prev_hash = self.fakes.control("/signal/artifact", body)["hash"]
        return self.prev_hash


def ui_file(name):
    with open(os.path.join(ARGS.ui, name), "rb") as f:
        return f.read()


def case_first_start(w):
    p = w.running()
    requested = p.find("environment_requested")
    check(len(requested) == 1, f"one environment asked for: {requested}")
    options = requested[0]["options"]
    check(options.get("options4"), "the options carry the custom schemes (Options4)")
    check(options["schemes"] == [{"name": "morvik", "secure": True, "authority": True,
                                  "allowed_origins": ["morvik://app"]}],
          f"the scheme registration: {options['schemes']}")
    check(options.get("target_version"), "a target runtime version")
    folder = requested[0]["user_data_folder"]
    check("\\AppData\\Roaming\\" in folder and folder.endswith("\\WebView2"),
          f"the web view's data in the roaming application data: {folder}")
    check([e["uri"] for e in p.find("filter")] == ["morvik://*"], "one filter, the app's scheme")
    settings = {e["name"]: e["value"] for e in p.find("setting")}
    for name, value in (("IsScriptEnabled", True), ("IsWebMessageEnabled", True),
                        ("AreHostObjectsAllowed", False), ("AreDefaultContextMenusEnabled", False),
                        ("IsStatusBarEnabled", False), ("IsZoomControlEnabled", False),
                        ("AreBrowserAcceleratorKeysEnabled", False)):
        check(settings.get(name) == value, f"setting {name} is {value}: {settings}")
    handlers = {e["name"] for e in p.find("handler_added")}
    for name in ("WebResourceRequested", "NavigationStarting", "FrameNavigationStarting",
                 "NewWindowRequested", "WebMessageReceived", "DownloadStarting"):
        check(name in handlers, f"a {name} handler: {sorted(handlers)}")
    scripts = p.find("script_added")
    check(scripts and scripts[0]["has_token"], "the bridge script added before the first page")
    check(p.find("navigate") and p.find("navigate")[0]["uri"] == "morvik://app/index.html",
          "the first page is morvik://app/index.html")
    check(scripts[0]["seq"] < p.find("navigate")[0]["seq"], "the bridge before the first page")
    served = {e["uri"]: e for e in p.find("request")}
    for name, mime in (("index.html", "text/html"), ("report.js", "javascript"),
                       ("explorer.js", "javascript"), ("connections.js", "javascript")):
        uri = "morvik://app/" + name
        check(uri in served, f"{uri} asked for: {sorted(served)}")
        got = served[uri]
        check(got.get("status") == 200, f"{uri} answered 200: {got}")
        check(got.get("bytes") == len(ui_file(name)), f"{uri} is the whole file: {got}")
        check(mime in got.get("headers", ""), f"{uri} has its type: {got.get('headers')}")
    win = p.window()
    check(win["visible"], f"the window is shown: {win}")

    def filled():
        bounds = p.find("bounds")
        return bounds and [bounds[-1]["width"], bounds[-1]["height"]] == p.window()["client"]
    wait_for(filled, 20, "the view to fill the window's client area")


def case_get_app_state(w):
    p = w.running()
    state = p.value("get_app_state")
    check(isinstance(state, dict) and state.get("configured") is False and
          state.get("state") == "unconfigured", f"a first start is unconfigured: {state}")
    check(state.get("recovery_pending") == 0, f"nothing to recover: {state}")


def case_hostile_page(w):
    p = w.running()
    # A message that is not text, and text that is not a call: no answer, nothing breaks.
    seq = p.send(op="message", text='{"t":"x","id":1,"body":"{}"}', as_json=True)
    seq = p.send(op="message", text="not a call")
    # Calls without the bridge's token, from another origin, from a frame of another origin.
    wrong_token = p.call("get_app_state", token="0" * 32)
    check("error" in wrong_token, f"a call without the token is refused: {wrong_token}")
    other_origin = p.call("get_app_state", source="https://evil.example/")
    check("error" in other_origin, f"a call from another origin is refused: {other_origin}")
    frame = p.call("get_app_state", token="", source="https://evil.example/frame.html")
    check("error" in frame, f"a frame's call is refused: {frame}")
    # Bodies over the bridge's limits: over the body limit answered with an error, over the
    # message limit refused unread (there is no id to answer).
    big = p.call("report_client_error", {"source": "ui:error", "message": "x" * (1100 * 1024)},
                 timeout=60)
    check("error" in big, f"a body over 1 MiB is refused: {str(big)[:200]}")
    p.send(op="message", repeat=9 * 1024 * 1024, char="x")
    # Requests that name no file of the app.
    for uri, status in (("morvik://app/../secret", 400), ("morvik://app/%2e%2e/secret", 400),
                        ("morvik://app/a%00b", 400), ("morvik://app/ui%2findex.html", 400),
                        ("morvik://app/ui%5cindex.html", 400), ("morvik://app/nothing.js", 404),
                        ("morvik://evil/index.html", 400)):
        seq = p.send(op="request", uri=uri)
        got = p.find("request", after=seq)
        check(got and got[0].get("status") == status, f"{uri} answered {status}: {got[:1]}")
    # Navigations out of the app, a new window, a download.
    for op in ("navigate", "frame_navigate"):
        seq = p.send(op=op, uri="https://evil.example/")
        got = p.find("navigation", after=seq)
        check(got and got[0]["cancelled"], f"{op} out of the app cancelled: {got[:1]}")
    seq = p.send(op="new_window", uri="https://evil.example/")
    got = p.find("new_window", after=seq)
    check(got and got[0]["handled"] and not got[0]["new_window"], f"no new window: {got[:1]}")
    seq = p.send(op="download", uri="morvik://app/index.html")
    got = p.find("download", after=seq)
    check(got and got[0]["cancelled"], f"the download cancelled: {got[:1]}")
    check(p.alive(), "the program goes on")
    state = p.value("get_app_state")
    check(isinstance(state, dict), "the page's calls are still answered")
    # Each refusal is a clear sentence in the program's log.
    for sentence in ("페이지 메시지 거부: 문자열이 아닌 메시지", "앱 주소 요청 거부(400)",
                     "앱 주소 요청 거부(404)", "앱 밖으로의 이동 거부", "새 창 열기 거부",
                     "내려받기 거부", "앱 화면 밖에서 온 페이지 메시지"):
        try:
            wait_for(lambda: sentence in w.desktop.program_logs(), 20, "the log")
        except Failure:
            raise Failure(f"the log does not say {sentence!r}") from None
    refused = w.desktop.program_logs().count("페이지 메시지 거부: ")
    check(refused >= 3, f"the non-text, the non-call and the oversized message refused: {refused}")


def case_key_registered(w):
    p = w.running()
    signed = p.value("begin_oauth", timeout=120)
    check(isinstance(signed, dict), f"signed in: {signed}")
    key = w.fakes.description
    registered = p.value("register_api_key", {"apiKey": key["api_key"], "secret": key["secret"],
                                              "passphrase": key["passphrase"]}, timeout=120)
    check(key["secret"] not in json.dumps(registered), "the secret is not in the answer")
    p.value("set_strategy", {"strategyId": STRATEGY}, timeout=60)
    p.value("set_budget_cap", {"usdt": BUDGET}, timeout=60)
    state = p.value("get_app_state")
    check(state.get("configured") is True, f"configured after the key: {state}")


def case_manual_run(w):
    p = w.running()
    before = w.fakes.state()
    planned = plan_orders(before, START_TARGETS, BUDGET)
    check(planned, "the first run has orders to place")
    outcome = p.value("trigger_manual_run", timeout=240)
    check(outcome.get("outcome") == EXECUTED, f"the run executed: {outcome}")
    after = w.fakes.state()
    taken = {o["inst_id"]: (o["side"], d(o["size"])) for o in after["orders"]}
    check(taken == planned, f"the orders at the exchange are the run's: {taken} vs {planned}")
    w.prev_hash = outcome.get("artifact_hash")


def slow_run(w, p, targets):
    """Starts a run whose orders each take a while; returns (orders before, planned, call id)
    once the exchange has taken its first order."""
    if p.value("get_app_state").get("recovery_pending"):
        # A run an earlier failed case cut short is confirmed first, as the user would.
        retried = p.value("retry_pending_run", timeout=240)
        check(retried.get("outcome") == EXECUTED, f"the cut-short run confirmed: {retried}")
    w.publish_next(targets)
    before = w.fakes.state()
    # What the last artifact held and this one does not is sold.
    dropped = [(s, "0") for s, _ in w.prev_targets if s not in dict(targets)]
    planned = plan_orders(before, targets + dropped, BUDGET)
    w.prev_targets = targets
    check(len(planned) >= 2, f"a run of several orders: {planned}")
    w.fakes.control("/exchange/orders", {"mode": "slow"})
    call_id = p.call_async("trigger_manual_run")
    n = len(before["orders"])
    wait_for(lambda: len(w.fakes.state()["orders"]) > n, 120, "the run's first order")
    return n, planned, call_id


def run_finished(w, n, planned):
    taken = {o["inst_id"]: (o["side"], d(o["size"])) for o in w.fakes.state()["orders"][n:]}
    return taken == planned


TARGETS = [
    [("AAPL", "0.4"), ("MSFT", "0.3"), ("NVDA", "0.3")],
    [("AAPL", "0.3"), ("TSLA", "0.3"), ("NVDA", "0.4")],
    [("AAPL", "0.5"), ("NVDA", "0.5")],
    [("AAPL", "0.25"), ("TSLA", "0.25"), ("NVDA", "0.5")],
]


def case_tray_quit_during_run(w):
    p = w.running()
    n, planned, _ = slow_run(w, p, TARGETS[0])
    p.send(op="post", **{"class": TRAY_WINDOW}, message=WM_COMMAND, wparam=TRAY_QUIT_COMMAND)
    check(p.find("posted_message")[-1]["found"], "the tray's window exists")
    status = p.wait_exit(240, "the program to end after the run")
    w.fakes.control("/exchange/orders", {"mode": "normal"})
    check(run_finished(w, n, planned), "the run went on to its end before the program ended")
    check(status == 0, f"the program ended with status 0, not {status}")
    w.program = None
    p2 = w.running()
    state = p2.value("get_app_state")
    check(state.get("recovery_pending") == 0, f"nothing to recover at the next start: {state}")


def case_logoff_no_run(w):
    p = w.running()
    seq = p.send(op="end_session", message="query")
    answer = p.find("end_session", after=seq)[0]
    check(answer["result"] == 1, f"with no run the log-off is allowed at once: {answer}")
    time.sleep(3)
    check(p.alive(), "the program does not end on WM_QUERYENDSESSION")
    check(not p.find("block_reason_create"), "no block reason with no run")
    p.send(op="end_session", message="end", ending=False)
    time.sleep(3)
    check(p.alive(), "a cancelled log-off leaves the program running")
    check(isinstance(p.value("get_app_state"), dict), "and answering the page")
    seq = p.send(op="end_session", message="query")
    check(p.find("end_session", after=seq)[0]["result"] == 1, "asked again, allowed again")
    p.order(op="end_session", message="end", ending=True)  # it may end before it is done
    p.wait_exit(60, "the program to end on WM_ENDSESSION(TRUE)")
    w.program = None


def case_logoff_during_run(w):
    p = w.running()
    n, planned, call_id = slow_run(w, p, TARGETS[1])
    seq = p.send(op="end_session", message="query")
    answer = p.find("end_session", after=seq)[0]
    check(answer["result"] == 0, f"during a run the log-off is asked to wait: {answer}")
    reasons = p.find("block_reason_create")
    check(reasons and reasons[-1]["text"].startswith(BLOCK_REASON),
          f"with the block reason: {reasons}")
    win = p.window()
    check(win["visible"], f"the window that holds the log-off is shown: {win}")
    status = p.wait_exit(240, "the program to end once the run is over")
    w.fakes.control("/exchange/orders", {"mode": "normal"})
    check(run_finished(w, n, planned), "the run finished before the program ended")
    check(status == 0, f"status 0, not {status}")
    del call_id
    w.program = None


def case_logoff_cancelled_during_run(w):
    p = w.running()
    n, planned, call_id = slow_run(w, p, TARGETS[2])
    seq = p.send(op="end_session", message="query")
    check(p.find("end_session", after=seq)[0]["result"] == 0, "asked to wait during a run")
    seq = p.send(op="end_session", message="end", ending=False)
    check(p.find("block_reason_destroy", after=seq), "the cancelled log-off removes the reason")
    outcome = p.reply(call_id, timeout=240)
    w.fakes.control("/exchange/orders", {"mode": "normal"})
    check(outcome.get("value", {}).get("outcome") == EXECUTED, f"the run finished: {outcome}")
    check(run_finished(w, n, planned), "with all its orders")
    time.sleep(5)
    check(p.alive(), "a cancelled log-off leaves the program running after the run")
    check(isinstance(p.value("get_app_state"), dict), "and answering the page")


def case_logoff_hidden_during_run(w):
    """With automation on the window lives hidden in the tray, where automatic runs happen; a
    program without a visible window cannot make Windows wait, so the window is shown with the
    answer."""
    p = w.running()
    p.value("set_auto_rebalance", {"enabled": True})
    try:
        hidden_by_close(p, "closing the window to hide it (automation on)")
        n, planned, call_id = slow_run(w, p, TARGETS[3])
        seq = p.send(op="end_session", message="query")
        check(p.find("end_session", after=seq)[0]["result"] == 0, "asked to wait during a run")
        win = p.window()
        check(win["visible"], f"the window is visible when the system is asked to wait: {win}")
        reasons = p.find("block_reason_create", after=seq)
        check(reasons and reasons[-1]["text"].startswith(BLOCK_REASON),
              f"with the block reason: {reasons}")
        p.send(op="end_session", message="end", ending=False)
        outcome = p.reply(call_id, timeout=240)
        w.fakes.control("/exchange/orders", {"mode": "normal"})
        check(outcome.get("value", {}).get("outcome") == EXECUTED, f"the run finished: {outcome}")
        check(run_finished(w, n, planned), "with all its orders")
        check(p.alive(), "the cancelled log-off leaves the program running")
    finally:
        w.fakes.control("/exchange/orders", {"mode": "normal"})
        if p.alive():
            p.value("set_auto_rebalance", {"enabled": False})


def case_renderer_exit(w):
    p = w.running()
    seq = p.send(op="fail", kind="renderer")
    check(p.find("process_failed", after=seq)[0]["handlers"] >= 1,
          "the program listens for ProcessFailed")
    p.wait_event("document", after=seq, bridge=True, timeout=60,
                 what="the page to be loaded again after its process exited")
    check(isinstance(p.value("get_app_state"), dict), "the page's calls are answered again")


def case_browser_exit(w):
    p = w.running()
    environments = len(p.find("environment_created"))
    seq = p.send(op="fail", kind="browser")
    check(p.find("process_failed", after=seq)[0]["handlers"] >= 1,
          "the program listens for ProcessFailed")
    p.wait_event("environment_created", after=seq, timeout=60,
                 what="a new environment after the browser process exited")
    p.wait_event("controller_created", after=seq, timeout=60, what="a new controller")
    p.wait_event("document", after=seq, bridge=True, timeout=60, what="the page loaded again")
    check(len(p.find("environment_created")) == environments + 1, "one new environment")
    check(isinstance(p.value("get_app_state"), dict), "the page's calls are answered again")


def case_browser_keeps_failing(w):
    p = w.running()
    p.send(op="refuse_environments", count=50)
    seq = p.send(op="fail", kind="browser")
    check(p.find("process_failed", after=seq)[0]["handlers"] >= 1,
          "the program listens for ProcessFailed")
    box = p.wait_event("message_box", after=seq, timeout=120,
                       what="a message box saying the web view cannot be brought back")
    tries = len(p.find("environment_requested", after=seq))
    check(1 <= tries <= 10, f"a bounded number of tries: {tries}")
    check(box["text"], "the message box says what happened")
    time.sleep(3)
    check(p.alive(), "the program goes on (the engine, the scheduler and the tray)")
    p.send(op="post", **{"class": TRAY_WINDOW}, message=WM_NULL)
    check(p.find("posted_message")[-1]["found"], "the tray is still there")
    p.send(op="refuse_environments", count=0)
    p.send(op="post", **{"class": TRAY_WINDOW}, message=WM_COMMAND, wparam=TRAY_QUIT_COMMAND)
    check(p.wait_exit(60, "the tray's quit to end the program") == 0, "status 0")
    w.program = None


def hidden_by_close(p, what):
    """Closes the window (automation on, so it hides); fails when the program asked a question
    instead, as it does when it counts the tray as lost."""
    seq = p.send(op="post", message=WM_CLOSE)

    def hidden_or_asked():
        if p.find("message_box", after=seq):
            return True
        return not p.window()["visible"]
    wait_for(hidden_or_asked, 30, what)
    asked = p.find("message_box", after=seq)
    check(not asked, f"{what}: closing asked a question, as without a tray: {asked}")
    return seq


def case_window_sizes(w):
    p = w.running()
    p.send(op="place", restore=True)
    # Wine without a window manager keeps the window at its restored size, maximised or not.
    try:
        wait_for(lambda: p.window()["client"] == [980, 680], 10, "the restored size")
    except Failure:
        pass
    win = p.window()
    check(win["client"] == [980, 680], f"the restored window gives the page 980 x 680: {win}")
    p.send(op="place", width=300, height=300)
    win = p.window()
    check(win["client"] == [720, 560], f"at its smallest the page has 720 x 560: {win}")
    bounds = p.find("bounds")[-1]
    check([bounds["width"], bounds["height"]] == win["client"], f"the view fills it: {bounds}")


def case_hide_and_keyboard_open(w):
    p = w.running()
    p.value("set_auto_rebalance", {"enabled": True})
    try:
        seq = hidden_by_close(p, "closing the window to hide it (automation on)")
        told = p.find("visible", after=seq)
        check(told and told[-1]["value"] is False, f"hidden, the page is told: {told}")
        check(p.alive(), "the program stays in the tray")
        # Enter on the focused icon, in the callback's version 4 form and in the older one.
        seq = p.send(op="post", **{"class": TRAY_WINDOW}, message=TRAY_CALLBACK,
                     lparam=NIN_KEYSELECT | (TRAY_ICON_ID << 16))
        p.send(op="post", **{"class": TRAY_WINDOW}, message=TRAY_CALLBACK, wparam=TRAY_ICON_ID,
               lparam=NIN_KEYSELECT)
        wait_for(lambda: p.window()["visible"], 30, "Enter on the tray icon to show the window")
        told = p.find("visible", after=seq)
        check(told and told[-1]["value"] is True, f"shown, the page is told: {told}")
    finally:
        p.value("set_auto_rebalance", {"enabled": False})


def case_taskbar_created(w):
    p = w.running()
    p.value("set_auto_rebalance", {"enabled": True})
    try:
        p.send(op="post", **{"class": TRAY_WINDOW}, registered="TaskbarCreated")
        time.sleep(2)
        hidden_by_close(p, "closing the window to hide it after TaskbarCreated")
        p.send(op="post", **{"class": TRAY_WINDOW}, message=WM_COMMAND, wparam=TRAY_OPEN_COMMAND)
        wait_for(lambda: p.window()["visible"], 30, "the tray's open to show the window")
    finally:
        p.value("set_auto_rebalance", {"enabled": False})


CASES = [
    ("first_start", case_first_start),
    ("get_app_state", case_get_app_state),
    ("hostile_page", case_hostile_page),
    ("key_registered", case_key_registered),
    ("manual_run", case_manual_run),
    ("tray_quit_during_run", case_tray_quit_during_run),
    ("logoff_no_run", case_logoff_no_run),
    ("logoff_during_run", case_logoff_during_run),
    ("logoff_cancelled_during_run", case_logoff_cancelled_during_run),
    ("window_sizes", case_window_sizes),
    ("hide_and_keyboard_open", case_hide_and_keyboard_open),
    ("taskbar_created", case_taskbar_created),
    ("logoff_hidden_during_run", case_logoff_hidden_during_run),
    ("renderer_exit", case_renderer_exit),
    ("browser_exit", case_browser_exit),
    ("browser_keeps_failing", case_browser_keeps_failing),
]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program-dir", required=True)
    parser.add_argument("--ui", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--deadline", type=float, default=900)
    parser.add_argument("--keep", action="store_true")
    ARGS = parser.parse_args()
    ARGS.program_dir = os.path.abspath(ARGS.program_dir)
    shutil.rmtree(ARGS.artifacts, ignore_errors=True)
    os.makedirs(ARGS.artifacts)
    only = [c for c in ARGS.only.split(",") if c]

    def out_of_time(*_):
        raise Failure(f"the test ran out of its {ARGS.deadline:.0f} s")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(int(ARGS.deadline))

    started = time.monotonic()
    root = tempfile.mkdtemp(prefix="morvik-windows-e2e-")
    desktop = Desktop(root)
    results = []
    fakes = None
    world = None
    try:
        desktop.start()
        print(f"windows e2e: wine prefix ready in {time.monotonic() - started:.0f} s", flush=True)
        fakes = Fakes(desktop)
        world = World(desktop, fakes)
        for name, case in CASES:
            if only and name not in only:
                continue
            t0 = time.monotonic()
            try:
                case(world)
                results.append((name, "pass", ""))
            except Exception as e:  # noqa: BLE001 - every case is reported
                detail = f"{type(e).__name__}: {e}"
                if not isinstance(e, Failure):
                    detail += "\n" + traceback.format_exc()
                results.append((name, "FAIL", detail))
                try:
                    fakes.control("/exchange/orders", {"mode": "normal"})
                except Exception:  # noqa: BLE001 - the next case says what is wrong
                    pass
                if world.program is not None:
                    world.program.kill()
                    world.program = None
                if "ran out of its" in str(e):
                    break
            print(f"  {results[-1][1]:4} {name} ({time.monotonic() - t0:.0f} s)"
                  f"{'  ' + results[-1][2] if results[-1][2] else ''}", flush=True)
    finally:
        signal.alarm(0)
        if world and world.program:
            world.program.kill()
        if fakes:
            fakes.stop()
        desktop.close()
        if not ARGS.keep:
            shutil.rmtree(root, ignore_errors=True)
    failed = [r for r in results if r[1] != "pass"]
    print(f"windows e2e: {len(results) - len(failed)} of {len(results)} cases passed in "
          f"{time.monotonic() - started:.0f} s; journals and logs in {ARGS.artifacts}")
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
