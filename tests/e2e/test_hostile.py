"""The page's process with no more rights than it needs, and a server that
misbehaves: the real program under WebDriver against the mock server."""

import os
import shutil
import time
import unittest

from harness import SEVEN_LINES, PanelHome, rss_kib, wait_for, write_config
from webdriver import Session

E2E_BUILD = os.environ.get("KP_E2E_BUILD_DIR", "")
E2E_BINARY = os.path.join(E2E_BUILD, "kolvane-panel")
TOKEN = "s3cr3t-t0ken"
UNSANDBOXED = "kolvane-panel: the page runs unsandboxed: "


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
    return found


def descendants(pid):
    pending, seen = [pid], []
    while pending:
        for child in children(pending.pop()):
            seen.append(child)
            pending.append(child)
    return seen


def command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as environ:
        return environ.read().split(b"\0")


def pid_namespace(pid):
    return os.readlink(f"/proc/{pid}/ns/pid")


@unittest.skipUnless(os.path.exists(E2E_BINARY) and shutil.which("WebKitWebDriver"),
                     "needs a WebDriver-enabled build and WebKitWebDriver")
class Hostile(PanelHome, unittest.TestCase):
    def setUp(self):
        self.make_panel_home(prefix="kolvane-hostile-", notifications=True)
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token=TOKEN, name="Panel"))

    def start(self, **extra_env):
        with open(self.stderr_path, "a") as stderr:
            session = Session(E2E_BINARY, self.environment(**extra_env), stderr)
        self.addCleanup(session.close)
        session.wait_script("return document.readyState === 'complete'")
        self.wait_status(session, "Connected")
        panel = wait_for(lambda: next((p for p in descendants(session.driver.pid)
                                       if command(p).endswith("kolvane-panel")), None),
                         what="the panel's process")
        web = wait_for(lambda: next((p for p in descendants(panel)
                                     if command(p).endswith("WebKitWebProcess")), None),
                       what="the page's process")
        return session, panel, web

    def stderr(self):
        with open(self.stderr_path) as text:
            return text.read()

    @staticmethod
    def status(session):
        return session.script("return document.getElementById('status-text').textContent")

    def wait_status(self, session, text, timeout=60):
        wait_for(lambda: self.status(session) == text, timeout,
                 what=f"status {text!r} (now {self.status(session)!r})")

    def card_shows(self, session, title, timeout=60):
        """Pushes until the card is on screen: the page works end to end."""
        def shown():
            self.mock.push(event="new", data={"id": 900, "level": "info", "title": title,
                                              "message": "m"})
            return session.script(
                "return Array.from(document.querySelectorAll('.msg-card .msg-title'))"
                ".some(e => e.textContent === arguments[0])", title)
        wait_for(shown, timeout, interval=0.5, what=f"card {title!r}")

    def assert_engine_features_off(self, session):
        features = session.async_script("""
            const done = arguments[arguments.length - 1];
            const canvas = document.createElement('canvas');
            const result = {
              webgl: !!(canvas.getContext('webgl') || canvas.getContext('webgl2')),
              audio: typeof AudioContext !== 'undefined',
              capture: !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia),
              popup: window.open('about:blank') !== null,
            };
            const permission = typeof Notification === 'undefined'
              ? Promise.resolve('denied') : Notification.requestPermission();
            permission.then(answer => { result.notification = answer; done(result); },
                            () => { result.notification = 'denied'; done(result); });""")
        self.assertEqual(features, {"webgl": False, "audio": False, "capture": False,
                                    "popup": False, "notification": "denied"})

    def test_sandboxed_page_works_with_its_features_off(self):
        session, panel, web = self.start()
        self.assertNotEqual(pid_namespace(web), pid_namespace(panel),
                            "the page's process runs in a namespace of its own")
        self.assertNotIn(UNSANDBOXED, self.stderr())
        # Without it, cards the feed dropped stay in memory for good.
        self.assertIn(b"JSC_useGenerationalGC=false", environment(web))
        self.assert_engine_features_off(session)
        self.card_shows(session, "sandboxed")

    def test_without_bubblewrap_the_page_runs_unsandboxed_and_says_why(self):
        refusing = os.path.join(self.home, "bwrap")
        with open(refusing, "w") as script:
            script.write("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\n"
                         "exit 1\n")
        os.chmod(refusing, 0o755)
        session, panel, web = self.start(KP_TEST_BWRAP=refusing)
        self.assertEqual(pid_namespace(web), pid_namespace(panel))
        self.card_shows(session, "unsandboxed")
        lines = [line for line in self.stderr().splitlines() if line.startswith(UNSANDBOXED)]
        self.assertEqual(lines, [UNSANDBOXED + "bubblewrap cannot start here: "
                                 "bwrap: No permissions to create new namespace"])

    def test_misbehaving_server_costs_no_crash_and_the_panel_recovers(self):
        session, panel, web = self.start()
        baseline = rss_kib(panel)
        # Each mode for a moment; what matters is what is left afterwards.
        for setting in ({"mode": "flood", "on": "events", "rate": 10000, "seconds": 2},
                        {"mode": "deep_json"}, {"mode": "truncated_json"},
                        {"mode": "wrong_type"}, {"mode": "huge_header"},
                        {"mode": "endless_headers"}, {"mode": "redirect_loop"}):
            with self.subTest(mode=setting["mode"]):
                streams = len(self.mock.requests("/api/panels/panel-1/events"))
                self.mock.configure(hostile=setting)
                self.mock.control("POST", "/_mock/close-streams")
                self.mock.wait_requests("/api/panels/panel-1/events", streams + 1,
                                        timeout_ms=60000)
                session.script("return 1")  # the page still answers
        self.mock.configure(hostile=None)
        self.card_shows(session, "recovered", timeout=90)
        self.wait_status(session, "Connected")
        self.assertIsNone(session.driver.poll())
        self.assertLess(rss_kib(panel) - baseline, 256 * 1024, "the panel's memory stays bounded")
        self.assertNotIn(TOKEN, self.stderr())
        for call in self.notifications.calls():
            self.assertNotIn(TOKEN, call["summary"] + call["body"])

    def test_answers_too_large_leave_no_memory_behind(self):
        session, panel, web = self.start()
        baseline = rss_kib(panel)
        for attempt in range(4):
            # One at a time: the second and later ones are where a heap kept
            # the first one's buffers showed.
            text = session.async_script("""
                const done = arguments[arguments.length - 1];
                window.__SHELL__.core.invoke('api_request', {method: 'GET', path: arguments[0]})
                  .then(() => done('answered'), error => done(String(error)));""",
                                        "/fault/too_large")
            self.assertIn("answer too large", text)
        self.assertLess(rss_kib(panel) - baseline, 10 * 1024,
                        "four 16 MiB answers leave the panel as it was")


if __name__ == "__main__":
    unittest.main()
