#!/usr/bin/python3
"""Soak benchmark: the real program on a private X server against the mock
server, fed "new" events for minutes with the stream cut now and then.

The panel lives for weeks on a wall screen, so what matters is that it stays up
and does not grow: this prints the resident memory of the program and of its
WebKit processes, the program's open file descriptors, and whether every event
became a desktop notification. It prints figures and is not a test: nothing
runs it automatically.

    /usr/bin/python3 bench/soak.py [--build build] [--events 20000] [--rate 200]
                                   [--reconnects 50] [--seconds S]

Exits non-zero only when the program died, did not come back after the
stream ended, or notifications were lost.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from contextlib import ExitStack
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E2E = os.path.join(ROOT, "tests", "e2e")
sys.dont_write_bytecode = True  # leave no caches in the test folder
sys.path.insert(0, E2E)

import harness  # noqa: E402
from harness import SEVEN_LINES, Panel, XServer  # noqa: E402
from mock import MockServer  # noqa: E402
from week_world import descendants, fd_kinds, process_name  # noqa: E402

PANEL_ID = "panel-1"
EVENTS_PATH = f"/api/panels/{PANEL_ID}/events"
NEXT_PATH = f"/api/panels/{PANEL_ID}/next"
# Set in the environment of the copy of this script that dbus-run-session starts.
PRIVATE_BUS_MARK = "KP_SOAK_PRIVATE_BUS"
# Processes are reported under these names, in this order, others after them.
KNOWN_PROCESSES = ("kolvane-panel", "WebKitWebProcess", "WebKitNetworkProcess")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="folder holding kolvane-panel (default: build/)")
    parser.add_argument("--events", type=int, default=20000, help="new events to send")
    parser.add_argument("--rate", type=float, default=200.0, help="events per second")
    parser.add_argument("--reconnects", type=int, default=50,
                        help="times the stream is ended during the run (drops and clean closes)")
    parser.add_argument("--seconds", type=float, default=None,
                        help="stop sending after this many seconds")
    parser.add_argument("--rest", type=float, default=0.0,
                        help="seconds to keep sampling, idle, after the last event")
    parser.add_argument("--sample-every", type=float, default=5.0, help="seconds between samples")
    parser.add_argument("--no-notification-server", action="store_true",
                        help="run without the fake notification server (nothing is counted)")
    parser.add_argument("--seed", type=int, default=1, help="seed for the event texts")
    parser.add_argument("--hour", action="store_true",
                        help="the long steady run: 10 events/s for an hour (36000 events, 60 "
                             "stream ends); --seconds still shortens it")
    args = parser.parse_args()
    if args.hour:
        args.rate, args.events, args.reconnects = 10.0, 36000, 60
    return args


def ensure_session_bus():
    """Notify calls need a session bus. Without one, start again under a
    private dbus-run-session, as the program tests do, so that the tens of
    thousands of notifications never reach a real desktop."""
    if os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return
    if os.environ.get(PRIVATE_BUS_MARK):
        sys.exit("soak: dbus-run-session gave no session bus")
    environment = dict(os.environ, **{PRIVATE_BUS_MARK: "1"})
    command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvpe("dbus-run-session", command, environment)


# --------------------------------------------------------------------------
# Talking to the mock server


class Control:
    """The mock's control API over one kept-alive connection: a fresh
    connection per push (as mock.py's urllib does) costs more than the push
    itself at a few hundred events a second, and would blur the rate."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=180)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if data is not None else {}
        self.connection.request(method, path, body=data, headers=headers)
        answer = self.connection.getresponse()
        text = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"mock {method} {path}: {answer.status} {text[:200]!r}")
        return json.loads(text) if text else None

    def request_count(self, path):
        """Requests recorded on `path` so far: a wait that is already over,
        cheaper than fetching every record as they pile up."""
        query = urllib.parse.urlencode({"path": path, "count": 1 << 62, "timeout_ms": 0})
        return self.call("GET", f"/_mock/wait?{query}")["count"]

    def wait_request_count(self, path, count, timeout_s):
        query = urllib.parse.urlencode({"path": path, "count": count,
                                        "timeout_ms": int(timeout_s * 1000)})
        return self.call("GET", f"/_mock/wait?{query}")["count"]

    def open_streams(self):
        return self.call("GET", "/_mock/streams")["open"]

    def close(self):
        self.connection.close()


