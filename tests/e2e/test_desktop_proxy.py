"""The real program with no proxy variable set, behind a proxy named only in the
desktop's settings (GNOME's proxy schema in a keyfile settings backend), as a
GNOME session has it: the stream and the page's calls go through that proxy,
and straight to the server when the desktop says so."""

import glob
import json
import os
import unittest
from collections import Counter

from harness import Panel, PanelHome, write_config
from loopback_proxy import LoopbackProxy

EVENTS = "/api/panels/panel-1/events"
SETTINGS = "/api/panels/settings"
SCHEMA = "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"
GNOME_RESOLVER = "/usr/lib/*/gio/modules/libgiognomeproxy.so"

# glib-networking offers GNOME's resolver only inside a GNOME session.
DESKTOP = {"GSETTINGS_BACKEND": "keyfile", "GIO_USE_PROXY_RESOLVER": "gnome",
           "XDG_CURRENT_DESKTOP": "GNOME"}


class DesktopProxy(PanelHome, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(SCHEMA) or not glob.glob(GNOME_RESOLVER):
            raise AssertionError("GNOME's proxy settings need gsettings-desktop-schemas and "
                                 "glib-networking: run tools/install-deps.sh --test")

    def setUp(self):
        self.make_panel_home(prefix="kolvane-proxy-")
        write_config(self.home, json.dumps({"kolvane_url": self.mock.url, "api_token": "t"}))
        self.proxy = LoopbackProxy(int(self.mock.url.rsplit(":", 1)[1]))
        self.addCleanup(self.proxy.close)

    def desktop_settings(self, mode, ignore_hosts="@as []"):
        """GNOME's Network → Proxy page, as the keyfile backend keeps it."""
        folder = os.path.join(self.home, "config", "glib-2.0", "settings")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "keyfile"), "w") as keyfile:
            keyfile.write(f"[system/proxy]\nmode='{mode}'\nignore-hosts={ignore_hosts}\n\n"
                          f"[system/proxy/http]\nhost='127.0.0.1'\nport={self.proxy.port}\n")

    def run_panel(self):
        """Starts the program and waits until its stream and first call reached the server."""
        panel = Panel(self.x_server, home=self.home, env=DESKTOP)
        try:
            self.mock.wait_requests(EVENTS, 1, timeout_ms=60000)
            self.mock.wait_requests(SETTINGS, 1, timeout_ms=60000)
        except AssertionError:
            panel.close(remove_home=False)
            raise
        return panel

    def test_stream_and_calls_go_through_the_desktops_proxy(self):
        self.desktop_settings("manual")
        panel = self.run_panel()
        self.addCleanup(panel.close, remove_home=False)
        through = Counter(target for _, target in self.proxy.request_lines())
        self.assertIn(self.mock.url + EVENTS, through)
        self.assertIn(self.mock.url + SETTINGS, through)
        # The proxy notes a request before passing it on: whatever the server
        # has seen, the proxy saw first. Nothing went around it.
        reached = Counter(f"{self.mock.url}{r['path']}" for r in self.mock.requests())
        through = Counter(target for _, target in self.proxy.request_lines())
        self.assertEqual(reached - through, Counter())

    def test_straight_to_the_server_when_the_desktop_says_so(self):
        cases = {"no proxy": ("none", "@as []"),
                 "the server's host ignored": ("manual", "['localhost', '127.0.0.0/8']")}
        for name, (mode, ignore_hosts) in cases.items():
            with self.subTest(name):
                self.mock.control("DELETE", "/_mock/requests")
                self.desktop_settings(mode, ignore_hosts)
                panel = self.run_panel()
                try:
                    self.assertEqual(self.proxy.request_lines(), [])
                finally:
                    panel.close(remove_home=False)


if __name__ == "__main__":
    unittest.main()
