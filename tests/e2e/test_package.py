"""What a newcomer and a packager touch: installing into a prefix, the Debian
package as Debian's own tools judge it, the guard against packaging a WebDriver
build, and the demo script without a display."""

import configparser
import fcntl
import glob
import gzip
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest
from datetime import datetime, timezone

from harness import Panel

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("KP_BUILD_DIR", os.path.join(ROOT, "build")))
ICON_SIZES = (16, 32, 48, 64, 128, 256, 512)
PACKAGE = "kolvane-panel"
METAINFO = os.path.join("share", "metainfo", "com.kolvane.panel.metainfo.xml")
MAN_PAGE = os.path.join("share", "man", "man1", "kolvane-panel.1.gz")
DOC_DIR = os.path.join("share", "doc", PACKAGE)


def png_size(path):
    """Width and height from a PNG's header, or None if it is not a PNG."""
    with open(path, "rb") as image:
        head = image.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", cmake.read()).group(1)


def changelog_date():
    """The newest changelog entry's date as YYYY-MM-DD."""
    result = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(ROOT, "data", "changelog"),
                             "-S", "Timestamp"], capture_output=True, text=True, check=True)
    return datetime.fromtimestamp(int(result.stdout), timezone.utc).date().isoformat()


def tool(test, name):
    """The path of a checking tool; its absence fails the test instead of hiding it."""
    path = shutil.which(name)
    if path is None:
        test.fail(f"{name} is missing; run tools/install-deps.sh --test")
    return path


def run_quietly(test, command, **kwargs):
    """Runs a checker and expects status 0 and not a word on either stream."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    test.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""),
                     " ".join(command))


def appstream_accepts(test, *arguments):
    result = subprocess.run([tool(test, "appstreamcli"), *arguments], capture_output=True,
                            text=True, timeout=60)
    # A clean file gets only the success line; every finding has a line of its own.
    lines = [line for line in result.stdout.splitlines() if line.strip()]
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    test.assertEqual(len(lines), 1, result.stdout)
    test.assertRegex(lines[0], r"^\W*Validation was successful\.$")


def validate_metainfo(test, path):
    for extra in ([], ["--pedantic"]):
        with test.subTest(appstreamcli=extra):
            appstream_accepts(test, "validate", "--no-net", *extra, path)


def check_man_page(test, path):
    man = tool(test, "man")
    rendered = subprocess.run([man, "-l", path], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    test.assertEqual(rendered.returncode, 0, rendered.stderr)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES"):
        test.assertRegex(rendered.stdout, rf"(?m)^{section}$")
    # groff's own warnings (bad macros, lines it cannot fit) land on stderr.
    warnings = subprocess.run([man, "--warnings", "-l", path], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, LC_ALL="C", MANROFFSEQ="",
                                                   MANWIDTH="80"))
    test.assertEqual((warnings.returncode, warnings.stderr), (0, ""))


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

    def test_metainfo_validates_and_names_the_release_and_the_desktop_entry(self):
        metainfo = self.path(METAINFO)
        validate_metainfo(self, metainfo)
        with open(metainfo, encoding="utf-8") as xml:
            text = xml.read()
        self.assertIn(f'<release version="{project_version()}" date="{changelog_date()}"/>', text)
        # The launchable must be the desktop entry that is really installed.
        launchable = re.search(r'<launchable type="desktop-id">([^<]+)</launchable>', text)
        self.assertTrue(os.path.exists(self.path("share", "applications", launchable.group(1))))

    def test_manual_page_renders_without_warnings(self):
        check_man_page(self, self.path(MAN_PAGE))

    def test_icon_theme_holds_every_size_under_the_program_name(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                icon = self.path("share", "icons", "hicolor", f"{size}x{size}", "apps",
                                 "kolvane-panel.png")
                self.assertTrue(os.path.exists(icon), icon)
                self.assertEqual(png_size(icon), (size, size))


def copyright_paragraphs(text):
    """The paragraphs of a machine-readable copyright file as dicts of fields."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


class dpkg_lock:
    """Holds dpkg's front-end lock, as apt does, so that dpkg run under it waits for
    no one and no other apt or dpkg can start in between."""

    def __enter__(self):
        self.file = open("/var/lib/dpkg/lock-frontend", "a")
        fcntl.lockf(self.file, fcntl.LOCK_EX)
        return dict(os.environ, DPKG_FRONTEND_LOCKED="1", DEBIAN_FRONTEND="noninteractive")

    def __exit__(self, *error):
        self.file.close()


def package_installed():
    """Whether dpkg knows the package as anything but not installed or purged."""
    result = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", PACKAGE],
                            capture_output=True, text=True)
    return result.returncode == 0 and result.stdout.strip() not in ("un", "pn")


