"""The event-to-pixels bench runs on a few events: both panels and the bare
window connect, the observer finds their cards on screen, and one table comes
out. Its figures are the bench's to judge; no time is asserted here."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KP_BUILD_DIR", os.path.join(ROOT, "build"))
BENCH = os.path.join(ROOT, "bench", "event_to_pixels.py")
PROGRAMS = ("panel", "panel, reduced motion", "bare window")


@unittest.skipUnless(os.access(os.path.join(BUILD, "damage_observer"), os.X_OK),
                     "needs damage_observer in the build (libxdamage-dev)")
class EventToPixels(unittest.TestCase):
    def test_a_few_events_give_one_table_with_every_program_measured(self):
        run = subprocess.run(
            [sys.executable, BENCH, "--build", BUILD, "--slow", "12", "--burst", "30",
             "--settle", "1"],
            capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = {line.split("|")[1].strip(): [cell.strip() for cell in line.split("|")[2:-1]]
                for line in run.stdout.splitlines() if line.startswith("| ") and "---" not in line}
        for name in PROGRAMS:
            self.assertIn(name, rows, run.stdout)
            # A median at the slow rate: the program's cards were seen on screen.
            self.assertNotEqual(rows[name][0], "-", run.stdout)
        for name in PROGRAMS[:2]:
            self.assertIn(f"ratio {name} / bare", rows, run.stdout)


if __name__ == "__main__":
    unittest.main()
