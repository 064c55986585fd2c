"""Runs the real program for tests: a private X server, private data folders,
and a way to close the window the way a window manager does."""

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display as xdisplay, protocol

from mock import MockServer

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(os.environ.get("KP_BUILD_DIR", "build"), "kolvane-panel")

# The settings file as the program itself writes it.
SEVEN_LINES = ('{{\n  "kolvane_url": "{url}",\n  "api_token": "{token}",\n'
               '  "panel_id": "panel-1",\n  "panel_name": "{name}",\n'
               '  "default_mode": "feed"\n}}')


# Every wait is an upper bound, never a measurement: on a machine busy with builds the
# program and its web process may take several times longer to get there.
PATIENCE = float(os.environ.get("KP_TEST_PATIENCE", "4"))


def rerun_on_private_bus(mark):
    """Starts this script again inside a session bus of its own (once: `mark`
    is set in the copy's environment), so no desktop's notifications get what
    the panels under test raise. The copy gets a runtime folder of its own too:
    the accessibility bus its windows start puts its socket there, and one in a
    shared folder would take the place of the caller's and remove it at the end."""
    runtime = os.environ.get(mark)
    if runtime:
        if os.path.isdir(runtime):
            atexit.register(shutil.rmtree, runtime, True)
        return
    script = os.path.abspath(sys.argv[0])
    runtime = tempfile.mkdtemp(prefix="kolvane-bus-runtime-")
    environment = dict(os.environ, **{mark: runtime, "XDG_RUNTIME_DIR": runtime})
    command = ["dbus-run-session", "--", sys.executable, script, *sys.argv[1:]]
    os.execvpe("dbus-run-session", command, environment)


def end_process(process, timeout=10):
    """Asks a child to end, and ends it if it has not within `timeout` s."""
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for(condition, timeout=20.0, interval=0.05, what="condition"):
    """Polls until condition() is truthy; returns its value or fails loudly."""
    deadline = time.monotonic() + timeout * PATIENCE
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def window_titled(display, title):
    pending = [display.screen().root]
    while pending:
        window = pending.pop()
        try:
            if window.get_wm_name() == title:
                return window
            pending.extend(window.query_tree().children)
        except Exception:  # a window may vanish while we look
            continue
    return None


