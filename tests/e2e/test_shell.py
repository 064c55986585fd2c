"""The program's life cycle as a user sees it: the window, closing it, and a
start without a display."""

import os
import time
import unittest

from harness import Panel, XServer


class WindowLifeCycle(unittest.TestCase):
    def setUp(self):
        self.x_server = XServer()
        self.addCleanup(self.x_server.close)

    def test_first_start_opens_the_window_creates_nothing_and_closes_with_zero(self):
        panel = Panel(self.x_server)
        self.addCleanup(panel.close)
        window = panel.find_window()
        geometry = window.get_geometry()
        self.assertEqual((geometry.width, geometry.height), (1280, 800))
        time.sleep(1.0)  # give the page time to run its first commands
        self.assertFalse(os.path.exists(panel.config_dir), "start-up must not create the config")
        panel.close_window(window)
        status, _, err = panel.wait()
        self.assertEqual(status, 0, err)


class WithoutDisplay(unittest.TestCase):
    def test_exits_101_with_one_plain_diagnostic(self):
        panel = Panel(None, env={})
        self.addCleanup(panel.close)
        status, _, err = panel.wait()
        self.assertEqual(status, 101)
        lines = [line for line in err.splitlines() if line.startswith("kolvane-panel:")]
        self.assertEqual(len(lines), 1, err)
        self.assertIn("display", lines[0])


if __name__ == "__main__":
    unittest.main()
