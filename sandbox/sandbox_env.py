"""A private desktop for the sandbox: X server, session bus, unlocked keyring, notification daemon,
the fakes process, and the environment the program runs in.

Everything lives under one temporary root: the program's home and data directories, the keyring
files, the bus socket and the screenshots of a test. Every child is started in a process group of
its own and ended by that id when the sandbox closes; `leftovers()` lists any process that still
carries the sandbox's run id in its environment, so a test can prove that nothing was left behind.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

RUN_ID_VARIABLE = "SANDBOX_RUN_ID"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir={socket_dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{service_dir}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SandboxError(RuntimeError):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what, interval=0.05, error=SandboxError):
    """Polls `predicate` until it returns a true value, which is returned; raises `error` when
    `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise error(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Child:
    """One child process, the leader of its own process group."""

    def __init__(self, name, argv, env, log_dir, stdin=None, stdout=None, pass_fds=()):
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            argv,
            env=env,
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=stdout if stdout is not None else self._log,
            stderr=self._log,
            start_new_session=True,
            pass_fds=pass_fds,
        )
        if stdin is not None:
            self.proc.stdin.write(stdin)
            self.proc.stdin.close()
        self.pgid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, grace=5.0):
        """Ends the whole process group: SIGTERM, then SIGKILL after `grace` seconds."""
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(self.pgid, sig)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline and group_alive(self.pgid):
                self.proc.poll()
                time.sleep(0.05)
            if not group_alive(self.pgid):
                break
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        if self.proc.stdout:
            self.proc.stdout.close()
        self._log.close()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A group whose members are all zombies still answers; count only live members.
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if int(fields[2]) == pgid and fields[0] != b"Z":
                return True
        except (OSError, IndexError, ValueError):
            continue
    return False


def processes_with(variable, value):
    """Pids of live processes whose environment holds variable=value."""
    marker = f"{variable}={value}".encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in env and state != b"Z":
            found.append(int(pid))
    return found


def program_pid(run_id, program):
    """The pid of the live process of the run `run_id` whose executable is `program`, or None."""
    for pid in processes_with(RUN_ID_VARIABLE, run_id):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == program:
                return pid
        except OSError:
            continue
    return None


def describe_pid(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f"{pid} " + f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return f"{pid} (gone)"


class Sandbox:
    """The private desktop and the fakes. Use as a context manager."""

    def __init__(self, fakes_binary, keep=False, headless=None, artifacts_dir=None,
                 logs_copy=None):
        self.fakes_binary = fakes_binary
        self.keep = keep
        self.headless = headless if headless is not None else not os.environ.get("DISPLAY")
        self.root = tempfile.mkdtemp(prefix="morvik-sandbox-")
        self.run_id = os.path.basename(self.root)
        self.logs = os.path.join(self.root, "logs")
        self.logs_copy = logs_copy
        self.artifacts = artifacts_dir or os.path.join(self.root, "artifacts")
        self.children = []
        self.dunst = None
        self.fakes_child = None
        self.fakes = None
        self.fakes_path = os.path.join(self.root, "fakes.json")
        self.display = None
        self.bus_address = None

    # --- life ---

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        for d in ("home", "data", "config", "cache", "runtime", "keyrings", "bus", "services",
                  "logs"):
            os.makedirs(os.path.join(self.root, d), mode=0o700, exist_ok=True)
        os.makedirs(self.artifacts, exist_ok=True)
        self._start_display()
        self._start_bus()
        self._start_keyring()
        self.start_notifications()
        if self.fakes_binary:
            self._start_fakes()

    def close(self):
        for child in reversed(self.children):
            child.stop()
        self.children = []
        # A process that escaped its group still carries the run id: end it by its pid.
        for pid in processes_with(RUN_ID_VARIABLE, self.run_id):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.logs_copy and os.path.isdir(self.logs):
            shutil.copytree(self.logs, self.logs_copy, dirs_exist_ok=True)
        if not self.keep:
            # A child that was just ended may still drop a file in its cache; try once more.
            for _ in range(2):
                shutil.rmtree(self.root, ignore_errors=True)
                if not os.path.exists(self.root):
                    break
                time.sleep(0.5)

    def leftovers(self):
        return [describe_pid(p) for p in processes_with(RUN_ID_VARIABLE, self.run_id)]

    # --- environment ---

    def base_env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            RUN_ID_VARIABLE: self.run_id,
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        }
        if self.display:
            env["DISPLAY"] = self.display
            xauth = os.environ.get("XAUTHORITY")
            if not self.headless and xauth:
                env["XAUTHORITY"] = xauth
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def program_env(self):
        """The environment of the program under test (and of the driver that starts it)."""
        return self.base_env()

    def spawn(self, name, argv, env=None, stdin=None, stdout=None):
        child = Child(name, argv, env or self.base_env(), self.logs, stdin=stdin, stdout=stdout)
        self.children.append(child)
        return child

    def stop_child(self, child):
        child.stop()
        if child in self.children:
            self.children.remove(child)

    def _start_display(self):
        if not self.headless:
            self.display = os.environ["DISPLAY"]
            return
        read_fd, write_fd = os.pipe()
        env = self.base_env()
        child = Child("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-noreset"],
                      env, self.logs, pass_fds=(write_fd,))
        # Xvfb writes its display number to the pipe once it accepts clients.
        os.close(write_fd)
        self.children.append(child)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or not child.alive():
                raise SandboxError(f"Xvfb did not start (see {child.log_path})")
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            raise SandboxError(f"Xvfb did not report a display (see {child.log_path})")
        self.display = ":" + number.decode().strip()

    def _start_bus(self):
        conf = os.path.join(self.root, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG.format(socket_dir=os.path.join(self.root, "bus"),
                                      service_dir=os.path.join(self.root, "services")))
        child = self.spawn("dbus", ["dbus-daemon", "--nofork", "--config-file=" + conf,
                                    "--print-address=1"], stdout=subprocess.PIPE)
        line = child.proc.stdout.readline().decode().strip()
        if not line:
            raise SandboxError(f"dbus-daemon did not start (see {child.log_path})")
        self.bus_address = line

    def bus_has(self, name):
        r = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
            env=self.base_env(), capture_output=True, timeout=10)
        return b"boolean true" in r.stdout

    def _start_keyring(self):
        env = self.base_env()
        env["XDG_DATA_HOME"] = os.path.join(self.root, "keyrings")
        # --unlock reads the login keyring's password from standard input and creates that keyring
        # unlocked; without it every write would wait on a prompt nobody answers.
        child = self.spawn("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock",
                                       "--components=secrets"], env=env, stdin=b"sandbox")
        wait_for(lambda: not child.alive() or self.bus_has("org.freedesktop.secrets"), 20,
                 "the keyring on the session bus")
        if not child.alive():
            raise SandboxError(f"gnome-keyring-daemon ended (see {child.log_path})")

    def start_notifications(self):
        """Starts the notification daemon (dunst); stop_notifications() takes it away again."""
        if self.dunst is not None:
            return
        conf = os.path.join(self.root, "config", "dunstrc")
        if not os.path.exists(conf):
            with open(conf, "w") as f:
                f.write("[global]\n    history_length = 50\n")
        self.dunst = self.spawn("dunst", ["dunst", "-config", conf])
        wait_for(lambda: not self.dunst.alive() or self.bus_has("org.freedesktop.Notifications"),
                 20, "the notification daemon on the session bus")
        if not self.dunst.alive():
            raise SandboxError(f"dunst ended (see {self.dunst.log_path})")

    def stop_notifications(self):
        if self.dunst is None:
            return
        self.stop_child(self.dunst)
        self.dunst = None
        wait_for(lambda: not self.bus_has("org.freedesktop.Notifications"), 10,
                 "the notification daemon to leave the bus")

    def notification_history(self):
        """Summaries and bodies of the notifications dunst has shown. Shown ones are closed first:
        dunst's history holds only closed notifications."""
        subprocess.run(["dunstctl", "close-all"], env=self.base_env(), capture_output=True,
                       timeout=10)
        r = subprocess.run(["dunstctl", "history"], env=self.base_env(), capture_output=True,
                           timeout=10)
        if r.returncode != 0:
            return []
        try:
            data = json.loads(r.stdout)
        except ValueError:
            return []
        out = []
        for group in data.get("data", []):
            for n in group:
                out.append((n.get("summary", {}).get("data", ""), n.get("body", {}).get("data", "")))
        return out

    def _start_fakes(self):
        out = self.fakes_path
        self.fakes_child = self.spawn("fakes", [self.fakes_binary, "--out", out])
        wait_for(lambda: not self.fakes_child.alive() or os.path.exists(out), 20,
                 "the fakes to start")
        if not self.fakes_child.alive():
            raise SandboxError(f"morvik-fakes ended (see {self.fakes_child.log_path})")
        with open(out) as f:
            self.fakes = json.load(f)

    # --- the fakes' control server ---

    def control(self, path, body=None, timeout=30):
        url = self.fakes["control_url"] + path
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method="GET" if body is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def state(self):
        return self.control("/state")

    # --- the program's files ---

    def data_home(self):
        return os.path.join(self.root, "data")

    def write_json(self, name, value):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            json.dump(value, f, indent=2)
        return path


def log(message):
    print(message, file=sys.stderr, flush=True)
