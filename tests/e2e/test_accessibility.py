"""The real window as a screen reader and a keyboard user meet it: the
accessible tree the web view exposes over AT-SPI, the events a screen reader
hears (its listener registered before the program starts, as a screen reader's
is), and real keys sent to the window. Pictures of the keyboard focus go to
tests/e2e/out/ (or KP_SCREENSHOT_DIR). Run it through run.sh, which gives the
session bus, and so the accessibility bus, a runtime folder of its own."""

import importlib.util
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import (PATIENCE, PROGRAM, SEVEN_LINES, AccessibilityListener, Panel, PanelHome,
                     start_accessibility_bus, wait_for, write_config)

try:
    import atspi_tree
except (ImportError, ValueError):  # no AT-SPI introspection data: the class is skipped
    atspi_tree = None

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.environ.get("KP_SCREENSHOT_DIR") or os.path.join(HERE, "out")
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

# What Orca listens to for announcements, names and focus.
EVENTS = ("object:children-changed", "object:text-changed", "object:property-change:accessible-name",
          "object:state-changed:focused", "object:state-changed:showing")

HOURS_AGO = 5
CRITICAL = {"id": 7, "level": "critical", "title": "Payment service unreachable",
            "message": "Checkout fails for every customer.", "host": "pay-01"}
WARNING = {"id": 8, "level": "warning", "title": "Disk almost full",
           "message": "/var on web-03 is 91% full.", "host": "web-03"}
ALERT = {"id": 9, "level": "error", "title": "Database failover started",
         "message": "The primary stopped answering.", "ttl_ms": 60000}

# Icon-font glyphs live in the private use area; a screen reader reads them as
# "private use character".
PRIVATE_USE = re.compile("[\ue000-\uf8ff]")


def aged(record, hours=HOURS_AGO):
    """The record as sent a few hours ago, so its spoken age stays put during the test."""
    return dict(record, created_at_ms=int(time.time() * 1000) - hours * 3600 * 1000)


def announcement(event):
    """The text of an announcement: a native object of role notification that became
    showing, which is what Orca speaks (no version speaks WebKitGTK's live regions);
    otherwise None."""
    source = event.get("source") or {}
    if (event["type"].startswith("object:state-changed:showing") and event["detail1"] == 1
            and source.get("role") == "notification"):
        return source.get("name") or ""
    return None


def said(words):
    def matches(event):
        heard = announcement(event)
        return heard is not None and words in heard
    return matches


def live_region_line(event):
    """Whether the event is a line added to one of the page's live regions."""
    data = event.get("any_data")
    return (event["type"].startswith("object:children-changed:add") and isinstance(data, dict)
            and (data.get("attributes") or {}).get("container-live") in ("polite", "assertive"))


def focus_on(path):
    def matches(event):
        return (event["type"] == "object:state-changed:focused" and event["detail1"] == 1
                and (event.get("source") or {}).get("path") == path)
    return matches


def focus_on_dialog(title):
    """The focus moved to the dialog named by `title`: the opened card takes it itself."""
    def matches(event):
        source = event.get("source") or {}
        return (event["type"] == "object:state-changed:focused" and event["detail1"] == 1
                and source.get("role") == "dialog" and title in (source.get("name") or ""))
    return matches


def focus_gained(event):
    return event["type"] == "object:state-changed:focused" and event["detail1"] == 1


@unittest.skipUnless(os.path.exists(PROGRAM) and os.path.exists(BUS_LAUNCHER) and atspi_tree
                     and importlib.util.find_spec("pyatspi") is not None
                     and shutil.which("xdotool") and "DBUS_SESSION_BUS_ADDRESS" in os.environ,
                     "needs the program, at-spi2-core, python3-pyatspi, xdotool and a session bus")
