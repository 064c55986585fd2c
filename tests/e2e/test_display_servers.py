"""The real window on both display servers: X11 (Xvfb) and natively on Wayland
(a headless weston, no X display to fall back on). On each the page loads and
opens the stream, the page never gets smaller than 600 x 400 whatever the window
draws around it, and SIGTERM closes the window and ends the program with 0."""

import contextlib
import os
import re
import shutil
import signal
import tempfile
import unittest

from harness import (SEVEN_LINES, Panel, Weston, XServer, panel_environment, wait_for,
                     wayland_environment, write_config)
from mock import MockServer
from webdriver import Session

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_BINARY = os.path.join(os.environ.get("KP_E2E_BUILD_DIR", ""), "kolvane-panel")
OUT = os.environ.get("KP_SCREENSHOT_DIR") or os.path.join(HERE, "out")
EVENTS = "/api/panels/panel-1/events"

# Requests the client makes, as WAYLAND_DEBUG=1 writes them ("->" marks a request); an object
# is "name@id" up to libwayland 1.22, "name#id" from 1.23.
MIN_SIZE = re.compile(r"-> xdg_toplevel[@#]\d+\.set_min_size\((\d+), (\d+)\)")
GEOMETRY = re.compile(r"-> xdg_surface[@#]\d+\.set_window_geometry\(-?\d+, -?\d+, (\d+), (\d+)\)")

DISPLAY_SERVERS = ("x11", "wayland")


def have_weston():
    return shutil.which("weston") is not None


@contextlib.contextmanager
def display_server(kind, home, screenshots=False, **extra):
    """A private display server of `kind`, and the program's environment on it."""
    if kind == "x11":
        server = XServer()
        try:
            yield server, panel_environment(home, server.name, LANG="C.UTF-8", **extra)
        finally:
            server.close()
    else:
        server = Weston(os.path.join(home, "runtime"), screenshots=screenshots)
        try:
            yield server, wayland_environment(home, server, LANG="C.UTF-8", **extra)
        finally:
            server.close()


class DisplayServerCase(unittest.TestCase):
    def setUp(self):
        self.mock = MockServer()
        self.addCleanup(self.mock.close)

    def new_home(self):
        home = tempfile.mkdtemp(prefix="kolvane-display-")
        self.addCleanup(shutil.rmtree, home, True)
        write_config(home, SEVEN_LINES.format(url=self.mock.url, token="t", name="Wall"))
        return home

    def kinds(self):
        return [kind for kind in DISPLAY_SERVERS if kind == "x11" or have_weston()]


class StartAndEnd(DisplayServerCase):
    def test_streams_and_ends_with_zero_on_sigterm(self):
        for kind in self.kinds():
            with self.subTest(kind), display_server(kind, self.new_home()) as (_, env):
                self.mock.control("DELETE", "/_mock/requests")
                panel = Panel(None, home=env["HOME"], env=env)
                self.addCleanup(panel.close)
                # The page has loaded, read its settings and asked for the stream.
                self.mock.wait_requests(EVENTS, 1, timeout_ms=60000)
                # As a session's end does: the window closes as by its close button.
                panel.process.send_signal(signal.SIGTERM)
                status, _, err = panel.wait(timeout=30)
                self.assertEqual(status, 0, err)
                # Its own diagnostics only; a headless weston has no seat, and GTK says so.
                self.assertEqual([line for line in err.splitlines() if line.startswith("kolvane-panel:")], [])


@unittest.skipUnless(os.path.exists(E2E_BINARY) and shutil.which("WebKitWebDriver"),
                     "needs a WebDriver-enabled build and WebKitWebDriver")
class SmallestWindow(DisplayServerCase):
    def start(self, env, stderr_path):
        with open(stderr_path, "w") as stderr:
            session = Session(E2E_BINARY, env, stderr)
        self.addCleanup(session.close)
        session.wait_script("return document.getElementById('status-text').textContent === 'Connected'",
                            what="the stream connected")
        return session

    def inner(self, session):
        return session.script("return [window.innerWidth, window.innerHeight]")

    def shrink(self, session):
        """Asks for a window far below the minimum, as a user dragging its corner would."""
        before = self.inner(session)
        session.call("POST", "/window/rect", {"width": 300, "height": 200})
        wait_for(lambda: self.inner(session) != before, what="the window to shrink")

    def test_the_page_keeps_600_by_400_inside_whatever_the_window_draws(self):
        os.makedirs(OUT, exist_ok=True)
        for kind in self.kinds():
            home = self.new_home()
            stderr_path = os.path.join(home, "stderr.txt")
            with self.subTest(kind), display_server(kind, home, screenshots=True,
                                                    WAYLAND_DEBUG="1") as (server, env):
                session = self.start(env, stderr_path)
                self.mock.push(event="new", data={"id": 7, "level": "warning", "title": "Disk almost full",
                                                  "message": "/var on web-03 is 91% full."})
                session.wait_script("return document.querySelectorAll('.msg-card').length === 1",
                                    what="the card")
                self.shrink(session)
                if kind == "wayland":
                    self.assert_minimum_in_the_protocol(stderr_path)
                self.assertEqual(self.inner(session), [600, 400])
                session.screenshot(os.path.join(OUT, f"window-smallest-{kind}.png"))
                if kind == "wayland":
                    # The window as the desktop shows it: the title bar GTK draws above the page.
                    server.screenshot(os.path.join(OUT, "window-smallest-wayland-desktop.png"))
                session.close()

    def assert_minimum_in_the_protocol(self, stderr_path):
        """The smallest window the compositor will allow must leave the page 600 x 400.

        xdg_toplevel.set_min_size and xdg_surface.set_window_geometry are both in
        window geometry: without the shadow GTK draws around a window of its own
        decoration, but with its title bar. So the minimum is the page's 600 x 400
        plus the title bar, and once the window is at that minimum (its geometry
        equals the minimum it asked for) the page inside is at its smallest too:
        that smallest page must be 600 x 400. Hints set on the window instead
        count the shadow, and the page ends up below 600 x 400.
        """
        def at_minimum():
            with open(stderr_path) as log:
                text = log.read()
            minimums, geometries = MIN_SIZE.findall(text), GEOMETRY.findall(text)
            return bool(minimums and geometries and minimums[-1] == geometries[-1]) and minimums[-1]

        width, height = (int(v) for v in wait_for(at_minimum, what="the window at its minimum size"))
        self.assertGreaterEqual(width, 600)
        self.assertGreater(height, 400, "the title bar is inside the window geometry")


if __name__ == "__main__":
    unittest.main()
