"""A small WebDriver client over the standard library, for WebKitWebDriver."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


def stat_of(pid):
    """A process's state and parent, and when it started (which tells it from a later one with its number)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The fields after the command's closing bracket.
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1]), fields[19]


def children_of(pid):
    """The live processes whose parent is `pid` (the app a driver started), each with its start."""
    found = []
    for entry in os.listdir("/proc"):
        stat = stat_of(entry) if entry.isdigit() else None
        if stat and stat[1] == pid and stat[0] != "Z":
            found.append((int(entry), stat[2]))
    return found


def alive(pid, started):
    stat = stat_of(pid)
    return stat is not None and stat[0] != "Z" and stat[2] == started


class Driver:
    def __init__(self, env, log=None):
        """`log`: a file that takes what the driver and the app it starts write on standard error."""
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=subprocess.DEVNULL,
            stderr=log or (None if os.environ.get("E2E_VERBOSE") else subprocess.DEVNULL))
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.time() + 20
        while True:
            try:
                self.call("GET", "/status")
                break
            except (OSError, WebDriverError):
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.call("POST", "/session", caps)
        self.session = value["sessionId"]
        return value

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, source, *args, timeout=60):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)}, timeout)

    def async_script(self, source, *args):
        # The callback is the last argument, as WebDriver passes it.
        return self.s("POST", "/execute/async", {"script": source, "args": list(args)})

    def quit(self):
        apps = children_of(self.proc.pid)
        try:
            if self.session:
                self.s("DELETE", "")
        except (OSError, WebDriverError):
            pass
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        # A session that did not end cleanly leaves its app running, and the
        # app holds its library until it ends: the next start in the same
        # home would be told the studio is already open. Ended as the driver
        # ends an app, and waited for.
        for pid, started in apps:
            if alive(pid, started):
                os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 10
        while any(alive(pid, started) for pid, started in apps) and time.time() < deadline:
            time.sleep(0.05)

    # Elements, clicked and typed into as a user does.
    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def find(self, css):
        return self._element({"using": "css selector", "value": css})

    def find_xpath(self, xpath):
        return self._element({"using": "xpath", "value": xpath})

    def _element(self, query):
        return self.s("POST", "/element", query)[self.ELEMENT]

    def click(self, element):
        self._interact(f"/element/{element}/click", {})

    def type(self, element, text):
        self._interact(f"/element/{element}/value", {"text": text})

    def _interact(self, path, body, seconds=5):
        # An element drawn in the same moment as a screen change can be
        # refused as "not interactable", or its click "intercepted" by what
        # the change is still laying over it, until the next frame is laid
        # out; on a loaded machine that frame comes late, so try again.
        deadline = time.time() + seconds
        while True:
            try:
                return self.s("POST", path, body)
            except WebDriverError as e:
                refused = "element not interactable" in str(e) or "element click intercepted" in str(e)
                if not refused or time.time() > deadline:
                    raise
                time.sleep(0.1)
