"""Runs the real program for tests: a private X server, private data folders,
and a way to close the window the way a window manager does."""

import os
import shutil
import subprocess
import tempfile
import time

from Xlib import X, display as xdisplay, protocol

PROGRAM = os.path.join(os.environ.get("KP_BUILD_DIR", "build"), "kolvane-panel")


# Every wait is an upper bound, never a measurement: on a machine busy with builds the
# program and its web process may take several times longer to get there.
PATIENCE = float(os.environ.get("KP_TEST_PATIENCE", "4"))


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


class XServer:
    """An Xvfb of our own, so tests never touch the user's display."""

    def __init__(self, size="1400x900x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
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
        self.config_dir = os.path.join(self.home, "config", "com.kolvane.panel")
        environment = {
            "PATH": os.environ["PATH"],
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.home,
            "NO_AT_BRIDGE": "1",
        }
        if x_server is not None:
            environment["DISPLAY"] = x_server.name
        for name in ("DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        environment.update(env or {})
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
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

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
