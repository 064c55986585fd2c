"""The real program in the real WebKit engine, driven through WebDriver,
against the mock server, with a fake notification server on a private bus."""

import json
import os
import re
import shutil
import stat
import time
import unittest

from Xlib import display as xdisplay

from harness import SEVEN_LINES, Panel, PanelHome, find_window, wait_for, write_config
from webdriver import Session

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_BUILD = os.environ.get("KP_E2E_BUILD_DIR", "")
E2E_BINARY = os.path.join(E2E_BUILD, "kolvane-panel")
OUT = os.path.join(HERE, "out")

@unittest.skipUnless(os.path.exists(E2E_BINARY) and shutil.which("WebKitWebDriver"),
                     "needs a WebDriver-enabled build and WebKitWebDriver")
class EndToEnd(PanelHome, unittest.TestCase):
    def setUp(self):
        os.makedirs(OUT, exist_ok=True)
        self.make_panel_home(notifications=True)
        self.stderr_path = os.path.join(self.home, "stderr.txt")

    def start(self):
        with open(self.stderr_path, "a") as stderr:
            # The driver's standard streams are the program's.
            session = Session(E2E_BINARY, self.environment(), stderr)
        self.addCleanup(session.close)
        session.wait_script("return document.readyState === 'complete'")
        return session

    def write_config(self, url=None, token="secret", name="Panel"):
        write_config(self.home, SEVEN_LINES.format(url=url or self.mock.url, token=token, name=name))

    def status_text(self, session):
        return session.script("return document.getElementById('status-text').textContent")

    def card_titles(self, session):
        return session.script(
            "return Array.from(document.querySelectorAll('#message-list .msg-card .msg-title'))"
            ".map(e => e.textContent)")

    def wait_status(self, session, text, timeout=20):
        return wait_for(lambda: self.status_text(session) == text, timeout,
                        what=f"status {text!r} (now {self.status_text(session)!r})")

    def test_first_start_setup_then_messages_and_notifications(self):
        session = self.start()
        session.wait_script("return !document.getElementById('setup-screen').classList.contains('hidden')",
                            what="setup screen")
        self.assertFalse(os.path.exists(self.config_dir))
        session.screenshot(os.path.join(OUT, "window-setup.png"))

        session.type_into("#cfg-url", self.mock.url)
        session.type_into("#cfg-token", "secret")
        session.click(".setup-submit")
        self.mock.wait_requests("/api/panels/panel-1/events", 1)
        # Registration is not waited for before the stream opens.
        self.mock.wait_requests("/api/panels/register", 1)

        config_path = os.path.join(self.config_dir, "config.json")
        with open(config_path) as saved:
            self.assertEqual(saved.read(), SEVEN_LINES.format(url=self.mock.url, token="secret",
                                                               name="Panel"))
        self.assertEqual(stat.S_IMODE(os.stat(config_path).st_mode), 0o600)

        requests = self.mock.requests()
        paths = [r["path"] for r in requests]
        self.assertEqual(paths[0], "/api/panels/settings")
        self.assertIn("/api/panels/max-id", paths)
        register = next(r for r in requests if r["path"] == "/api/panels/register")
        self.assertEqual(json.loads(register["body"], object_pairs_hook=list),
                         [("id", "panel-1"), ("name", "Panel"), ("info", "Kolvane-Panel-Linux-v1")])
        events = next(r for r in requests if r["path"] == "/api/panels/panel-1/events")
        named = [(n, v) for n, v in events["headers"]
                 if n.lower() in ("authorization", "accept", "cache-control")]
        self.assertEqual(named, [("Authorization", "Bearer secret"), ("Accept", "text/event-stream"),
                                 ("Cache-Control", "no-cache")])
        self.wait_status(session, "Connected")

        # A complete message: a card and a desktop notification. The page is
        # watched from inside so the time to the card is measured, not polled.
        watcher = _CardWatcher(session)
        pushed_at = time.time()
        self.mock.push(event="new", data={"id": 5, "level": "warning", "title": "Disk space",
                                          "message": "Disk almost full"})
        shown_at = watcher.result()
        wait_for(lambda: self.card_titles(session) == ["Disk space"], what="card")
        calls = wait_for(self.notifications.calls, what="Notify call")
        self.assertEqual({k: calls[0][k] for k in ("summary", "body", "app_name", "app_icon",
                                                    "replaces_id", "actions", "expire_timeout",
                                                    "hint_values")},
                         {"summary": "[WARNING] Disk space", "body": "Disk almost full",
                          "app_name": "kolvane-panel", "app_icon": "kolvane-panel",
                          "replaces_id": 0, "actions": [], "expire_timeout": -1,
                          "hint_values": {"desktop-entry": "kolvane-panel"}})
        _report("new event to card on screen", f"{(shown_at - pushed_at) * 1000:.0f} ms")

        # A notice carries only an id: exactly one request for the message before it,
        # and one notification that tells the message, critical for a critical one.
        self.mock.control("POST", "/_mock/messages", {"messages": [
            {"id": 9, "level": "critical", "title": "Backup failed", "message": "Exit code 23"}]})
        self.mock.push(event="new", data={"id": 9})
        wait_for(lambda: self.card_titles(session) == ["Backup failed", "Disk space"], what="card 9")
        nexts = [r["path"] for r in self.mock.requests() if "/next" in r["path"]]
        self.assertEqual(nexts, ["/api/panels/panel-1/next?since=8"])
        calls = wait_for(lambda: len(self.notifications.calls()) == 2 and self.notifications.calls(),
                         what="the notice's Notify call")
        self.assertEqual({k: calls[1][k] for k in ("summary", "body", "hint_values")},
                         {"summary": "[CRITICAL] Backup failed", "body": "Exit code 23",
                          "hint_values": {"desktop-entry": "kolvane-panel", "urgency": 2}})
        time.sleep(1)
        self.assertEqual(len(self.notifications.calls()), 2, "one notification per notice")
        session.wait_script("return !document.querySelector('.msg-enter') && Array.from("
                            "document.querySelectorAll('.msg-card')).every(c => "
                            "getComputedStyle(c).opacity !== '0')", what="cards settled")
        time.sleep(0.5)  # the slide-in transition, purely for the screenshot
        session.screenshot(os.path.join(OUT, "window-feed.png"))

    def test_damaged_settings_are_named_shown_and_kept_when_saving(self):
        # A hand edit left a trailing comma in a file that held a whole configuration.
        damaged = SEVEN_LINES.format(url=self.mock.url, token="secret", name="Lobby").replace(
            '"panel-1"', '"lobby"').replace('"feed"\n}', '"alert",\n}')
        write_config(self.home, damaged)
        path = os.path.join(self.config_dir, "config.json")
        session = self.start()
        session.wait_script("return !document.getElementById('setup-screen').classList.contains('hidden')",
                            what="setup screen")
        with open(self.stderr_path) as stderr:
            named = [line for line in stderr if path in line]
        self.assertEqual(len(named), 1, named)
        self.assertRegex(named[0], r"^kolvane-panel: cannot read the saved settings in " +
                         re.escape(path) + r": .*parse error at line 7, column 1")
        note = session.script("const note = document.getElementById('setup-note');"
                              "return note.getClientRects().length > 0 ? note.textContent : null")
        self.assertEqual(note, f"The saved settings in {path} could not be read, so the form shows "
                               f"the defaults. The file is kept: Connect first saves a copy of it "
                               f"as {path}.damaged.")
        with open(path) as untouched:
            self.assertEqual(untouched.read(), damaged)
        session.screenshot(os.path.join(OUT, "window-setup-damaged.png"))

        session.type_into("#cfg-url", self.mock.url)
        session.type_into("#cfg-token", "secret")
        session.click(".setup-submit")
        self.mock.wait_requests("/api/panels/panel-1/events", 1)
        with open(path + ".damaged") as kept:
            self.assertEqual(kept.read(), damaged)
        with open(path) as saved:
            self.assertEqual(saved.read(), SEVEN_LINES.format(url=self.mock.url, token="secret",
                                                               name="Panel"))

    def test_refused_stream_backs_off_then_recovers_with_one_catch_up(self):
        self.write_config()
        self.mock.configure(events={"status": 401})
        session = self.start()
        self.mock.wait_requests("/api/panels/panel-1/events", 4, timeout_ms=30000)
        self.wait_status(session, "Error: SSE HTTP 401 Unauthorized")
        times = [r["time"] for r in self.mock.requests() if r["path"].endswith("/events")]
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        # A delay is never cut short; how much longer it ran depends on the
        # machine's load, so that is a figure, not a test.
        for gap, delay in zip(gaps, (1, 2, 4)):
            self.assertGreaterEqual(gap, delay - 0.05)
        _report("reconnect gaps (1, 2, 4 s asked)", ", ".join(f"{gap:.2f} s" for gap in gaps[:3]))

        # Stored before the stream may open again, so the catch-up finds it.
        self.mock.control("POST", "/_mock/messages", {"messages": [
            {"id": 1, "level": "info", "title": "Missed", "message": "while away"}]})
        self.mock.configure(events=None)
        self.wait_status(session, "Connected", timeout=30)
        wait_for(lambda: self.card_titles(session) == ["Missed"], what="caught-up card")
        # The card shows before the catch-up asks for what follows it.
        self.mock.wait_requests("/api/panels/panel-1/next", 2)
        nexts = [r["path"] for r in self.mock.requests() if "/next" in r["path"]]
        self.assertEqual(nexts, ["/api/panels/panel-1/next?since=0",
                                 "/api/panels/panel-1/next?since=1"])
        with open(self.stderr_path) as stderr:
            errors = [l for l in stderr if l.startswith("[SSE] Error: ")]
        self.assertGreaterEqual(len(errors), 4)
        self.assertEqual(errors[0].strip(), "[SSE] Error: SSE HTTP 401 Unauthorized")

    def test_policy_holds_in_the_real_engine(self):
        self.write_config()
        session = self.start()
        self.wait_status(session, "Connected")
        nonce = session.script("return document.querySelector('style').nonce")
        self.assertRegex(nonce, r"^[0-9]+$")
        # A script the build did not hash does not run.
        ran = session.script(
            "const s = document.createElement('script'); s.textContent = 'window.__tampered = 1';"
            "document.body.appendChild(s); return window.__tampered === 1")
        self.assertFalse(ran)
        # The page cannot reach the server itself; only the backend can.
        fetched = session.async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0] + '/api/panels/settings').then(() => done('reached'), "
            "e => done('refused'))", self.mock.url)
        self.assertEqual(fetched, "refused")
        # Nor any other origin: the policy names none but the page's own.
        self.assert_refused_by_policy(session, [
            "https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.5.1/css/all.min.css",
            "https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.5.1/webfonts/fa-solid-900.woff2",
            "http://ipc.localhost/get_config", "ipc://localhost/get_config",
            "http://asset.localhost/icon.png", "asset://localhost/icon.png"])
        before = len(self.mock.requests())
        session.call("POST", "/refresh", {})
        session.wait_script("return document.readyState === 'complete'")
        self.assertNotEqual(session.script("return document.querySelector('style').nonce"), nonce)
        self.mock.wait_requests("/api/panels/settings", 2)
        self.assertEqual([r["path"] for r in self.mock.requests()[before:]
                          if r["path"] == "/api/panels/settings"], ["/api/panels/settings"])

    def assert_refused_by_policy(self, session, urls):
        """Loads each address the way the page would use it (style sheet, font,
        request, frame, image) and waits for the policy to report it refused."""
        session.script(
            "const [style, font, ipc, ipcScheme, asset, assetScheme] = arguments;"
            "window.__refused = [];"
            "document.addEventListener('securitypolicyviolation',"
            "  e => window.__refused.push(e.blockedURI));"
            "const link = document.createElement('link'); link.rel = 'stylesheet';"
            "link.href = style; document.head.appendChild(link);"
            "new FontFace('probe', `url(${font})`).load().catch(() => {});"
            "fetch(ipc).catch(() => {}); fetch(ipcScheme).catch(() => {});"
            "const frame = document.createElement('iframe'); frame.hidden = true;"
            "frame.src = ipcScheme; document.body.appendChild(frame);"
            "for (const src of [asset, assetScheme]) { const img = new Image(); img.src = src; }",
            *urls)
        unrefused = "return arguments[0].filter(u => !window.__refused.some(" \
                    "b => b && u.startsWith(b)))"
        try:
            wait_for(lambda: not session.script(unrefused, urls), what="the policy's refusals")
        except AssertionError:
            self.fail("not refused: %s; the policy reported: %s"
                      % (session.script(unrefused, urls), session.script("return window.__refused")))

    def test_restart_keeps_cache_read_marks_and_font_scale(self):
        self.write_config(name="Ops Wall")
        session = self.start()
        self.wait_status(session, "Connected")
        for message_id, title in ((3, "First"), (4, "Second")):
            self.mock.push(event="new", data={"id": message_id, "title": title, "message": "m"})
        wait_for(lambda: self.card_titles(session) == ["Second", "First"], what="two cards")
        session.click("#message-list .msg-card:last-child")
        session.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
        session.click("#font-up")
        scale = session.script("return document.getElementById('feed-view').style.zoom")
        self.assertNotIn(scale, ("", "1"))
        session.close()

        session = self.start()
        self.wait_status(session, "Connected")
        self.assertEqual(self.card_titles(session), ["Second", "First"])
        unread = session.script("return Array.from(document.querySelectorAll('.msg-card'))"
                                ".map(c => c.classList.contains('unread'))")
        self.assertEqual(unread, [True, False])
        self.assertEqual(session.script("return document.getElementById('feed-view').style.zoom"),
                         scale)
        self.assertEqual(session.script("return document.title"), "Kolvane - Ops Wall")
        self.assertEqual(session.call("GET", "/title"), "Kolvane - Ops Wall")
        display = xdisplay.Display(self.x_server.name)
        self.addCleanup(display.close)
        self.assertIsNotNone(find_window(display, "Kolvane Panel"))