# --------------------------------------------------------------------------
# Realistic events

LEVELS = ("critical", "error", "warning", "warning", "info", "info", "info", "success",
          "maintenance", "custom-level")
HOSTS = ("db-01.prod.internal", "web-03", "worker-07.prod.internal", "edge-lb-01",
         "backup-02.prod.internal", "cache-02", "straße-gw.example.org")
TEMPLATES = (
    ("Disk space low on {host}", "/var is {n}% full ({m} GB left). Autovacuum paused."),
    ("Nightly backup finished", "Job backup-prod #{n} completed in {m} min; checksums verified."),
    ("TLS certificate expires in {m} days", "Automatic renewal failed on {host}: DNS challenge "
     "timed out. Retrying hourly."),
    ("Repeated login failures", "{n} failed SSH logins within 5 minutes; address blocked."),
    ("Deploy finished", "api-gateway v2.{m}.{n} rolled out to {m} of {m} pods."),
    ("Größe überschritten ⚠", "Das Protokoll auf {host} wuchs um {n} MB — bitte prüfen. 🚨"),
    ("Queue depth rising", "Consumers on {host} are {n} messages behind. " * 12),
)


class EventMaker:
    """Makes the three kinds of "new" event a server sends: complete messages
    (stored, so a catch-up finds them), notices that carry only an id (the page
    fetches the record, which is stored beforehand), and summaries with id 0."""

    def __init__(self, seed):
        self.random = random.Random(seed)
        self.last_id = 0
        self.counts = {"full": 0, "notice": 0, "summary": 0}

    def next_event(self, index):
        """Returns (kind, the message to store first or None, the push body)."""
        kind = "notice" if index % 10 == 3 else "summary" if index % 10 == 7 else "full"
        self.counts[kind] += 1
        message = self._message()
        if kind == "summary":
            message.update(id=0, notif_id=-(1000000 + index))
            return kind, None, {"event": "new", "data": message}
        self.last_id += 1
        message["id"] = self.last_id
        if kind == "notice":
            return kind, message, {"event": "new", "data": {"id": self.last_id}}
        return kind, None, {"event": "new", "data": message}

    def _message(self):
        pick = self.random
        title, body = pick.choice(TEMPLATES)
        host = pick.choice(HOSTS)
        values = {"host": host, "n": pick.randint(1, 99999), "m": pick.randint(2, 99)}
        message = {"level": pick.choice(LEVELS), "title": title.format(**values),
                   "message": body.format(**values), "created_at_ms": int(time.time() * 1000)}
        if pick.random() < 0.5:
            message["host"] = host
        if pick.random() < 0.3:
            message["ip"] = message["source_ip"] = f"10.20.{pick.randint(0, 255)}.{pick.randint(1, 254)}"
        if pick.random() < 0.2:
            message["ttl_ms"] = pick.choice((3000, 5000, 20000))
        return message


# --------------------------------------------------------------------------
# The program and what watches it


