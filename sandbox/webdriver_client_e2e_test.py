"""The sandbox's WebDriver client against Debian's MiniBrowser on a local page: typing, clicking,
confirmation dialogs answered through the alert endpoints, screenshots, the page-load limit, and
no process left behind. When the end-to-end road fails, this test tells whether the harness or
the program is at fault.

    python3 webdriver_client_e2e_test.py --artifacts DIR [--browser MINIBROWSER]
"""

import argparse
import http.server
import os
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sandbox_env import Sandbox, processes_with, RUN_ID_VARIABLE  # noqa: E402
from webdriver import Driver, WebDriverError, is_png  # noqa: E402

ARGS = None

PAGE = """<!doctype html><html lang="ko"><meta charset="utf-8"><title>확인</title>
<body><input id="name"><button id="go">보내기</button><p id="out">—</p>
<script>
document.getElementById('go').addEventListener('click', () => {
  const name = document.getElementById('name').value;
  const ok = confirm('보낼까요? ' + name);
  document.getElementById('out').textContent = (ok ? '보냄: ' : '취소: ') + name;
});
</script></body></html>"""


class Pages(http.server.BaseHTTPRequestHandler):
    hold = threading.Event()

    def do_GET(self):
        if self.path == "/slow":
            # Never answers in time: the session's page-load limit has to end the wait.
            Pages.hold.wait(60)
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class WebDriverClientTest(unittest.TestCase):
    def test_minibrowser_page(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}"
        artifacts = os.path.join(ARGS.artifacts, "webdriver-client")
        try:
            with Sandbox(fakes_binary=None, headless=True, artifacts_dir=artifacts) as sandbox:
                run_id = sandbox.run_id
                driver = Driver(sandbox)
                session = driver.new_session(ARGS.browser, ["--automation"], page_load_ms=3000,
                                             artifacts=artifacts)
                session.get(base + "/")
                self.assertEqual(session.title(), "확인")
                self.assertTrue(is_png(session.screenshot("page")))

                for answer, expected in ((True, "보냄: 서울"), (False, "취소: 서울")):
                    name = session.find("#name")
                    name.clear()
                    name.type("서울")
                    session.find("#go").click()
                    self.assertEqual(session.wait_alert(), "보낼까요? 서울")
                    session.accept_alert() if answer else session.dismiss_alert()
                    self.assertEqual(session.wait_text("#out", lambda t: t != "—"), expected)
                    session.find("#out")  # the page answers again once the dialog is gone
                    session.run("document.getElementById('out').textContent = '—'")
                session.screenshot("answered")

                started = time.monotonic()
                with self.assertRaises(WebDriverError) as refused:
                    session.get(base + "/slow")
                self.assertEqual(refused.exception.error, "timeout")
                self.assertLess(time.monotonic() - started, 30)
                Pages.hold.set()

                session.close()
                driver.stop()
            self.assertEqual(processes_with(RUN_ID_VARIABLE, run_id), [])
        finally:
            Pages.hold.set()
            server.shutdown()
        print(f"screenshots: {artifacts}", file=sys.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--browser",
                        default="/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
