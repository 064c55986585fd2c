"""The mock Kolvane server as a test fixture, with its control API."""

import json
import os
import subprocess
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class MockServer:
    def __init__(self):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tools", "mock_server.py"), "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.process.stdout.readline().split()[-1]

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            text = answer.read()
            return json.loads(text) if text else None

    def configure(self, **settings):
        return self.control("POST", "/_mock/config", settings)

    def push(self, **event):
        return self.control("POST", "/_mock/push", event)

    def requests(self, prefix="/api/panels/"):
        return self.control("GET", f"/_mock/requests?path_prefix={prefix}")

    def count_requests(self, path, count, timeout_ms=20000):
        """How often `path` has been asked, once that is `count` or the time is up."""
        return self.control(
            "GET", f"/_mock/wait?path={path}&count={count}&timeout_ms={timeout_ms}")["count"]

    def wait_requests(self, path, count, timeout_ms=20000):
        """Waits until `path` has been asked `count` times; fails the test if it has not."""
        seen = self.count_requests(path, count, timeout_ms)
        if seen < count:
            raise AssertionError(
                f"{path}: {seen} of {count} requests after {timeout_ms / 1000:g} s")
        return {"count": seen}

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()