class NotificationServer:
    """tests/e2e/fake_notifications.py on our bus; counts its records by
    reading only what was appended since the last look, since the file grows
    to tens of thousands of lines."""

    def __init__(self, path):
        self.path = path
        self.count = 0
        self._offset = 0
        self._partial = b""
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(E2E, "fake_notifications.py"), path],
            stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            sys.exit("soak: could not own org.freedesktop.Notifications on this bus (is a "
                     "notification server running?); unset DBUS_SESSION_BUS_ADDRESS to use a "
                     "private bus, or pass --no-notification-server")

    def received(self):
        if os.path.exists(self.path):
            with open(self.path, "rb") as records:
                records.seek(self._offset)
                new = records.read()
            self._offset += len(new)
            lines = (self._partial + new).split(b"\n")
            self._partial = lines.pop()
            self.count += len(lines)
        return self.count

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class OutputDrain:
    """Reads the program's stdout and stderr while it runs: the harness gives
    it pipes, and a pipe nobody empties would block the program's main loop
    once 64 KiB of warnings pile up, which a soak would then blame on it."""

    def __init__(self, process):
        self.lines = 0
        self.stream_errors = 0
        self.last_lines = []
        self._lock = threading.Lock()
        for stream in (process.stdout, process.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self._lock:
                self.lines += 1
                self.stream_errors += line.startswith("[SSE] Error: ")
                self.last_lines = (self.last_lines + [line.rstrip()])[-10:]


def write_config(home, url):
    folder = os.path.join(home, "config", "com.kolvane.panel")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as out:
        out.write(SEVEN_LINES.format(url=url, token="soak-token", name="Soak"))


# --------------------------------------------------------------------------
# Process figures from /proc


@dataclass
class ProcessFigures:
    pid: int
    rss_kib: int
    fds: int
    cpu_s: float


def read_figures(pid):
    """RSS, open descriptors and CPU seconds of one process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            rss = next((int(line.split()[1]) for line in status if line.startswith("VmRSS:")), 0)
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/stat") as stat:
            # The command name may hold spaces: count fields after its ")".
            fields = stat.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None
    return ProcessFigures(pid, rss, fds, cpu)


def process_figures(main_pid):
    """Figures per process name, the program first."""
    figures = {}
    for pid in [main_pid, *descendants(main_pid)]:
        measured = read_figures(pid)
        if measured is None:
            continue
        name = process_name(pid)
        figures[name if name not in figures else f"{name}[{pid}]"] = measured
    return figures


def fd_kinds_text(pid):
    """What the open descriptors are, for telling a socket leak from a pipe leak."""
    return ", ".join(f"{kind} {count}" for kind, count in sorted(fd_kinds(pid).items()))


# --------------------------------------------------------------------------
# The run


@dataclass
class Sample:
    seconds: float
    sent: int
    notified: int
    stream_requests: int
    next_requests: int
    processes: dict


@dataclass
class Reconnect:
    how: str
    seconds: float


@dataclass
class Soak:
    """One run: pushes at a steady rate, ends the stream at even spacing, and
    samples on the way."""
    args: argparse.Namespace
    control: Control
    panel: Panel
    notifications: NotificationServer
    maker: EventMaker
    started: float = field(default_factory=time.monotonic)
    sent: int = 0
    unsent: int = 0
    push_seconds: float = 0.0
    sending_seconds: float = 0.0
    stopped_early: str = ""
    reconnect_failed: bool = False
    samples: list = field(default_factory=list)
    reconnects: list = field(default_factory=list)
    next_sample_at: float = 0.0

    def notified(self):
        return self.notifications.received() if self.notifications else 0

    def sample(self):
        self.samples.append(Sample(
            seconds=time.monotonic() - self.started, sent=self.sent, notified=self.notified(),
            stream_requests=self.control.request_count(EVENTS_PATH),
            next_requests=self.control.request_count(NEXT_PATH),
            processes=process_figures(self.panel.process.pid)))
        self.next_sample_at = time.monotonic() + self.args.sample_every

    def wait_connected(self, stream_requests, timeout_s=60):
        """Until the program's `stream_requests`-th stream is open: the request
        is recorded before the mock's stream is ready for pushes."""
        seen = self.control.wait_request_count(EVENTS_PATH, stream_requests, timeout_s)
        if seen < stream_requests:
            raise RuntimeError(f"the program did not reconnect ({seen} stream requests)")
        deadline = time.monotonic() + timeout_s
        while self.control.open_streams() < 1:
            if time.monotonic() > deadline or self.panel.process.poll() is not None:
                raise RuntimeError("the stream did not open")
            time.sleep(0.01)

    def reconnect(self, index):
        """Ends the stream, alternately with a cut connection (a failed attempt:
        the program waits longer each time in a row) and a clean end (which
        resets its wait to 1 s), and waits until it is back."""
        how = "drop" if index % 2 == 0 else "close"
        before = self.control.request_count(EVENTS_PATH)
        began = time.monotonic()
        self.control.call("POST", f"/_mock/{how}-streams")
        self.wait_connected(before + 1)
        self.reconnects.append(Reconnect(how, time.monotonic() - began))

    def push(self, index):
        kind, stored, body = self.maker.next_event(index)
        if stored is not None:
            self.control.call("POST", "/_mock/messages", {"messages": [stored]})
        if self.control.call("POST", "/_mock/push", body)["streams"] == 1:
            self.sent += 1
        else:
            self.unsent += 1  # no stream open: not an event the program could see

    def run(self):
        """Sends the events; a program that dies or does not come back ends
        the run early, with the reason kept for the report."""
        total = self.args.events
        drop_points = {round(total * (j + 1) / (self.args.reconnects + 1))
                       for j in range(self.args.reconnects)}
        deadline = self.started + self.args.seconds if self.args.seconds else None
        interval = 1.0 / self.args.rate
        self.sample()
        sending_from = due = time.monotonic()
        for index in range(total):
            if deadline and time.monotonic() >= deadline:
                self.stopped_early = "--seconds reached"
                break
            if self.panel.process.poll() is not None:
                self.stopped_early = "the program died"
                break
            if index in drop_points:
                try:
                    self.reconnect(len(self.reconnects))
                except RuntimeError as error:
                    # Every message after this would be lost: a failure too.
                    self.stopped_early = str(error)
                    self.reconnect_failed = True
                    break
                due = time.monotonic()  # no burst to make up for the pause
            due = self.pace(due, interval)
            push_began = time.monotonic()
            self.push(index)
            self.push_seconds += time.monotonic() - push_began
            if time.monotonic() >= self.next_sample_at:
                self.sample()
        paused = sum(r.seconds for r in self.reconnects)
        self.sending_seconds = time.monotonic() - sending_from - paused

    @staticmethod
    def pace(due, interval):
        """Sleeps until the event is due; a sender that fell more than a second
        behind starts afresh rather than racing to catch up."""
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        elif now - due > 1.0:
            due = now
        return due + interval

    def settle(self, quiet_s=15.0):
        """Waits for the last notifications: until all arrived, or none came for `quiet_s`."""
        if not self.notifications:
            return
        last_count, last_change = -1, time.monotonic()
        while self.notified() < self.sent and self.panel.process.poll() is None:
            if self.notifications.count != last_count:
                last_count, last_change = self.notifications.count, time.monotonic()
            elif time.monotonic() - last_change > quiet_s:
                return
            time.sleep(0.2)

    def rest(self, seconds):
        """Keeps sampling with no events, to tell memory the web process holds
        from memory it frees once the page is idle (its garbage collector)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.panel.process.poll() is None:
            time.sleep(max(0.0, min(self.next_sample_at, end) - time.monotonic()))
            if time.monotonic() >= self.next_sample_at:
                self.sample()


# --------------------------------------------------------------------------
# Report


def mib(kib):
    return f"{kib / 1024:7.1f}" if kib is not None else "      -"


def process_names(samples):
    seen = {name for sample in samples for name in sample.processes}
    known = [name for name in KNOWN_PROCESSES if name in seen]
    return known + sorted(seen - set(known))


def print_table(samples):
    names = process_names(samples)
    short = {"kolvane-panel": "main", "WebKitWebProcess": "web", "WebKitNetworkProcess": "net"}
    header = (f"{'t (s)':>7} {'sent':>7} {'notified':>8} {'streams':>7} {'next':>6} "
              + " ".join(f"{short.get(n, n[:7]) + ' MiB':>7}" for n in names) + f" {'fds':>4}")
    print(header)
    for sample in samples:
        main = sample.processes.get("kolvane-panel")
        cells = " ".join(mib(sample.processes[n].rss_kib) if n in sample.processes else mib(None)
                         for n in names)
        print(f"{sample.seconds:7.1f} {sample.sent:7d} {sample.notified:8d} "
              f"{sample.stream_requests:7d} {sample.next_requests:6d} {cells} "
              f"{main.fds if main else '-':>4}")


def warm_index(samples):
    """The first sample past a quarter of the run: later growth is not warm-up."""
    quarter = samples[-1].seconds / 4
    return next((i for i, s in enumerate(samples) if s.seconds >= quarter), 0)


def trend_per_1000_events(samples, name):
    """Least-squares RSS slope after warm-up, in KiB per 1000 events sent."""
    points = [(s.sent, s.processes[name].rss_kib) for s in samples[warm_index(samples):]
              if name in s.processes]
    if len(points) < 3 or points[0][0] == points[-1][0]:
        return None
    slope, _ = statistics.linear_regression([p[0] for p in points], [p[1] for p in points])
    return slope * 1000


def print_process_summary(samples):
    warm = samples[warm_index(samples)]
    print(f"\n{'process':<22}{'RSS MiB: start':>15}{'warm':>8}{'end':>8}{'max':>8}"
          f"{'KiB/1000 ev':>13}{'fds start/end':>15}{'CPU %':>7}{'spread':>8}")
    for name in process_names(samples):
        present = [s for s in samples if name in s.processes]
        first, last = present[0].processes[name], present[-1].processes[name]
        warm_rss = warm.processes[name].rss_kib if name in warm.processes else None
        peak = max(s.processes[name].rss_kib for s in present)
        trend = trend_per_1000_events(samples, name)
        span = present[-1].seconds - present[0].seconds
        cpu = (last.cpu_s - first.cpu_s) / span * 100 if span > 0 and last.pid == first.pid else 0
        restarted = "" if first.pid == last.pid else f"  (pid {first.pid} -> {last.pid})"
        print(f"{name:<22}{mib(first.rss_kib):>15}{mib(warm_rss):>8}{mib(last.rss_kib):>8}"
              f"{mib(peak):>8}{(f'{trend:+.1f}' if trend is not None else '-'):>13}"
              f"{f'{first.fds}/{last.fds}':>15}{cpu:7.1f}{spread_after_warmup(samples, name)}"
              f"{restarted}")


def spread_after_warmup(samples, name):
    """(max - min) / min of the RSS after warm-up: "flat" means a few percent."""
    values = [s.processes[name].rss_kib for s in samples[warm_index(samples):] if name in s.processes]
    if not values or min(values) == 0:
        return f"{'-':>8}"
    return f"{100.0 * (max(values) - min(values)) / min(values):7.1f}%"


def print_reconnects(soak):
    for how in ("drop", "close"):
        times = [r.seconds for r in soak.reconnects if r.how == how]
        if times:
            print(f"  back on the stream after a {how}: median {statistics.median(times):.2f} s, "
                  f"max {max(times):.2f} s ({len(times)} times)")


def print_summary(soak, drain, alive, exit_status, main_fds_kinds):
    samples = soak.samples
    last = samples[-1]
    counts = soak.maker.counts
    rate = soak.sent / soak.sending_seconds if soak.sending_seconds else 0
    push_rate = soak.sent / soak.push_seconds if soak.push_seconds else 0
    print(f"\nevents sent:              {soak.sent} ({counts['full']} complete, "
          f"{counts['notice']} id-only notices, {counts['summary']} id 0 summaries)"
          + (f"; {soak.unsent} found no open stream" if soak.unsent else ""))
    print(f"run time:                 {last.seconds:.0f} s; sent at {rate:.1f}/s outside the "
          f"reconnect pauses (pushing alone would allow {push_rate:.0f}/s)")
    if soak.stopped_early:
        print(f"STOPPED EARLY:            {soak.stopped_early}")
    if soak.notifications:
        verdict = "all" if last.notified == soak.sent else f"{soak.sent - last.notified} LOST"
        print(f"notifications received:   {last.notified} ({verdict})")
    else:
        print("notifications received:   not counted (--no-notification-server)")
    print(f"reconnects observed:      {last.stream_requests - 1} (stream requests after the first; "
          f"{len(soak.reconnects)} asked for)")
    print_reconnects(soak)
    print(f"next requests:            {last.next_requests} (notices and catch-ups)")
    print(f"program output lines:     {drain.lines} ({drain.stream_errors} '[SSE] Error:' lines)")
    print(f"main fds at the end:      {main_fds_kinds}")
    print_process_summary(samples)
    if alive:
        closed = (f"closed its window: exit status {exit_status}" if exit_status is not None
                  else "did NOT exit when its window was closed")
        print(f"\nprogram alive at the end: yes; {closed}")
    else:
        print(f"\nprogram alive at the end: NO (exit status {exit_status}); its last output:\n  "
              + "\n  ".join(drain.last_lines))


def close_window(panel):
    """Closes the window as a user would and returns the exit status (None if it hung)."""
    try:
        panel.close_window(panel.find_window(timeout=5))
        return panel.process.wait(timeout=20)
    except (AssertionError, subprocess.TimeoutExpired):
        return None


def main():
    args = parse_args()
    ensure_session_bus()
    harness.PROGRAM = os.path.join(os.path.abspath(args.build), "kolvane-panel")
    if not os.access(harness.PROGRAM, os.X_OK):
        sys.exit(f"soak: no program at {harness.PROGRAM}; build it first (see bench/README.md)")

    with ExitStack() as cleanup:
        home = tempfile.mkdtemp(prefix="kolvane-soak-")
        cleanup.callback(shutil.rmtree, home, True)
        x_server = XServer()
        cleanup.callback(x_server.close)
        mock = MockServer()
        cleanup.callback(mock.close)
        notifications = None
        if not args.no_notification_server:
            notifications = NotificationServer(os.path.join(home, "notify.jsonl"))
            cleanup.callback(notifications.close)
        write_config(home, mock.url)
        panel = Panel(x_server, home=home, env={"LANG": "C.UTF-8"})
        cleanup.callback(panel.close, False)
        drain = OutputDrain(panel.process)
        control = Control(mock.url)
        cleanup.callback(control.close)

        soak = Soak(args, control, panel, notifications, EventMaker(args.seed))
        print(f"soak: {args.events} events at {args.rate:g}/s, {args.reconnects} stream ends, "
              f"program {harness.PROGRAM} (pid {panel.process.pid})", flush=True)
        try:
            soak.wait_connected(1)
        except RuntimeError as error:
            print(f"soak: the program never connected: {error}\n  " + "\n  ".join(drain.last_lines))
            return 1
        soak.run()
        soak.settle()
        soak.rest(args.rest)
        alive = panel.process.poll() is None
        if alive:
            soak.sample()
            fds = fd_kinds_text(panel.process.pid)
        else:
            fds = "-"
        exit_status = close_window(panel) if alive else panel.process.returncode
        print_table(soak.samples)
        print_summary(soak, drain, alive, exit_status, fds)
        lost = notifications is not None and soak.samples[-1].notified < soak.sent
        return 0 if alive and not lost and not soak.reconnect_failed else 1


if __name__ == "__main__":
    sys.exit(main())
