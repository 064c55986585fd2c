"""The real window at its smallest size (600 x 400) in the real engine: long
titles, a long error in the status bar, a scaled bar, icons with no network, and
screenshots of each (tests/e2e/out/, or KP_SCREENSHOT_DIR)."""

import os
import shutil
import socket
import unittest

from harness import PanelHome, wait_for, write_config
from webdriver import Session

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_BINARY = os.path.join(os.environ.get("KP_E2E_BUILD_DIR", ""), "kolvane-panel")
OUT = os.environ.get("KP_SCREENSHOT_DIR") or os.path.join(HERE, "out")

LONG_TITLE = ("Certificate for https://status.operations-east-wing.example.org/"
              "dashboards/primary-database-cluster expires in 3 days")
MESSAGES = [
    {"id": 41, "level": "success", "title": "Backup finished", "message": "Nightly backup of /srv/share done."},
    {"id": 42, "level": "warning", "title": "Disk almost full",
     "message": "/var on web-03 is 91% full.\nLog rotation last ran 6 days ago.", "host": "web-03"},
    {"id": 43, "level": "critical", "title": LONG_TITLE,
     "message": "Renew it before Friday.\nThe panel shows this until then.\nOwner: ops team.",
     "source_ip": "10.20.0.14", "ip": "192.0.2.31", "host": "cert-monitor"},
]

# Where the status bar ends and where the view below it begins, found by
# probing points: the engine's own answer, whatever zoom does to boxes.
EDGES = """
const below = arguments[0];
const x = Math.floor(window.innerWidth / 2);
const bar = document.getElementById('status-bar');
const view = document.getElementById(below);
let barEnd = 0, viewStart = -1;
for (let y = 0; y < window.innerHeight; y += 1) {
  const hit = document.elementFromPoint(x, y);
  if (hit && bar.contains(hit)) barEnd = y + 1;
  if (viewStart < 0 && hit && view.contains(hit)) viewStart = y;
}
return [barEnd, viewStart];
"""

# Where in the window each button can be hit, found by probing points: in this
# engine a zoomed element's box is given unzoomed, so boxes cannot be trusted.
BUTTON_POINTS = """
const ids = ['settings-btn', 'font-down', 'font-up', 'mode-toggle'];
const points = {};
for (let y = 1; y < Math.min(window.innerHeight, 160); y += 3) {
  for (let x = 1; x < window.innerWidth; x += 3) {
    const hit = document.elementFromPoint(x, y);
    const button = hit && hit.closest('button');
    if (button && ids.includes(button.id) && !points[button.id]) points[button.id] = [x, y];
  }
}
return ids.map((id) => [id, points[id] || null]);
"""

# The icon font is inside the page: a glyph differs from the same code point in a fallback font.
ICONS_DRAWN = """
const width = (fallback) => {
  const i = document.createElement('i');
  i.className = 'fa-solid fa-gear';
  i.style.fontSize = '40px';
  if (fallback) i.style.fontFamily = 'serif';
  document.body.appendChild(i);
  const w = i.getBoundingClientRect().width;
  i.remove();
  return w;
};
const done = arguments[arguments.length - 1];
// The font loads on its own after the first layout: measure once it is in.
document.fonts.ready.then(() => done([document.fonts.status, width(false), width(true)]));
"""


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipUnless(os.path.exists(E2E_BINARY) and shutil.which("WebKitWebDriver"),
                     "needs a WebDriver-enabled build and WebKitWebDriver")
