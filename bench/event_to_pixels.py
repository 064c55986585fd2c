#!/usr/bin/python3
"""From the server's write of a "new" event to the card on screen: the panel
beside the bare engine window, in one run.

One private Xvfb holds the programs side by side: the panel with its entry
animations, the panel with reduced motion, and the bare window
(bench/bare/bare_window.cpp) showing a page that opens an event stream to the
same server and adds a div per event. A loopback server of this script's own
answers the panel's API and serves both streams; it writes each event to every
stream in turn (the order alternating) and takes the time of each write on
CLOCK_MONOTONIC. damage_observer (bench/pixels/damage_observer.c) takes the
time of every change the X server applies, on the same clock, and reads a
column of pixels through the cards' left borders: each event's card has a
border colour of its own (a level of its own for the panel), so each frame
says which cards are on screen. The time of an event is from its write to the
first frame that shows its card's border at full colour: a card still fading
in does not count, and a card never shown so is counted as unpainted.

    /usr/bin/python3 bench/event_to_pixels.py [--slow 600] [--burst 2000]

It prints one table: per program the median, p90 and p99 in ms at 10 events a
second and in a 200/s burst, the unpainted events, the share of frames during
the burst that show at least one card at full colour, and the ratios of each
panel to the bare window. It needs a build (default build/) holding
kolvane-panel, bare_window and damage_observer. It prints figures and is not
a test: the machine may be busy, so compare the ratios of one run.
"""

import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import (SEVEN_LINES, XServer, end_process, panel_environment,  # noqa: E402
                     rerun_on_private_bus, write_config)

CODES = 256
WINDOW_WIDTH = 860
WINDOW_HEIGHT = 800
BUS_MARK = "KP_PIXELS_PRIVATE_BUS"
PROGRAMS = ("panel", "panel, reduced motion", "bare window")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="folder holding kolvane-panel, bare_window and damage_observer")
    parser.add_argument("--panel", help="the panel program (default: kolvane-panel in --build)")
    parser.add_argument("--slow", type=int, default=600, help="events at --slow-rate")
    parser.add_argument("--slow-rate", type=float, default=10.0, help="events per second")
    parser.add_argument("--burst", type=int, default=2000, help="events at --burst-rate")
    parser.add_argument("--burst-rate", type=float, default=200.0, help="events per second")
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds between the programs' start and the first event")
    return parser.parse_args()


def code_color(code):
    """The border colour that damage_observer reads back as this code."""
    return f"#{code:02X}{255 - code:02X}A5"


BARE_PAGE = b"""<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>Bare</title>
<style>body{margin:0;background:#050814;color:#e6eef6;font-family:sans-serif}
#list{padding:16px}.card{border-left:4px solid;padding:14px 16px;margin-bottom:8px;
background:#0f1b2c;border-radius:8px}</style></head><body><div id="list"></div><script>
const list = document.getElementById('list');
new EventSource('/bare/events').addEventListener('new', function (event) {
  const message = JSON.parse(event.data);
  const card = document.createElement('div');
  card.className = 'card';
  card.style.borderLeftColor = message.color;
  card.textContent = message.title + ' ' + message.message;
  list.insertBefore(card, list.firstChild);
  while (list.children.length > 50) list.removeChild(list.lastChild);
});
</script></body></html>"""