class Package(unittest.TestCase):
    """The .deb from the tested build tree, packed by the same rules as
    tools/package.sh's Release build."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kolvane-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        packed = subprocess.run(["cpack", "-G", "DEB", "-B", cls.work, "--config",
                                 os.path.join(BUILD_DIR, "CPackConfig.cmake")],
                                cwd=BUILD_DIR, capture_output=True, text=True, timeout=300)
        if packed.returncode != 0:
            raise AssertionError("cpack failed:\n" + packed.stdout + packed.stderr)
        (cls.deb,) = glob.glob(os.path.join(cls.work, "*.deb"))
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)
        control = subprocess.run(["dpkg-deb", "-f", cls.deb], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        cls.control = dict(re.findall(r"(?m)^([\w-]+): (.*)$", control))

    def path(self, *parts):
        return os.path.join(self.root, "usr", *parts)

    def test_lintian_finds_nothing(self):
        command = [tool(self, "lintian"), "--fail-on", "error,warning"]
        if os.geteuid() == 0:
            command.append("--allow-root")
        run_quietly(self, command + [self.deb])

    def test_control_names_a_maintainer_and_what_the_linker_cannot_see(self):
        self.assertEqual(self.control["Package"], PACKAGE)
        self.assertEqual(self.control["Version"], project_version())
        self.assertRegex(self.control["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        depends = {alternative.split()[0] for alternative in self.control["Depends"].split(", ")}
        # Debian 13 renamed libraries whose interface holds a time_t: libgtk-3-0 is libgtk-3-0t64
        # there (and libcurl4 libcurl4t64).
        for needed in ("ca-certificates", "bubblewrap", "xdg-dbus-proxy",  # not linked
                       "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4"):  # from dpkg-shlibdeps
            with self.subTest(needed=needed):
                self.assertTrue({needed, needed + "t64"} & depends, depends)

    def test_copyright_is_machine_readable_and_covers_what_is_shipped(self):
        with open(self.path(DOC_DIR, "copyright"), encoding="utf-8") as text:
            header, *paragraphs = copyright_paragraphs(text.read())
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = {paragraph["Files"]: paragraph["License"].split("\n")[0]
                 for paragraph in paragraphs if "Files" in paragraph}
        self.assertEqual(files["*"], "Expat")
        self.assertIn("icons/*", files)
        self.assertEqual(files["ui/vendor/fontawesome/*"], "OFL-1.1 and CC-BY-4.0")
        # Every licence named by a Files paragraph has its text in a paragraph of its own.
        texts = {paragraph["License"].split("\n")[0]: paragraph["License"]
                 for paragraph in paragraphs if "Files" not in paragraph}
        for name in {part for names in files.values() for part in names.split(" and ")}:
            with self.subTest(license=name):
                self.assertGreater(texts.get(name, "").count("\n"), 10)

    def test_changelog_is_compressed_without_name_or_time(self):
        changelog = self.path(DOC_DIR, "changelog.gz")
        with open(changelog, "rb") as compressed:
            header = compressed.read(10)
        # gzip -9n: no original name (flag bit 3), no time stamp, best compression.
        self.assertEqual((header[3] & 0x08, header[4:8], header[8]), (0, b"\0\0\0\0", 2))
        with gzip.open(changelog, "rt", encoding="utf-8") as text:
            self.assertTrue(text.readline().startswith(f"{PACKAGE} ({project_version()}) "))

    def test_metainfo_validates_with_the_desktop_entry_it_launches(self):
        validate_metainfo(self, self.path(METAINFO))
        # validate-tree checks the metainfo against the installed desktop entry.
        appstream_accepts(self, "validate-tree", "--no-net", "--pedantic", self.root)

    def test_desktop_entry_validates(self):
        run_quietly(self, [tool(self, "desktop-file-validate"),
                           self.path("share", "applications", PACKAGE + ".desktop")])

    def test_manual_page_renders_without_warnings(self):
        check_man_page(self, self.path(MAN_PAGE))

    @unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
    def test_installs_runs_and_removes_cleanly(self):
        if package_installed():
            self.skipTest(f"{PACKAGE} is installed here already; it is left alone")
        self.addCleanup(self.purge)
        with dpkg_lock() as environment:
            install = subprocess.run(["dpkg", "-i", self.deb], env=environment,
                                     capture_output=True, text=True, timeout=300)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        self.assertTrue(package_installed())
        listed = subprocess.run(["dpkg-query", "-L", PACKAGE], capture_output=True, text=True,
                                check=True).stdout.split()
        shipped = [path for path in listed if not os.path.isdir(path)]
        self.assertIn("/usr/bin/kolvane-panel", shipped)
        self.assertTrue(all(os.path.exists(path) for path in shipped))

        # The installed program finds all its libraries: without a display it
        # gets as far as saying so.
        panel = Panel(None, env={}, program="/usr/bin/kolvane-panel")
        self.addCleanup(panel.close)
        status, _, err = panel.wait()
        self.assertEqual(status, 101, err)
        self.assertIn("cannot open the display", err)

        self.purge()
        self.assertFalse(package_installed())
        self.assertEqual([path for path in shipped if os.path.lexists(path)], [])

    def purge(self):
        if not package_installed():
            return
        with dpkg_lock() as environment:
            result = subprocess.run(["dpkg", "--purge", PACKAGE], env=environment,
                                    capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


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
