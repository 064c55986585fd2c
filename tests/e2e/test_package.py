"""What a newcomer and a packager touch: installing into a prefix, the guard
against packaging a WebDriver build, and the demo script without a display."""

import configparser
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("KP_BUILD_DIR", os.path.join(ROOT, "build")))
ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)


def png_size(path):
    """Width and height from a PNG's header, or None if it is not a PNG."""
    with open(path, "rb") as image:
        head = image.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def temp_dir(test):
    path = tempfile.mkdtemp(prefix="kolvane-package-")
    test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="kolvane-prefix-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_installs_the_program(self):
        self.assertTrue(os.access(self.path("bin", "kolvane-panel"), os.X_OK))

    def test_desktop_entry_names_the_installed_program_and_icon(self):
        desktop = self.path("share", "applications", "kolvane-panel.desktop")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(desktop, encoding="utf-8")
        section = entry["Desktop Entry"]
        self.assertEqual(section["Name"], "Kolvane Panel")
        self.assertTrue(os.path.exists(self.path("bin", section["Exec"].split()[0])))
        self.assertEqual(section["Icon"], "kolvane-panel")
        # GTK derives the window class from the program's file name.
        self.assertEqual(section["StartupWMClass"], "Kolvane-panel")
        if shutil.which("desktop-file-validate"):
            result = subprocess.run(["desktop-file-validate", desktop],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_icon_theme_holds_every_size_under_the_program_name(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                icon = self.path("share", "icons", "hicolor", f"{size}x{size}", "apps",
                                 "kolvane-panel.png")
                self.assertTrue(os.path.exists(icon), icon)
                self.assertEqual(png_size(icon), (size, size))


class PackagingGuard(unittest.TestCase):
    def test_cpack_refuses_a_webdriver_build(self):
        build = temp_dir(self)
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DKP_WEBDRIVER=ON", "-DKP_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        result = subprocess.run(["cpack", "-G", "DEB"], cwd=build, capture_output=True,
                                text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("KP_WEBDRIVER", result.stdout + result.stderr)
        self.assertEqual([name for name in os.listdir(build) if name.endswith(".deb")], [])


@unittest.skipUnless(shutil.which("import") or shutil.which("xwd"), "no screenshot tool")
class HeadlessDemo(unittest.TestCase):
    def test_screenshot_and_nothing_left_behind(self):
        home = temp_dir(self)
        scratch = temp_dir(self)  # the demo's TMPDIR: it must be empty again at the end
        user_config = os.path.join(home, ".config", "com.kolvane.panel", "config.json")
        os.makedirs(os.path.dirname(user_config))
        with open(user_config, "w") as config:
            config.write('{"kolvane_url": "https://real.example"}')
        before = os.stat(user_config)
        screenshot = os.path.join(home, "shots", "demo.png")

        environment = {name: value for name, value in os.environ.items()
                       if name not in ("DISPLAY", "WAYLAND_DISPLAY")
                       and not name.startswith("XDG_")}
        environment.update(HOME=home, TMPDIR=scratch, KP_BUILD_DIR=BUILD_DIR)
        result = subprocess.run(
            [os.path.join(ROOT, "tools", "demo.sh"), "--seconds", "8", "--screenshot", screenshot],
            env=environment, cwd=home, capture_output=True, text=True, timeout=120)

        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"Screenshot saved to {screenshot}", result.stdout)
        self.assertEqual(png_size(screenshot), (1280, 800))
        if shutil.which("identify"):
            colours = subprocess.run(["identify", "-format", "%k", screenshot],
                                     capture_output=True, text=True, check=True).stdout
            self.assertGreater(int(colours), 2, "the window drew nothing")

        after = os.stat(user_config)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
        self.assertEqual(os.listdir(os.path.dirname(user_config)), ["config.json"])
        self.assertEqual(sorted(os.listdir(home)), [".config", "shots"])
        self.assertEqual(os.listdir(scratch), [], "the throw-away folder was not removed")

        url = re.search(r"Demo server: http://127\.0\.0\.1:(\d+)", result.stdout)
        self.assertIsNotNone(url, result.stdout)
        with self.assertRaises(ConnectionRefusedError, msg="the mock server still runs"):
            socket.create_connection(("127.0.0.1", int(url.group(1))), timeout=5).close()


if __name__ == "__main__":
    unittest.main()