class AccessibleWindow(PanelHome, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The bus stays for the session: the window of every later test asks for it too.
        address = start_accessibility_bus()
        # This process and the listener go to that bus, never to one a desktop
        # around the tests may announce on its display.
        cls.addClassCleanup(os.environ.pop, "AT_SPI_BUS_ADDRESS", None)
        os.environ["AT_SPI_BUS_ADDRESS"] = address
        cls.bus = atspi_tree.connect(address)
        cls.addClassCleanup(cls.bus.close_sync, None)

    def setUp(self):
        os.makedirs(OUT, exist_ok=True)
        self.make_panel_home(prefix="kolvane-a11y-")
        # Registered before the program starts, as a screen reader's is: the
        # program's bridge learns at its start which events anyone listens to.
        self.listener = AccessibilityListener(*EVENTS)
        self.addCleanup(self.listener.close)
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token="t", name="Operations"))
        # No NO_AT_BRIDGE here: the window must reach the accessibility bus.
        self.panel = Panel(self.x_server, home=self.home,
                           env={"NO_AT_BRIDGE": None, "LANG": "C.UTF-8"})
        self.addCleanup(self.panel.close, False)
        self.window = self.panel.find_window()
        self.app = wait_for(lambda: atspi_tree.application(self.bus, self.panel.process.pid),
                            what="the program on the accessibility bus")
        wait_for(self.find_document, what="the page in the accessible tree")
        try:
            wait_for(lambda: "Connected" in self.status_text(), what="the status bar saying Connected")
        except AssertionError:
            raise AssertionError(f"the status bar says {self.status_text()!r}, not Connected") from None

    # The accessible tree, as a screen reader reads it.

    def find_document(self):
        # Looked up afresh each time: a document the view showed before the page
        # (or before a reload) is gone, and its objects with it.
        return next((node for node in self.app.descendants()
                     if node.role() == "document web" and node.name.startswith("Kolvane")), None)

    @property
    def document(self):
        return self.find_document() or self.app

    def by_id(self, element_id):
        return next((node for node in self.document.descendants()
                     if node.attributes().get("id") == element_id), None)

    def status_text(self):
        status = self.by_id("status-text") or self.by_id("connection-status")
        return status.text() if status is not None else ""

    def named(self, pattern):
        return next((node for node in self.document.descendants() if re.search(pattern, node.name)),
                    None)

    def showing(self, words):
        """Whether some object of the page shows `words` as its text or name."""
        return any(words in node.text() or words in node.name for node in self.document.descendants())

    def focused(self):
        """The page's object that has the focus (the window's own widget holding the
        page says it is focused too, so the search starts in the page)."""
        inside = [node for node in self.document.descendants()
                  if node.has_state(atspi_tree.STATE_FOCUSED)]
        return inside[-1] if inside else None

    def card(self, record):
        """The card of a record, by the name a screen reader reads for it."""
        level = record["level"].capitalize()
        return self.named(rf"^{level}: {re.escape(record['title'])}, \d+ (second|minute|hour|day)s? ago$")

    def push(self, *records):
        for record in records:
            self.mock.push(event="new", data=record)

    # Keys and pictures of the real window.

    def press(self, key):
        subprocess.run(["xdotool", "key", key], env={"DISPLAY": self.x_server.name}, check=True,
                       timeout=60)

    def focus_window(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.window.id)],
                       env={"DISPLAY": self.x_server.name}, check=True, timeout=60)

    def shoot(self, name):
        # Focus rings are drawn after the focus moved; a moment lets them show.
        time.sleep(0.5)
        subprocess.run(["import", "-display", self.x_server.name, "-window", str(self.window.id),
                        os.path.join(OUT, f"{name}.png")], check=True, timeout=60)

    # The tests.

    def test_controls_and_cards_are_named_in_words(self):
        # Each name holds the button's title (a visible label may come first).
        for element, words in (("settings-btn", "Settings"), ("font-down", "Decrease font size"),
                               ("font-up", "Increase font size"), ("mode-toggle", "Switch to alert mode")):
            name = (self.by_id(element) or self.document).name
            self.assertIn(words, name, element)
            self.assertIsNone(PRIVATE_USE.search(name), f"{element} is named {name!r}")

        # The window's web view takes the focus before the page whenever the
        # window gets it: named, not a nameless stop. (That Orca does not call it
        # insensitive is checked by what Orca says, test_screen_reader.py.)
        views = [node.name for node in self.document.ancestors()
                 if node.role() == "filler" and node.owner == self.app.owner]
        self.assertEqual(views, ["Kolvane Panel"])

        self.push(aged(CRITICAL), aged(WARNING))
        card = wait_for(lambda: self.card(CRITICAL), what="the critical card named by level, title, age")
        self.assertIn(f"{HOURS_AGO} hours ago", card.name)
        self.assertIsNotNone(self.card(WARNING))
        glyphs = [(node.role(), node.name) for node in self.document.descendants()
                  if PRIVATE_USE.search(node.name)]
        self.assertEqual(glyphs, [], "names made of icon glyphs")

    def test_new_message_and_alert_are_announced(self):
        # A screen reader reads the window before anything arrives.
        self.assertIsNotNone(self.by_id("mode-toggle"))
        since = self.listener.mark()
        self.push(aged(CRITICAL))
        self.listener.wait_event(said(CRITICAL["title"]), "an announcement of the message", since)
        heard = [announcement(e) for e in self.listener.events()[since:] if announcement(e)]
        self.assertTrue(any("Critical" in text for text in heard), heard)
        # The window says it; the page's live regions, which would say it again, stay empty.
        self.assertFalse(any(live_region_line(e) for e in self.listener.events()[since:]))

        # Alert mode, switched the way a screen reader user does: the button's action.
        self.by_id("mode-toggle").do_action(0)
        wait_for(lambda: self.by_id("alert-view") is not None, what="the alert view")
        since = self.listener.mark()
        self.push(aged(ALERT))
        self.listener.wait_event(said(ALERT["title"]), "an announcement of the alert", since)

    def test_a_failing_stream_is_announced_once_and_its_return_too(self):
        self.assertIsNotNone(self.by_id("mode-toggle"))
        since = self.listener.mark()
        self.mock.configure(events={"status": 503})
        self.mock.control("POST", "/_mock/close-streams", {})
        error = "Error: SSE HTTP 503 Service Unavailable"
        self.listener.wait_event(said(error), "an announcement of the error", since)
        failing = self.listener.mark()
        # Three more attempts fail the same way: that is no news.
        self.mock.wait_requests("/api/panels/panel-1/events", 4, timeout_ms=int(60000 * PATIENCE))
        self.mock.configure(events=None)
        self.listener.wait_event(said("Connected"), "an announcement of the return", failing)
        heard = [announcement(e) for e in self.listener.events()[since:] if announcement(e) is not None]
        self.assertEqual(sum(error in text for text in heard), 1, heard)

    def test_tab_enter_escape_through_a_card(self):
        self.push(aged(WARNING), aged(CRITICAL))
        wait_for(lambda: self.showing(CRITICAL["title"]), what="the newest card")
        self.focus_window()

        # Tab walks the controls to the feed, which is one stop: a card.
        went = []
        for _ in range(8):
            since = self.listener.mark()
            self.press("Tab")
            source = self.listener.wait_event(focus_gained, "focus to move on Tab", since)["source"]
            went.append(source.get("name") or source.get("role"))
            if any(record["title"] in (source.get("name") or "") for record in (CRITICAL, WARNING)):
                break
        else:
            self.fail(f"Tab never reached a card; focus went: {went}")
        newest = wait_for(lambda: self.card(CRITICAL), what="the newest card")
        if source.get("path") != newest.path:
            # Home goes to the first card, the newest.
            since = self.listener.mark()
            self.press("Home")
            self.listener.wait_event(focus_on(newest.path), "focus on the newest card", since)
        self.assertEqual(self.focused(), newest)
        self.shoot("window-keyboard-card")

        # Enter opens the card as a dialog named by its title, and focus goes into it.
        since = self.listener.mark()
        self.press("Return")
        wait_for(lambda: self.focus_in_dialog(CRITICAL["title"]),
                          what="focus inside a dialog named by the title")
        self.listener.wait_event(focus_on_dialog(CRITICAL["title"]), "the focus event for the dialog", since)
        self.shoot("window-keyboard-dialog")

        # Escape closes it, and focus is back on the card it came from.
        since = self.listener.mark()
        self.press("Escape")
        back = wait_for(lambda: self.focused() == newest and newest, what="focus back on the card")
        self.listener.wait_event(focus_on(back.path), "the focus event for the card", since)
        self.assertIsNone(self.focus_in_dialog(CRITICAL["title"]))

    def focus_in_dialog(self, title):
        """The focused object when it is a dialog named by `title` or inside one."""
        node = self.focused()
        if node is None:
            return None
        for outer in [node, *node.ancestors()]:
            if outer.role() == "dialog" and title in outer.name:
                return node
        return None


if __name__ == "__main__":
    unittest.main()
