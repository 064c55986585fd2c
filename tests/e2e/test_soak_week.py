"""A week of a wall panel's faults, shortened to about three minutes: the
same faults and checks as bench/soak_week.py at smaller counts. Counts,
order and flatness are checked here; durations are the bench's business."""

import os
import shutil
import unittest

from harness import PATIENCE, PanelHome
from week import Plan, Week
from week_faults import FAULTS, pattern
from week_report import FLAT_GROWTH, source_spread, spread, table

E2E_BINARY = os.path.join(os.environ.get("KP_E2E_BUILD_DIR", ""), "kolvane-panel")
SHORT = Plan(seconds=150, messages=3000, sample_every=15, warmup=45, burst_every=50,
             outage_every=100, outage_seconds=6, clock_every=60, settings_every=70,
             alert_every=80, alert_seconds=10, relay_every=8, closes_per_fault=1,
             min_cycles=len(pattern(1)))


@unittest.skipUnless(os.path.exists(E2E_BINARY) and shutil.which("WebKitWebDriver")
                     and shutil.which("dbus-daemon"),
                     "needs a WebDriver-enabled build, WebKitWebDriver and dbus-daemon")
class ShortWeek(PanelHome, unittest.TestCase):
    def test_a_short_week_loses_nothing_and_leaks_nothing(self):
        self.make_panel_home(prefix="kolvane-week-")
        week = Week(SHORT, E2E_BINARY, self.home, self.x_server, self.mock, patience=PATIENCE)
        self.addCleanup(week.close)
        record = week.run()
        # Memory growth over three minutes is mostly warm-up: the bench's hour judges it.
        text, rows = table(record, SHORT.warmup, unjudged=("PSS",))
        print("\n" + text, flush=True)

        # Every fault happened, and every check made on the way held.
        self.assertLessEqual(set(FAULTS) | {"close", "outage", "settings"}, set(record.endings))
        for name, (passed, total, note) in record.checks.items():
            self.assertEqual(passed, total, f"{name}: {note}")
        # Flat: a descriptor or thread left behind per reconnect shows as a climb.
        for name in ("ui", "web", "net"):
            for what in ("fds", "threads"):
                grown, low, high = spread(record, SHORT.warmup, name, what)
                self.assertLess(grown, FLAT_GROWTH[what], f"{name} {what}: {low}–{high}")
        grown, low, high = source_spread(record, SHORT.warmup)
        self.assertLess(grown, FLAT_GROWTH["sources"], f"main-loop sources: {low}–{high}")
        # A wait is never shorter than the schedule's (longer is the machine's load).
        early = [gap for gap in record.gaps if gap[1] < gap[0] - 0.05]
        self.assertEqual(early, [])


if __name__ == "__main__":
    unittest.main()
