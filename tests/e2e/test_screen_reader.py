"""The panel as a blind operator hears it: Debian's Orca reads the real window,
and what it says goes through speech-dispatcher into a file (screen_reader.py).
Each step waits for the words it expects, and checks that nothing is said
twice. Run through run.sh, which gives the session bus, and with it the
accessibility bus, a runtime folder of its own."""

import importlib.util
import os
import re
import shutil
import subprocess
import time
import unittest

from gi.repository import Gio, GLib
from Xlib import X

from harness import PROGRAM, SEVEN_LINES, Panel, PanelHome, start_accessibility_bus, wait_for, write_config
import atspi_tree
import screen_reader

NOTIFICATION_DAEMON = "/usr/lib/notification-daemon/notification-daemon"
HERE = os.path.dirname(os.path.abspath(__file__))
# What Orca said at each step goes there, one file a test.
OUT = os.environ.get("KP_SCREENSHOT_DIR") or os.path.join(HERE, "out")
HOURS_AGO = 3

# An utterance of role and state words only: a stop without a name.
UNNAMED_STOP = re.compile(r"^\W*(?:(?:grayed|filler|panel|section|unknown)\W*)+$")

WARNING = {"id": 7, "level": "warning", "title": "Disk almost full", "message": "/var on web-03 is 91% full."}
ALERT = {"id": 40, "level": "error", "title": "Database failover started",
         "message": "The primary stopped answering.", "ttl_ms": 60000}


def aged(record, seconds=HOURS_AGO * 3600):
    return dict(record, created_at_ms=int(time.time() * 1000) - seconds * 1000)


def burst(first_id, count):
    return [aged({"id": first_id + i, "level": "info", "title": f"Burst {i + 1}", "message": "m"})
            for i in range(count)]


@unittest.skipUnless(os.path.exists(PROGRAM) and not screen_reader.missing_pieces()
                     and importlib.util.find_spec("Xlib") is not None and shutil.which("xdotool")
                     and "DBUS_SESSION_BUS_ADDRESS" in os.environ,
                     "needs the program, orca, speech-dispatcher, openbox, xdotool and a session bus; "
                     f"missing: {', '.join(screen_reader.missing_pieces()) or 'none'}")