class SmallWindow(PanelHome, unittest.TestCase):
    def setUp(self):
        os.makedirs(OUT, exist_ok=True)
        self.make_panel_home()

    def start(self, url, name="Operations wall, second floor"):
        write_config(self.home, f'{{"kolvane_url": "{url}", "api_token": "t", "panel_id": "panel-1", '
                                f'"panel_name": "{name}", "default_mode": "feed"}}')
        session = Session(E2E_BINARY, self.environment())
        self.addCleanup(session.close)
        session.wait_script("return document.readyState === 'complete'")
        session.call("POST", "/window/rect", {"width": 600, "height": 400})
        wait_for(lambda: session.script("return [window.innerWidth, window.innerHeight]") == [600, 400],
                 what="a 600 x 400 window")
        return session

    def unreachable_buttons(self, session):
        return [name for name, point in session.script(BUTTON_POINTS) if point is None]

    def press(self, session, button):
        """A real click where the button shows, as a user would make it."""
        point = dict(session.script(BUTTON_POINTS))[button]
        self.assertIsNotNone(point, f"{button} cannot be reached")
        session.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": point[0], "y": point[1], "origin": "viewport"},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})

    def settle(self, session):
        """Runs entry animations to their end, so the picture shows the page at rest."""
        session.script("document.getAnimations().forEach((a) => {"
                       " if (a.effect.target.id === 'alert-progress-bar') { a.pause(); a.currentTime = 21000; }"
                       " else if (a.effect.getComputedTiming().iterations !== Infinity) a.finish(); });")

    def shoot(self, session, name):
        self.settle(session)
        session.screenshot(os.path.join(OUT, f"{name}.png"))

    def test_feed_overlay_and_alert_with_a_long_title(self):
        session = self.start(self.mock.url)
        wait_for(lambda: session.script("return document.getElementById('status-text').textContent")
                 == "Connected", what="connected")
        for record in MESSAGES:
            self.mock.push(event="new", data=record)
        wait_for(lambda: session.script("return document.querySelectorAll('.msg-card').length") == 3,
                 what="three cards")
        self.assertEqual(session.script("return document.getElementById('feed-view').scrollWidth"
                                        " <= document.getElementById('feed-view').clientWidth"), True)
        status, glyph, tofu = session.async_script(ICONS_DRAWN)
        self.assertEqual(status, "loaded")
        self.assertGreater(abs(glyph - tofu), 1, "the icon font draws its own glyphs")
        self.shoot(session, "window-small-feed")

        session.click('[data-msg-id="43"]')
        bar_end, view_start = session.script(EDGES, "msg-overlay")
        self.assertEqual(bar_end, view_start)
        self.shoot(session, "window-small-overlay")
        session.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")

        self.press(session, "mode-toggle")
        self.mock.push(event="new", data=dict(MESSAGES[2], id=44, ttl_ms=60000))
        wait_for(lambda: session.script("return document.getElementById('alert-title').textContent")
                 == LONG_TITLE, what="the alert")
        # The details under the message are reachable by scrolling the alert view.
        reachable = session.script(
            "const view = document.getElementById('alert-view');"
            "view.scrollTop = view.scrollHeight;"
            "const meta = document.getElementById('alert-meta').getBoundingClientRect();"
            "const ok = meta.bottom <= window.innerHeight && meta.top >= view.getBoundingClientRect().top;"
            "view.scrollTop = 0; return ok;")
        self.assertTrue(reachable)
        self.shoot(session, "window-small-alert")

        # A scaled bar: the alert view still starts where the bar ends.
        for _ in range(10):
            self.press(session, "font-up")
        bar_end, view_start = session.script(EDGES, "alert-view")
        self.assertGreater(bar_end, 100)
        self.assertEqual(bar_end, view_start)
        self.assertEqual(self.unreachable_buttons(session), [])

    def test_a_long_error_leaves_the_buttons_usable(self):
        session = self.start(f"http://127.0.0.1:{closed_port()}/a/long/path/to/the/kolvane/server")
        text = wait_for(lambda: (session.script(
            "return document.getElementById('status-text').title") or "").startswith("Error: ") and
            session.script("return document.getElementById('status-text').title"), what="an error")
        self.assertGreater(len(text), 60)
        self.assertEqual(self.unreachable_buttons(session), [])
        self.shoot(session, "window-small-error")
        self.press(session, "mode-toggle")
        self.assertTrue(session.script("return !document.getElementById('alert-view').classList.contains('hidden')"))
        for _ in range(10):
            self.press(session, "font-up")
        self.assertEqual(session.script("return document.getElementById('status-bar').style.zoom"), "2")
        self.assertEqual(self.unreachable_buttons(session), [])
        self.shoot(session, "window-small-error-scaled")


if __name__ == "__main__":
    unittest.main()
