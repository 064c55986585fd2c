"""What the week's soak runs the program in and watches it with: a private
system bus with a fake logind and NetworkManager, the fake notification
server counted as its file grows, a wall clock that can be moved (libfaketime
in the program's processes), the program under WebDriver, and the figures
of each of its processes from /proc."""

import json
import os
import shutil
import subprocess
from dataclasses import dataclass
from glob import glob

from harness import (PATIENCE, SEVEN_LINES, config_dir, panel_environment, wait_for,
                     write_config)
from webdriver import Session

HERE = os.path.dirname(os.path.abspath(__file__))
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# Reported under these names; anything else the program starts (bubblewrap,
# xdg-dbus-proxy) under its own.
SHORT_NAMES = {"kolvane-panel": "ui", "WebKitWebProcess": "web", "WebKitNetworkProcess": "net"}


class SystemServices:
    """A bus daemon standing in for the system bus, with fake_system.py on it."""

    def __init__(self):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.fake = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_system.py"),
                                      self.address], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.fake.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError("the fake logind and NetworkManager did not start")

    def send(self, command):
        """"sleep" (to sleep and back), "net-down" or "net-up"; returns once sent."""
        self.fake.stdin.write(command + "\n")
        self.fake.stdin.flush()
        if self.fake.stdout.readline().strip() != "ok":
            raise AssertionError(f"the fake system services did not take {command!r}")

    def environment(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address,
                "GIO_USE_NETWORK_MONITOR": "networkmanager"}

    def close(self):
        for process in (self.fake, self.bus):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
            if process.stdout:
                process.stdout.close()
        if self.fake.stdin:
            self.fake.stdin.close()


class NotificationCounter:
    """fake_notifications.py, counted by reading only what was appended."""

    def __init__(self, path):
        self.path = path
        self.count = 0
        self.summaries = {}
        self._offset = 0
        self._partial = b""
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "fake_notifications.py"), path],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError("the fake notification server did not start")

    def received(self):
        if os.path.exists(self.path):
            with open(self.path, "rb") as records:
                records.seek(self._offset)
                new = records.read()
            self._offset += len(new)
            lines = (self._partial + new).split(b"\n")
            self._partial = lines.pop()
            self.count += len(lines)
            for line in lines:
                level = json.loads(line)["summary"].split("]", 1)[0].lstrip("[")
                self.summaries[level] = self.summaries.get(level, 0) + 1
        return self.count

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class WallClock:
    """The wall clock of the program's processes: libfaketime reads the offset
    from a file in the program's data folder (which the page's sandbox sees)."""

    def __init__(self, folder):
        self.available = os.path.exists(FAKETIME)
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, "faketime-offset")
        self.offset_s = 0
        self.set(0)

    def set(self, offset_s):
        self.offset_s = offset_s
        with open(self.path + ".new", "w") as out:
            out.write(f"{offset_s:+d}\n")
        os.replace(self.path + ".new", self.path)

    def environment(self):
        if not self.available:
            return {}
        # libfaketime shares its state through /dev/shm, which WebKit's sandbox
        # for the page's process does not have: the page runs unsandboxed (a
        # test build's bubblewrap put out of reach), or it would not start.
        return {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": self.path,
                "FAKETIME_CACHE_DURATION": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                "FAKETIME_DONT_RESET": "1", "KP_TEST_BWRAP": "/nonexistent/bwrap"}


def start_program(binary, home, display, env, stderr_path):
    """The program under WebDriver, its page loaded; returns (session, pid)."""
    write_config_once(home, env.pop("KP_WEEK_URL"))
    environment = panel_environment(home, display, LANG="C.UTF-8", **env)
    with open(stderr_path, "a") as stderr:
        session = Session(binary, environment, stderr)
    try:
        session.wait_script("return document.readyState === 'complete'")
        pid = wait_for(lambda: next((p for p in descendants(session.driver.pid)
                                     if process_name(p) == "kolvane-panel"), None),
                       what="the program's process")
    except Exception:
        session.close()
        raise
    return session, pid


def write_config_once(home, url):
    if not os.path.exists(os.path.join(config_dir(home), "config.json")):
        write_config(home, SEVEN_LINES.format(url=url, token="week-token", name="Week"))


# --------------------------------------------------------------------------
# /proc


@dataclass
class Figures:
    pid: int
    rss_kib: int
    pss_kib: int
    fds: int
    threads: int
    anon_kib: int = -1   # the PSS that is the process's own heap: shared code does not move it


def descendants(pid):
    found, pending = [], [pid]
    while pending:
        parent = pending.pop()
        for children in glob(f"/proc/{parent}/task/*/children"):
            try:
                with open(children) as listing:
                    ids = [int(word) for word in listing.read().split()]
            except OSError:
                continue
            found.extend(ids)
            pending.extend(ids)
    return found


def process_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return f"pid-{pid}"


def _status_value(text, key):
    for line in text.splitlines():
        if line.startswith(key):
            return int(line.split()[1])
    return -1


def read_figures(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            text = status.read()
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            figures = rollup.read()
        pss, anon = _status_value(figures, "Pss:"), _status_value(figures, "Pss_Anon:")
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
        except PermissionError:
            fds = -1
    except OSError:
        return None
    return Figures(pid, _status_value(text, "VmRSS:"), pss, fds, _status_value(text, "Threads:"),
                   anon)


def program_figures(pid):
    """Figures per short name: ui, web, net, and the helpers under their own names."""
    figures = {}
    for each in [pid, *descendants(pid)]:
        measured = read_figures(each)
        if measured is None:
            continue
        name = process_name(each)
        short = SHORT_NAMES.get(name, name)
        figures[short if short not in figures else f"{short}[{each}]"] = measured
    return figures


def fd_kinds(pid):
    kinds = {}
    for fd in glob(f"/proc/{pid}/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        kind = target.split(":")[0] if ":" in target and not target.startswith("/") else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def stall_reports(path):
    """The probe's lines: (seconds since start, longest stall ms, sources, when
    that stall ended on the monotonic clock)."""
    if not os.path.exists(path):
        return []
    with open(path) as lines:
        return [tuple(float(v) for v in line.split()) for line in lines if line.count(" ") == 3]


def folder_kib(path):
    try:
        return sum(entry.stat().st_size for entry in os.scandir(path) if entry.is_file()) // 1024
    except OSError:
        return 0


def log_kib(path):
    """The size of the SQLite logs (-wal files) in a folder, in KiB."""
    try:
        return sum(entry.stat().st_size for entry in os.scandir(path)
                   if entry.is_file() and entry.name.endswith("-wal")) // 1024
    except OSError:
        return 0


def load_average():
    with open("/proc/loadavg") as loadavg:
        return [float(v) for v in loadavg.read().split()[:3]]


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


def patience(seconds):
    return seconds * PATIENCE
