"""Closing the window of a sanitizer build: the program returns from its loop,
tears down what it built (with a stream open and a relay request pending), and
exits 0 without any AddressSanitizer or UndefinedBehaviorSanitizer report."""

import json
import os
import unittest

from harness import Panel, PanelHome, write_config

SANITIZED_DIR = os.environ.get("KP_SANITIZED_BUILD_DIR", "")

# The GTK and WebKit libraries keep memory until exit on purpose; leak checking
# covers our own code in the backend unit tests instead.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1:abort_on_error=0",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
}
REPORT_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                "SUMMARY: UndefinedBehaviorSanitizer")


@unittest.skipUnless(SANITIZED_DIR, "needs KP_SANITIZED_BUILD_DIR (a -DKP_SANITIZE=ON build)")
class SanitizedTeardown(PanelHome, unittest.TestCase):
    def test_closing_the_window_tears_down_cleanly(self):
        self.make_panel_home(prefix="kolvane-teardown-")
        write_config(self.home, json.dumps({"kolvane_url": self.mock.url, "api_token": "t"}))
        panel = Panel(self.x_server, home=self.home, env=SANITIZER_ENV,
                      program=os.path.join(SANITIZED_DIR, "kolvane-panel"))
        self.addCleanup(panel.close)
        window = panel.find_window(timeout=60.0)
        self.mock.wait_requests("/api/panels/panel-1/events", 1, timeout_ms=60000)
        panel.close_window(window)
        status, _, err = panel.wait(timeout=30)
        self.assertEqual(status, 0, err)
        for mark in REPORT_MARKS:
            self.assertNotIn(mark, err)


if __name__ == "__main__":
    unittest.main()