def find_window(display, title="Kolvane Panel", timeout=20.0):
    return wait_for(lambda: window_titled(display, title), timeout, what=f"window {title!r}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


APP_ID = "com.kolvane.panel"


def config_dir(home):
    return os.path.join(home, "config", APP_ID)


def write_config(home, text):
    """Writes the settings file the program reads from under home."""
    os.makedirs(config_dir(home), exist_ok=True)
    with open(os.path.join(config_dir(home), "config.json"), "w") as out:
        out.write(text)


def panel_environment(home, display=None, **extra):
    """The program's environment: its folders all under home, the given X display
    and the session bus run.sh started, so nothing reaches the user's desktop."""
    environment = {
        "PATH": os.environ["PATH"],
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": home,
        "NO_AT_BRIDGE": "1",
    }
    if display is not None:
        environment["DISPLAY"] = display
    if "DBUS_SESSION_BUS_ADDRESS" in os.environ:
        environment["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    environment.update(extra)
    return environment


class FakeNotifications:
    """A notification server on the session bus that records every call."""

    def __init__(self, path):
        self.path = path
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_notifications.py"),
                                         path], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def calls(self):
        if not os.path.exists(self.path):
            return []
        with open(self.path) as records:
            return [json.loads(line) for line in records]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class PanelHome:
    """For a unittest.TestCase: a private home, X server and mock server, each
    gone after the test, and the environment for the program run in them."""

    def make_panel_home(self, prefix="kolvane-e2e-", notifications=False):
        self.home = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.config_dir = config_dir(self.home)
        self.x_server = XServer()
        self.addCleanup(self.x_server.close)
        self.mock = MockServer()
        self.addCleanup(self.mock.close)
        if notifications:
            self.notifications = FakeNotifications(os.path.join(self.home, "notify.jsonl"))
            self.addCleanup(self.notifications.close)

    def environment(self, **extra):
        # One locale on every machine, whatever the caller runs in.
        return panel_environment(self.home, self.x_server.name, LANG="C.UTF-8", **extra)


class XServer:
    """An Xvfb of our own, so tests never touch the user's display."""

    def __init__(self, size="1400x900x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            # -noreset: between two programs of one test the server has no client, and a
            # server that resets then drops the next one's connection.
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.name = ":" + pipe.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Panel:
    """One run of the program with its own config, data and cache folders."""

    def __init__(self, x_server, home=None, env=None, program=None):
        self.home = home or tempfile.mkdtemp(prefix="kolvane-e2e-")
        self.config_dir = config_dir(self.home)
        environment = panel_environment(self.home, x_server.name if x_server is not None else None)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        environment.update(env or {})
        # None removes a variable, e.g. NO_AT_BRIDGE for a run a screen reader follows.
        environment = {name: value for name, value in environment.items() if value is not None}
        self.started = time.monotonic()
        self.process = subprocess.Popen([program or PROGRAM], env=environment, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.display = xdisplay.Display(x_server.name) if x_server is not None else None

    def find_window(self, title="Kolvane Panel", timeout=20.0):
        return find_window(self.display, title, timeout)

    def close_window(self, window):
        """Asks the window to close, as a window manager does (WM_DELETE_WINDOW)."""
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.display.flush()

    def rss_kib(self):
        return rss_kib(self.process.pid)

    def wait(self, timeout=20.0):
        try:
            out, err = self.process.communicate(timeout=timeout * PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError(f"program did not exit; stderr:\n{err}")
        return self.process.returncode, out, err

    def close(self, remove_home=True):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        for pipe in (self.process.stdout, self.process.stderr):
            if pipe is not None and not pipe.closed:
                pipe.close()
        if self.display is not None:
            self.display.close()
        if remove_home:
            shutil.rmtree(self.home, ignore_errors=True)


class Weston:
    """A headless Wayland compositor of our own (Debian's weston), so tests never
    touch the user's session. Its socket lives in `runtime_dir`, a private 0700
    folder, which the program must also have as its XDG_RUNTIME_DIR."""

    def __init__(self, runtime_dir, size=(1400, 900), screenshots=False):
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        os.chmod(runtime_dir, 0o700)
        self.runtime_dir = runtime_dir
        self.name = "kolvane-wayland"
        self.log_path = runtime_dir + ".weston.log"
        # Drawing the screen (pixman) and the screenshot protocol (--debug) only when asked.
        extra = ["--use-pixman", "--debug"] if screenshots else []
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", f"--socket={self.name}", "--idle-time=0",
                 f"--width={size[0]}", f"--height={size[1]}", *extra],
                env={"PATH": os.environ["PATH"], "HOME": runtime_dir, "XDG_RUNTIME_DIR": runtime_dir},
                stdout=subprocess.DEVNULL, stderr=log)
        socket_path = os.path.join(runtime_dir, self.name)
        wait_for(lambda: os.path.exists(socket_path) or self.process.poll() is not None,
                 what="weston's socket")
        if self.process.poll() is not None:
            with open(self.log_path) as log:
                raise AssertionError(f"weston did not start:\n{log.read()}")

    def screenshot(self, path):
        """The whole screen, window decorations included, as a PNG at `path`."""
        shots = tempfile.mkdtemp(prefix="kolvane-weston-shot-")
        try:
            subprocess.run(["weston-screenshooter"], cwd=shots, check=True, timeout=60,
                           env={"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": self.runtime_dir,
                                "WAYLAND_DISPLAY": self.name},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            taken = [name for name in os.listdir(shots) if name.endswith(".png")]
            assert len(taken) == 1, f"weston-screenshooter wrote {taken}"
            shutil.move(os.path.join(shots, taken[0]), path)
        finally:
            shutil.rmtree(shots, ignore_errors=True)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def wayland_environment(home, weston, **extra):
    """The program's environment on `weston` alone: no X display to fall back on."""
    environment = panel_environment(home)
    environment.update(XDG_RUNTIME_DIR=weston.runtime_dir, WAYLAND_DISPLAY=weston.name,
                       GDK_BACKEND="wayland")
    environment.update(extra)
    return environment


def start_accessibility_bus():
    """Starts the accessibility bus on the session bus and turns on the switches a
    screen reader turns on, as a desktop session with a screen reader does. The
    session bus activates the bus launcher on the first address request; returns
    the accessibility bus's address."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    timeout_ms = int(60000 * PATIENCE)
    address = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                            GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, timeout_ms, None)
    for switch in ("IsEnabled", "ScreenReaderEnabled"):
        bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", ("org.a11y.Status", switch, GLib.Variant("b", True))),
                      None, Gio.DBusCallFlags.NONE, timeout_ms, None)
    address = address.unpack()[0]
    # A second bus launcher in the same runtime folder takes the socket's place and
    # removes it when it ends; every client after that fails to connect.
    socket = address.split("unix:path=", 1)[-1].split(",", 1)[0] if "unix:path=" in address else None
    if socket and not os.path.exists(socket):
        raise AssertionError(f"the accessibility bus's socket {socket} is gone: something started "
                             "another accessibility bus in this runtime folder")
    return address


class ChildRecords:
    """A helper script of ours in its own process, so its event loop never blocks
    the test: it prints "ready", then one JSON record a line, each kept in order."""

    def __init__(self, script, *args, what):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, script), *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError(f"{what} did not start")
        self._records = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self._records.append(json.loads(line))

    def records(self):
        with self._lock:
            return list(self._records)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class AccessibilityListener(ChildRecords):
    """A screen reader's ears: every AT-SPI event of the given types, in order."""

    def __init__(self, *event_types):
        super().__init__("atspi_listener.py", *event_types, what="the accessibility listener")

    def events(self):
        return self.records()

    def mark(self):
        """A point in the event list: wait_event(..., since=mark) looks only after it."""
        return len(self.events())

    def wait_event(self, matches, what, since=0, timeout=30.0):
        """The first event after `since` for which matches(event) is true."""
        return wait_for(lambda: next((e for e in self.events()[since:] if matches(e)), None),
                        timeout, interval=0.1, what=what)