class HeardWithOrca(PanelHome, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = atspi_tree.connect(start_accessibility_bus())
        cls.addClassCleanup(cls.bus.close_sync, None)
        cls.roles = screen_reader.role_words(screen_reader.orca_version())

    def named(self, name, role):
        """What Orca says for a stop: its name, then its role as this Orca words it."""
        words = "|".join(re.escape(word) for word in self.roles[role])
        return re.compile(rf"{re.escape(name)}(?: (?:{words}))?(?:$|[.,;:!? ])" if "" in self.roles[role]
                          else rf"{re.escape(name)} (?:{words})\b")

    def start(self, notification_server=False):
        self.transcript = []
        self.addCleanup(self.write_transcript)
        self.make_panel_home(prefix="kolvane-orca-")
        if notification_server:
            self.start_notification_server()
        self.reader = screen_reader.ScreenReader(self.x_server.name, screen_reader.new_folder(self))
        self.addCleanup(self.reader.close)
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token="t", name="Operations"))
        self.panel = Panel(self.x_server, home=self.home, env={"NO_AT_BRIDGE": None, "LANG": "C.UTF-8"})
        self.addCleanup(self.panel.close, False)
        self.window = self.panel.find_window()
        # The page says where the operator is once it runs, and then that it connected.
        self.heard("Connected", since=0, what="the connection at start")
        self.reader.wait_quiet()
        self.transcript.append(("start", self.said(0)))

    def write_transcript(self):
        os.makedirs(OUT, exist_ok=True)
        with open(os.path.join(OUT, f"orca-{self._testMethodName}.txt"), "w") as out:
            for label, lines in self.transcript:
                out.write(f"{label}: {lines}\n")

    def start_notification_server(self):
        environment = self.environment()
        environment.pop("NO_AT_BRIDGE")
        daemon = subprocess.Popen([NOTIFICATION_DAEMON], env=environment,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(screen_reader.end, daemon)
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def owned():
            answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                                   None, Gio.DBusCallFlags.NONE, -1, None)
            return answer.unpack()[0]
        wait_for(owned, what="notification-daemon on the session bus")

    # What Orca says.

    def heard(self, words, since, what=None):
        """`words` as a text within an utterance, or a pattern searched in it."""
        if isinstance(words, re.Pattern):
            return self.reader.wait_said(lambda line: words.search(line), what or words.pattern, since)
        return self.reader.wait_said(lambda line: words in line, what or repr(words), since)

    def said(self, since):
        return self.reader.said_since(since)

    def step(self, label, action, expect, settle=True):
        """Does `action`, waits for each of `expect` to be said after it, then for
        Orca to fall quiet; returns everything said."""
        since = self.reader.mark()
        action()
        try:
            for words in expect:
                self.heard(words, since)
            if settle:
                self.reader.wait_quiet()
        finally:
            self.transcript.append((label, self.said(since)))
        return self.said(since)

    def assertSaidOnce(self, words, lines):
        self.assertEqual(sum(words in line for line in lines), 1, f"{words!r} in {lines}")

    def assertNamedFirst(self, lines):
        """Coming back to the window: what takes the focus first has a name, and
        nothing is an insensitive stop (Orca's "grayed")."""
        self.assertTrue(lines, "nothing said on coming back to the window")
        self.assertIsNone(UNNAMED_STOP.match(lines[0]), lines)
        self.assertFalse(any("grayed" in line for line in lines), lines)

    # The page, as the accessible tree shows it.

    def shows(self, words):
        app = atspi_tree.application(self.bus, self.panel.process.pid)
        return app is not None and any(words in node.text() for node in app.descendants())

    # The window.

    def press(self, key):
        subprocess.run(["xdotool", "key", key], env={"DISPLAY": self.x_server.name}, check=True, timeout=60)

    def activate(self, window_id):
        subprocess.run(["xdotool", "windowactivate", "--sync", str(window_id)],
                       env={"DISPLAY": self.x_server.name}, check=True, timeout=60)

    def other_window(self):
        display = self.panel.display
        root = display.screen().root
        window = root.create_window(0, 0, 200, 100, 0, display.screen().root_depth, X.InputOutput,
                                    X.CopyFromParent, background_pixel=display.screen().white_pixel)
        window.set_wm_name("Elsewhere")
        window.map()
        display.sync()
        return window

    def push(self, *records):
        for record in records:
            self.mock.push(event="new", data=record)

    # The steps.

    def test_what_orca_says_without_a_notification_server(self):
        self.start()
        elsewhere = self.other_window()
        self.step("another window", lambda: self.activate(elsewhere.id), [])

        # Window focus: the panel's name, mode, connection and unread messages.
        lines = self.step("window focus", lambda: self.activate(self.window.id),
                          ["Operations, feed mode. Connected. No unread messages."])
        self.assertSaidOnce("Operations, feed mode", lines)
        self.assertNamedFirst(lines)

        # A new message: its level and title, once.
        lines = self.step("a new message", lambda: self.push(aged(WARNING)), ["Warning: Disk almost full"])
        self.assertSaidOnce("Disk almost full", lines)

        # A burst: a few, then a summary; not ten. How many come before the summary
        # depends on how fast the ten arrive, a second being the page's window.
        lines = self.step("a burst of 10", lambda: self.push(*burst(100, 10)),
                          ["new messages, newest: Info: Burst 10"])
        self.assertLess(sum("Burst" in line for line in lines), 10, lines)

        # A whole Tab cycle: every stop named, and back to the start.
        card = self.named("Info: Burst 10, 3 hours ago", "article")
        stops = [self.step("Tab", lambda: self.press("Tab"), [name])
                 for name in (self.named("Decrease font size", "button"),
                              self.named("Increase font size", "button"),
                              self.named("Switch to alert mode", "button"), card,
                              self.named("Settings", "button"))]
        for lines in stops:
            self.assertFalse(any("grayed" in line for line in lines), stops)

        # A card: Enter opens it with level, title and message (the level once); Escape names the card.
        self.step("Shift+Tab", lambda: self.press("shift+Tab"), [card])
        lines = self.step("Enter", lambda: self.press("Return"), ["INFO Burst 10 dialog", "m"])
        self.assertSaidOnce("INFO", lines)
        self.step("Escape", lambda: self.press("Escape"), [card])

        # Alert mode: confirmed in words; an alert is said at once, and its card is a stop.
        self.step("Shift+Tab", lambda: self.press("shift+Tab"), [self.named("Switch to alert mode", "button")])
        self.step("Enter on the mode switch", lambda: self.press("Return"), ["Alert mode"])
        lines = self.step("an alert", lambda: self.push(aged(ALERT)), ["Error: Database failover started"])
        self.assertSaidOnce("Database failover started", lines)
        lines = self.step("Tab to the alert", lambda: self.press("Tab"),
                          [self.named("Error: Database failover started. The primary stopped answering.",
                                      "article")])
        self.step("Tab", lambda: self.press("Tab"), [self.named("Settings", "button")])

        # The stream fails and comes back: the failure once, the return once.
        def fail():
            self.mock.configure(events={"status": 503})
            self.mock.control("POST", "/_mock/close-streams", {})
        error = "Error: SSE HTTP 503 Service Unavailable"
        lines = self.step("the stream fails", fail, [error], settle=False)
        # Three more attempts fail the same way: that is no news.
        self.mock.wait_requests("/api/panels/panel-1/events", 4, timeout_ms=120000)
        since = self.reader.mark()
        self.mock.configure(events=None)
        self.heard("Connected", since)
        self.reader.wait_quiet()
        self.transcript.append(("the stream returns", self.said(since)))
        lines = lines + self.said(since)
        self.assertSaidOnce(error, lines)
        self.assertSaidOnce("Connected", lines)

    def test_a_card_is_heard_with_the_age_it_shows(self):
        self.start()
        # Under a minute old when it comes ("55s ago"); the page's refresh moves
        # the shown age on, and Orca must say that one, not the card's first.
        self.step("a recent message", lambda: self.push(aged(WARNING, seconds=55)), ["Warning: Disk almost full"])
        wait_for(lambda: self.shows("1m ago"), timeout=90, interval=1, what="the card showing 1m ago")
        elsewhere = self.other_window()
        self.step("another window", lambda: self.activate(elsewhere.id), [])
        self.step("window focus", lambda: self.activate(self.window.id), ["1 unread message"])
        for name in ("Decrease font size", "Increase font size", "Switch to alert mode"):
            self.step("Tab", lambda: self.press("Tab"), [self.named(name, "button")])
        lines = self.step("Tab to the card", lambda: self.press("Tab"),
                          [self.named("Warning: Disk almost full, 1 minute ago", "article")])
        self.assertFalse(any("seconds ago" in line for line in lines), lines)

        # Back to the window with the focus on a card.
        self.step("another window", lambda: self.activate(elsewhere.id), [])
        lines = self.step("window focus on a card", lambda: self.activate(self.window.id), ["1 unread message"])
        self.assertNamedFirst(lines)

    def test_a_new_message_is_heard_once_where_a_notification_server_shows_it(self):
        self.start(notification_server=True)
        since = self.reader.mark()
        self.push(aged(WARNING))
        # The desktop's notification is read, and the panel adds nothing of its own.
        self.heard("Disk almost full", since, what="the desktop notification of the message")
        self.reader.wait_quiet()
        lines = self.said(since)
        self.transcript.append(("a new message", lines))
        self.assertSaidOnce("Disk almost full", lines)
        self.assertFalse(any("Warning: Disk almost full" in line for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