class Streams:
    """The open event streams by name, and the time of every write to them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.open = {}
        self.writes = {}  # (stream, event number) -> ns
        self.done = threading.Event()

    def add(self, name, connection):
        with self.lock:
            self.open[name] = connection

    def write(self, number, data, names):
        frame = b"event: new\ndata: " + data + b"\n\n"
        for name in names:
            with self.lock:
                connection = self.open.get(name)
            if connection is None:
                continue
            try:
                connection.sendall(frame)
            except OSError:
                continue
            self.writes[(name, number)] = time.monotonic_ns()


def make_handler(streams):
    settings = {"timezone": "UTC", "format": "iso",
                "levels": {f"c{code}": {"color": code_color(code)} for code in range(CODES)}}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, format, *args):  # noqa: A002 (base class signature)
            pass

        def answer(self, status, body, content_type="application/json"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def hold_stream(self, name):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            self.wfile.write(b'event: hello\ndata: {"panel":"panel-1"}\n\n')
            self.wfile.flush()
            streams.add(name, self.connection)
            streams.done.wait()

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            self.answer(200, b'{"ok":true}')

        def do_GET(self):
            path = self.path.split("?")[0]
            fixed = {
                "/api/panels/settings": lambda: self.answer(200, json.dumps(settings).encode()),
                "/api/panels/max-id": lambda: self.answer(200, b'{"maxId":0}'),
                "/api/panels/panel-1/heartbeat": lambda: self.answer(200, b'{"ok":true}'),
                "/api/panels/panel-1/next": lambda: self.answer(200, b"null"),
                "/bare.html": lambda: self.answer(200, BARE_PAGE, "text/html; charset=utf-8"),
            }
            if path in fixed:
                fixed[path]()
            elif path == "/api/panels/panel-1/events":
                self.hold_stream(self.stream_name())
            elif path == "/bare/events":
                self.hold_stream("bare window")
            else:
                self.answer(404, b'{"error":"not found"}')

        def stream_name(self):
            # Each panel's token names it.
            token = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
            return token.replace("-", " ").replace("_", ",")

    return Handler


class Server:
    def __init__(self, streams):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(streams))
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def token_of(name):
    return name.replace(" ", "-").replace(",", "_")


class Program:
    """One window with its own throw-away home, moved to its place on the screen."""

    def __init__(self, name, command, display, left, config=None, reduced_motion=False):
        self.name = name
        self.left = left
        self.home = tempfile.mkdtemp(prefix="kolvane-pixels-")
        if config is not None:
            write_config(self.home, config)
        if reduced_motion:
            # WebKitGTK answers prefers-reduced-motion from GTK's animation setting.
            folder = os.path.join(self.home, "config", "gtk-3.0")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "settings.ini"), "w") as out:
                out.write("[Settings]\ngtk-enable-animations=0\n")
        environment = panel_environment(self.home, display, LANG="C.UTF-8")
        self.process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.display = display

    def place(self):
        environment = dict(os.environ, DISPLAY=self.display)
        deadline = time.monotonic() + 120
        windows = []
        while not windows:
            if self.process.poll() is not None:
                sys.exit(f"event_to_pixels: {self.name} ended, status {self.process.returncode}")
            if time.monotonic() > deadline:
                sys.exit(f"event_to_pixels: no window of {self.name} after two minutes")
            time.sleep(0.2)
            windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                      str(self.process.pid)], env=environment, capture_output=True,
                                     text=True, timeout=30).stdout.split()
        for window in windows:
            subprocess.run(["xdotool", "windowmove", window, str(self.left), "0", "windowsize",
                            window, str(WINDOW_WIDTH), str(WINDOW_HEIGHT)], env=environment,
                           check=True)

    def close(self):
        end_process(self.process)
        shutil.rmtree(self.home, ignore_errors=True)


class Observer:
    """damage_observer on the display; its lines kept by strip."""

    def __init__(self, binary, display, strips):
        arguments = [f"{left}:{left + WINDOW_WIDTH}" for left in strips]
        self.process = subprocess.Popen([binary, *arguments], env=dict(os.environ, DISPLAY=display),
                                        stdout=subprocess.PIPE, text=True)
        self.cards = [[] for _ in strips]   # (ns, code)
        self.frames = [[] for _ in strips]  # (ns, code of the topmost card, -1: none)
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            kind, *fields = line.split()
            if kind == "ready":
                self.ready.set()
            elif kind == "card":
                self.cards[int(fields[1])].append((int(fields[0]), int(fields[2])))
            elif kind == "frame":
                self.frames[int(fields[1])].append((int(fields[0]), int(fields[2])))

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def push(streams, names, first, count, rate):
    """count events from number first at rate a second; returns the numbers sent."""
    start = time.monotonic()
    for index in range(count):
        due = start + index / rate
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        number = first + index
        code = number % CODES
        data = json.dumps({"id": number, "level": f"c{code}", "title": f"Event {number}",
                           "message": "Disk almost full on db-1", "color": code_color(code),
                           "created_at_ms": int(time.time() * 1000)}).encode()
        order = names if number % 2 else names[::-1]
        streams.write(number, data, order)
    return range(first, first + count)


def wait_for_last_cards(streams, observer, names, last, timeout=60.0):
    """Until every window shows the last event's card (a busy machine may be
    seconds behind), or the timeout; then a moment for the frames after it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(latencies(streams, observer, strip, name, [last])[0] is not None
               for strip, name in enumerate(names)):
            break
        time.sleep(0.2)
    time.sleep(1)


def latencies(streams, observer, strip, name, numbers):
    """ms from each event's write to its card's first full-colour frame; None: never shown."""
    shown = {}
    for ns, code in observer.cards[strip]:
        shown.setdefault(code, []).append(ns)
    result = []
    for number in numbers:
        written = streams.writes.get((name, number))
        next_use = streams.writes.get((name, number + CODES))
        times = [ns for ns in shown.get(number % CODES, [])
                 if written is not None and ns >= written and (next_use is None or ns < next_use)]
        result.append((min(times) - written) / 1e6 if times else None)
    return result


