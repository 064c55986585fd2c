"""Drives the real program through WebKitWebDriver: the driver starts the
binary (built with WebDriver allowed) and talks to its one web view."""

import base64
import json
import socket
import subprocess
import time
import urllib.error
import urllib.request

from harness import PATIENCE, wait_for


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebDriverError(Exception):
    pass


class Session:
    """One program run under WebDriver; `env` is the program's environment."""

    def __init__(self, binary, env, stderr=subprocess.DEVNULL):
        self.port = free_port()
        # The driver starts the program with its own standard streams.
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=stderr)
        wait_for(self._driver_ready, 20, what="WebKitWebDriver")
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.id = self._request("POST", "/session", capabilities)["sessionId"]

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/status", timeout=2):
                return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout or 60 * PATIENCE) as answer:
                return json.load(answer)["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError(json.load(error)["value"]) from None

    def call(self, method, path, body=None):
        return self._request(method, f"/session/{self.id}{path}", body)

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})

    def wait_script(self, source, timeout=20.0, what="page condition"):
        return wait_for(lambda: self.script(source), timeout, interval=0.1, what=what)

    def element(self, css):
        found = self.call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def type_into(self, css, text, clear=True):
        element = self.element(css)
        if clear:
            self.call("POST", f"/element/{element}/clear", {})
        self.call("POST", f"/element/{element}/value", {"text": text})

    def click(self, css):
        self.call("POST", f"/element/{self.element(css)}/click", {})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", "/screenshot")))

    def close(self):
        # WebKitWebDriver 2.54 may never answer this (it keeps asking the program to close its
        # view): a few seconds, then the driver is ended all the same.
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=5)
        except (WebDriverError, OSError):
            pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