class ClosingWhileStreaming(PanelHome, unittest.TestCase):
    def test_exits_zero_at_once(self):
        self.make_panel_home()
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token="t", name="Panel"))
        panel = Panel(self.x_server, home=self.home)
        self.addCleanup(panel.close)
        window = panel.find_window()
        self.mock.wait_requests("/api/panels/panel-1/events", 1)
        # The mock server stamps requests with the same system-wide monotonic clock.
        first_request = self.mock.requests()[0]["time"]
        _report("start to first server request", f"{(first_request - panel.started) * 1000:.0f} ms")
        _report("main process resident memory after start", f"{panel.rss_kib() / 1024:.0f} MiB")
        closed_at = time.monotonic()
        panel.close_window(window)
        # How soon is a figure, not a test: a busy machine may take longer.
        status, _, err = panel.wait(timeout=60)
        self.assertEqual(status, 0, err)
        _report("window closed to process gone", f"{(time.monotonic() - closed_at) * 1000:.0f} ms")


class _CardWatcher:
    """Notes inside the page when the next card appears. The observer is in place
    when the constructor returns, so the event may be sent at once, however busy
    the machine is."""

    def __init__(self, session):
        self.session = session
        session.script("window.__cardShownAt = 0;"
                       "new MutationObserver((m, o) => { o.disconnect(); window.__cardShownAt = Date.now(); })"
                       ".observe(document.getElementById('message-list'), {childList: true});")

    def result(self):
        return self.session.wait_script("return window.__cardShownAt", what="a new card") / 1000.0


def _report(what, figure):
    print(f"\n[figure] {what}: {figure}", flush=True)


if __name__ == "__main__":
    unittest.main()