def readable_share(observer, strip, streams, name, numbers, delays):
    """Of the frames from the burst's first card on screen to its last, the
    share whose topmost card at full colour is one of the burst's: whether the
    operator can read what is coming."""
    shown = [streams.writes[(name, n)] + delay * 1e6 for n, delay in zip(numbers, delays)
             if delay is not None]
    if not shown:
        return None

    def from_burst(ns, code):
        # The last event written with this code before the frame.
        latest = None
        for number in range(code or CODES, numbers.stop, CODES):
            written = streams.writes.get((name, number))
            if written is not None and written <= ns:
                latest = number
        return latest in numbers

    frames = [(ns, top) for ns, top in observer.frames[strip] if min(shown) <= ns <= max(shown)]
    if not frames:
        return None
    return sum(1 for ns, top in frames if top >= 0 and from_burst(ns, top)) / len(frames)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def figures(values):
    shown = [v for v in values if v is not None]
    unpainted = len(values) - len(shown)
    if not shown:
        return {"median": None, "p90": None, "p99": None, "unpainted": unpainted}
    return {"median": statistics.median(shown), "p90": percentile(shown, 0.9),
            "p99": percentile(shown, 0.99), "unpainted": unpainted}


def print_table(results, args, load):
    slow, burst = f"{args.slow_rate:g}/s", f"{args.burst_rate:g}/s burst"
    print(f"\nms from the server's write to the card on screen ({args.slow} events at {slow}, "
          f"{args.burst} at {burst}; load average at the start {load})")
    columns = [f"{slow} median", "p90", "p99", "unpainted",
               f"{burst} median", "p90", "p99", "unpainted", "burst frames with a burst card"]
    print("| | " + " | ".join(columns) + " |")
    print("|---" * (len(columns) + 1) + "|")

    def cells(result):
        row = []
        for phase in ("slow", "burst"):
            f = result[phase]
            row += ["-" if f[key] is None else f"{f[key]:.1f}" for key in ("median", "p90", "p99")]
            row.append(str(f["unpainted"]))
        share = result["readable"]
        return row + ["-" if share is None else f"{share * 100:.0f} %"]

    for name in PROGRAMS:
        print(f"| {name} | " + " | ".join(cells(results[name])) + " |")
    bare = results["bare window"]
    for name in PROGRAMS[:2]:
        row = []
        for phase in ("slow", "burst"):
            mine, theirs = results[name][phase], bare[phase]
            for key in ("median", "p90", "p99"):
                ratio = mine[key] / theirs[key] if mine[key] and theirs[key] else None
                row.append("-" if ratio is None else f"{ratio:.2f}")
            row.append("")
        print(f"| ratio {name} / bare | " + " | ".join(row) + " | |")


def main():
    args = parse_args()
    rerun_on_private_bus(BUS_MARK)
    binaries = {name: os.path.join(args.build, name)
                for name in ("kolvane-panel", "bare_window", "damage_observer")}
    if args.panel:
        binaries["kolvane-panel"] = os.path.abspath(args.panel)
    for name, path in binaries.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"event_to_pixels: no {path}; build first (bench/README.md)")
    load = os.getloadavg()[0]
    streams = Streams()
    with ExitStack() as cleanup:
        x_server = XServer(size=f"{WINDOW_WIDTH * len(PROGRAMS) + 40}x{WINDOW_HEIGHT}x24")
        cleanup.callback(x_server.close)
        server = Server(streams)
        cleanup.callback(server.close)
        cleanup.callback(streams.done.set)
        lefts = [index * (WINDOW_WIDTH + 20) for index in range(len(PROGRAMS))]
        observer = Observer(binaries["damage_observer"], x_server.name, lefts)
        cleanup.callback(observer.close)
        observer.ready.wait(30)
        programs = []
        for name, left in zip(PROGRAMS, lefts):
            if name == "bare window":
                command = [binaries["bare_window"], "--page", server.url + "/bare.html"]
                program = Program(name, command, x_server.name, left)
            else:
                config = SEVEN_LINES.format(url=server.url, token=token_of(name), name="Pixels")
                program = Program(name, [binaries["kolvane-panel"]], x_server.name, left, config,
                                  reduced_motion="reduced" in name)
            cleanup.callback(program.close)
            programs.append(program)
        for program in programs:
            program.place()
        deadline = time.monotonic() + 120
        while len(streams.open) < len(PROGRAMS) and time.monotonic() < deadline:
            time.sleep(0.1)
        missing = set(PROGRAMS) - set(streams.open)
        if missing:
            sys.exit(f"event_to_pixels: no event stream from {', '.join(sorted(missing))}")
        time.sleep(args.settle)
        names = list(PROGRAMS)
        # Warm-up: cards on screen, so the observer finds each strip's column.
        push(streams, names, 1, 10, 2.0)
        time.sleep(2)
        slow = push(streams, names, 11, args.slow, args.slow_rate)
        time.sleep(2)
        burst = push(streams, names, slow.stop, args.burst, args.burst_rate)
        wait_for_last_cards(streams, observer, names, burst.stop - 1)
        results = {}
        for strip, name in enumerate(PROGRAMS):
            burst_delays = latencies(streams, observer, strip, name, burst)
            results[name] = {
                "slow": figures(latencies(streams, observer, strip, name, slow)),
                "burst": figures(burst_delays),
                "readable": readable_share(observer, strip, streams, name, burst, burst_delays),
            }
        print_table(results, args, f"{load:.1f}")


if __name__ == "__main__":
    main()
