"""A small WebDriver client over the standard library, for WebKitWebDriver."""
import json
import os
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


class Driver:
    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=subprocess.DEVNULL, stderr=None if os.environ.get("E2E_VERBOSE") else subprocess.DEVNULL)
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
        # refused as "not interactable" until the next frame is laid out;
        # on a loaded machine that frame comes late, so try again briefly.
        deadline = time.time() + seconds
        while True:
            try:
                return self.s("POST", path, body)
            except WebDriverError as e:
                if "element not interactable" not in str(e) or time.time() > deadline:
                    raise
                time.sleep(0.1)
