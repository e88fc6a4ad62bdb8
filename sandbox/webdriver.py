"""A small W3C WebDriver client for WebKitGTK's driver (WebKitWebDriver), standard library only.

The driver starts the browser program itself from the session's capabilities
({"webkitgtk:browserOptions": {"binary": ..., "args": [...]}}) and ends it when the session is
deleted. Confirmation dialogs stay open for the test to answer (unhandledPromptBehavior "ignore")
through the alert endpoints; every step can leave a screenshot behind.
"""

import base64
import json
import os
import socket
import time
import urllib.error
import urllib.request

from sandbox_env import free_port, wait_for

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
DRIVER_BINARY = "/usr/bin/WebKitWebDriver"


class WebDriverError(RuntimeError):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error
        self.message = message


class Driver:
    """The WebKitWebDriver process of a sandbox, in a process group of its own; the programs it
    starts for its sessions belong to that group."""

    def __init__(self, sandbox, binary=DRIVER_BINARY):
        self.sandbox = sandbox
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.child = sandbox.spawn("webdriver", [binary, f"--port={self.port}"],
                                   env=sandbox.program_env())
        wait_for(lambda: not self.child.alive() or self._listening(), 20, "WebKitWebDriver")
        if not self.child.alive():
            raise RuntimeError(f"WebKitWebDriver ended (see {self.child.log_path})")

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json;charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error", "unknown error"),
                                 value.get("message", "")) from None
        return payload.get("value")

    def new_session(self, binary, args, page_load_ms=20000, script_ms=30000, artifacts=None):
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": binary, "args": list(args)},
                    "unhandledPromptBehavior": "ignore",
                }
            }
        }
        value = self.request("POST", "/session", caps)
        session = Session(self, value["sessionId"], artifacts)
        # Without a page-load limit a refused navigation waits 300 s.
        session.call("POST", "/timeouts",
                     {"pageLoad": page_load_ms, "script": script_ms, "implicit": 0})
        return session

    def stop(self):
        self.sandbox.stop_child(self.child)


class Element:
    def __init__(self, session, element_id, selector):
        self.session = session
        self.id = element_id
        self.selector = selector

    def _call(self, method, path, body=None, timeout=120):
        return self.session.call(method, f"/element/{self.id}{path}", body, timeout=timeout)

    def scroll_into_view(self):
        # The driver's own scrolling follows the page's smooth scrolling and then finds the
        # element still outside the view; a person scrolls to it first, so does the test.
        self.session.run("arguments[0].scrollIntoView({block: 'center', behavior: 'instant'})",
                         {ELEMENT_KEY: self.id})

    def click(self, timeout=120):
        self.scroll_into_view()
        self._call("POST", "/click", {}, timeout=timeout)

    def clear(self):
        self.scroll_into_view()
        self._call("POST", "/clear", {})

    def type(self, text):
        self.scroll_into_view()
        self._call("POST", "/value", {"text": text})

    def text(self):
        return self._call("GET", "/text")

    def prop(self, name):
        return self._call("GET", f"/property/{name}")

    def attr(self, name):
        return self._call("GET", f"/attribute/{name}")

    def displayed(self):
        return self._call("GET", "/displayed")

    def enabled(self):
        return self._call("GET", "/enabled")


class Session:
    def __init__(self, driver, session_id, artifacts=None):
        self.driver = driver
        self.id = session_id
        self.artifacts = artifacts
        self.step = 0

    def call(self, method, path, body=None, timeout=120):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout=timeout)

    # --- navigation and scripts ---

    def get(self, url):
        self.call("POST", "/url", {"url": url})

    def current_url(self):
        return self.call("GET", "/url")

    def title(self):
        return self.call("GET", "/title")

    def run(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    # --- elements ---

    def find(self, css):
        value = self.call("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, value[ELEMENT_KEY], css)

    def find_all(self, css):
        values = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, v[ELEMENT_KEY], css) for v in values]

    def wait_find(self, css, timeout=20):
        def attempt():
            try:
                return self.find(css)
            except WebDriverError as e:
                if e.error == "no such element":
                    return None
                raise
        return wait_for(attempt, timeout, f"element {css}", interval=0.2)

    def text_of(self, css):
        return self.find(css).text()

    def wait_text(self, css, predicate, timeout=30, what=None):
        """Waits until the text of `css` satisfies `predicate`; returns that text."""
        last = [None]

        def attempt():
            try:
                last[0] = self.find(css).text()
            except WebDriverError as e:
                if e.error in ("no such element", "stale element reference"):
                    return None
                raise
            return last[0] if predicate(last[0]) else None
        try:
            return wait_for(attempt, timeout, what or f"text of {css}", interval=0.25)
        except RuntimeError as e:
            raise AssertionError(f"{e}; last text of {css}: {last[0]!r}") from None

    # --- dialogs ---

    def alert_text(self):
        try:
            return self.call("GET", "/alert/text")
        except WebDriverError as e:
            if e.error == "no such alert":
                return None
            raise

    def wait_alert(self, timeout=20):
        return wait_for(self.alert_text, timeout, "a dialog", interval=0.1)

    def accept_alert(self):
        self.call("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self.call("POST", "/alert/dismiss", {})

    # --- screenshots ---

    def screenshot(self, name):
        """Saves a PNG of the page as NN-name.png in the artifacts directory; returns the path."""
        if not self.artifacts:
            return None
        self.step += 1
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, f"{self.step:02d}-{name}.png")
        png = base64.b64decode(self.call("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return path

    def close(self):
        """Deletes the session; the driver ends the browser program."""
        try:
            self.call("DELETE", "", timeout=30)
        except (WebDriverError, OSError):
            pass


def is_png(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n"


def wait_gone(pid, timeout=20):
    def gone():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    wait_for(gone, timeout, f"process {pid} to end")


def now():
    return time.strftime("%H:%M:%S")
