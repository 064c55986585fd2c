#!/usr/bin/python3
"""What the panel costs at rest, at start and under load, beside the bare
engine window (bench/bare/bare_window.cpp).

Both programs run alternately on one private Xvfb and session bus against
tools/mock_server.py on loopback. Per round it measures, for each program:
the time from exec to the first request reaching the server, the total PSS
of the program and its WebKit processes some seconds after start, and the CPU
used by all of them over a resting period. The panel rests in five states:
connected with an empty feed, with 50 cards, reconnecting (the server refuses
the stream), alert mode waiting, and an alert on screen. It prints medians
and the ratio to the bare window. The machine may be shared: compare ratios
taken in one run, not absolute times across runs.

    /usr/bin/python3 bench/rest.py [--rounds 5] [--seconds 60] [--load]

With --load it then feeds the panel "new" events at --load-rate per second
for --load-minutes, and prints the web process's peak size, how it recovers
over --recovery-minutes, and the events per second that half a core absorbs.
It prints figures and is not a test.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)

import soak  # noqa: E402  (its helpers: bus, mock control, events, /proc walking)
from soak import Control, EventMaker, MockServer, XServer, descendants, process_name  # noqa: E402
from harness import end_process, rerun_on_private_bus, write_config  # noqa: E402

SETTINGS_PATH = "/api/panels/settings"
EVENTS_PATH = "/api/panels/panel-1/events"
PANEL_STATES = ("empty feed", "50 cards", "reconnecting", "alert waiting", "alert shown")
BUS_MARK = "KP_REST_PRIVATE_BUS"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="folder holding kolvane-panel and bare_window (default: build/)")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds")
    parser.add_argument("--seconds", type=float, default=60.0, help="CPU sampling time per state")
    parser.add_argument("--pss-after", type=float, default=8.0, help="seconds after exec to read PSS")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds to wait after reaching a state before sampling it")
    parser.add_argument("--start-only", action="store_true",
                        help="only exec -> first request and PSS (no resting states)")
    parser.add_argument("--load", action="store_true", help="also run the load phase")
    parser.add_argument("--load-rate", type=float, default=200.0, help='"new" events per second')
    parser.add_argument("--load-minutes", type=float, default=10.0, help="minutes of load")
    parser.add_argument("--recovery-minutes", type=float, default=5.0,
                        help="minutes to watch the web process after the load")
    parser.add_argument("--skip-rest", action="store_true", help="only the load phase")
    return parser.parse_args()


# --------------------------------------------------------------------------
# Process tree figures


def tree(pid):
    return [pid, *descendants(pid)]


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            pass
    return total


def smaps_kib(pid, key):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def total_pss_kib(pid):
    return sum(smaps_kib(p, "Pss") for p in tree(pid))


def web_process(pid):
    for p in descendants(pid):
        if process_name(p) == "WebKitWebProcess":
            return p
    return None


def cpu_percent(pid, seconds):
    """Share of one core used by the whole tree over `seconds`."""
    pids = tree(pid)
    before, began = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    pids = sorted(set(pids) | set(tree(pid)))
    return 100.0 * (cpu_seconds(pids) - before) / (time.monotonic() - began)


# --------------------------------------------------------------------------
# Running one program


class Program:
    """One run of the panel or the bare window with its own throw-away home."""

    def __init__(self, command, display, config=None):
        self.home = tempfile.mkdtemp(prefix="kolvane-rest-")
        if config is not None:
            write_config(self.home, config)
        environment = {
            "PATH": os.environ["PATH"], "HOME": self.home, "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.home, "NO_AT_BRIDGE": "1", "DISPLAY": display,
            "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
        }
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def close(self):
        children = descendants(self.process.pid)
        end_process(self.process)
        for pid in children:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


def panel_config(url, mode):
    return ('{"kolvane_url": "%s", "api_token": "rest-token", "panel_id": "panel-1",'
            ' "panel_name": "Rest", "default_mode": "%s"}' % (url, mode))


def first_request_ms(control, program):
    """Exec to the first request the server saw, in ms (both clocks are CLOCK_MONOTONIC)."""
    control.wait_request_count(SETTINGS_PATH, 1, 60)
    records = control.call("GET", "/_mock/requests?path_prefix=/api/panels/")
    if not records:
        raise RuntimeError("no request reached the server")
    return 1000.0 * (records[0]["time"] - program.started)


def wait_until(moment):
    delay = moment - time.monotonic()
    if delay > 0:
        time.sleep(delay)


def wait_stream_open(control, timeout_s=60):
    deadline = time.monotonic() + timeout_s
    while control.open_streams() < 1:
        if time.monotonic() > deadline:
            raise RuntimeError("the stream did not open")
        time.sleep(0.05)


def push_messages(control, count, seed, ttl_ms=None):
    maker = EventMaker(seed)
    for index in range(count):
        message = maker._message()  # noqa: SLF001 (a complete message is what we want)
        message["id"] = index + 1
        if ttl_ms is not None:
            message["ttl_ms"] = ttl_ms
        control.call("POST", "/_mock/push", {"event": "new", "data": message})


# --------------------------------------------------------------------------
# One round


def record_start(args, control, program, figures):
    """Exec to the first request, the CPU spent until then, and the PSS a little later."""
    figures["start"].append(first_request_ms(control, program))
    figures["start cpu"].append(1000 * cpu_seconds(tree(program.process.pid)))
    wait_until(program.started + args.pss_after)
    figures["pss"].append(total_pss_kib(program.process.pid) / 1024)


def run_bare(args, control, display, figures):
    control.call("POST", "/_mock/reset")
    program = Program([os.path.join(args.build, "bare_window"), control.url + SETTINGS_PATH],
                      display)
    try:
        record_start(args, control, program, figures)
        if args.start_only:
            return
        time.sleep(args.settle)
        figures["rest"].append(cpu_percent(program.process.pid, args.seconds))
    finally:
        program.close()


def run_panel_feed(args, control, display, figures):
    control.call("POST", "/_mock/reset")
    program = Program([os.path.join(args.build, "kolvane-panel")], display,
                      panel_config(control.url, "feed"))
    pid = program.process.pid
    try:
        record_start(args, control, program, figures)
        if args.start_only:
            return
        wait_stream_open(control)
        time.sleep(args.settle)
        figures["empty feed"].append(cpu_percent(pid, args.seconds))
        push_messages(control, 50, seed=len(figures["start"]))
        time.sleep(args.settle)
        figures["50 cards"].append(cpu_percent(pid, args.seconds))
        control.call("POST", "/_mock/config", {"events": {"status": 503}})
        before = control.request_count(EVENTS_PATH)
        control.call("POST", "/_mock/drop-streams")
        control.wait_request_count(EVENTS_PATH, before + 1, 30)
        time.sleep(args.settle)
        figures["reconnecting"].append(cpu_percent(pid, args.seconds))
    finally:
        program.close()


def run_panel_alert(args, control, display, figures):
    control.call("POST", "/_mock/reset")
    program = Program([os.path.join(args.build, "kolvane-panel")], display,
                      panel_config(control.url, "alert"))
    pid = program.process.pid
    try:
        wait_stream_open(control)
        time.sleep(args.settle)
        figures["alert waiting"].append(cpu_percent(pid, args.seconds))
        # Enough 60 s alerts to stay on screen for the whole sample.
        push_messages(control, int((args.seconds + args.settle) // 60) + 1, seed=7, ttl_ms=60000)
        time.sleep(1.0)
        figures["alert shown"].append(cpu_percent(pid, args.seconds))
    finally:
        program.close()


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(panel, bare):
    return panel / bare if bare else float("inf")


def print_rest(bare, panel):
    print(f"\n{'':42} {'panel':>10} {'bare':>10} {'ratio':>8}   (medians; panel runs {len(panel['start'])})")
    rows = [("exec -> first request (ms)", median(panel["start"]), median(bare["start"])),
            ("CPU used until then, all processes (ms)", median(panel["start cpu"]),
             median(bare["start cpu"])),
            ("PSS of all processes (MiB)", median(panel["pss"]), median(bare["pss"]))]
    for state in PANEL_STATES if bare["rest"] else ():
        rows.append((f"CPU, {state} (% of a core)", median(panel[state]), median(bare["rest"])))
    for name, p, b in rows:
        print(f"{name:42} {p:10.1f} {b:10.1f} {ratio(p, b):7.2f}x")
    print("\nall samples:")
    for name, values in [*(("bare " + k, v) for k, v in bare.items()),
                         *(("panel " + k, v) for k, v in panel.items())]:
        print(f"  {name:28} " + " ".join(f"{v:.1f}" for v in values))


# --------------------------------------------------------------------------
# Load


def web_figures(pid):
    web = web_process(pid)
    if web is None:
        return 0.0, 0.0
    return smaps_kib(web, "Rss") / 1024, smaps_kib(web, "Pss") / 1024


def run_load(args, control, display):
    control.call("POST", "/_mock/reset")
    program = Program([os.path.join(args.build, "kolvane-panel")], display,
                      panel_config(control.url, "feed"))
    pid = program.process.pid
    maker = EventMaker(3)
    try:
        wait_stream_open(control)
        time.sleep(10)
        empty_rss, empty_pss = web_figures(pid)
        # After the burst the feed is full, so its resting size is that of a full feed.
        push_messages(control, 50, seed=2)
        maker.last_id = 50
        time.sleep(30)
        rest_rss, rest_pss = web_figures(pid)
        print(f"\nload: web process at rest {empty_rss:.0f} MiB RSS, {empty_pss:.0f} MiB PSS with an "
              f"empty feed, {rest_rss:.0f} MiB RSS, {rest_pss:.0f} MiB PSS with 50 cards; "
              f"{args.load_rate:g} events/s for {args.load_minutes:g} min", flush=True)
        peak_rss = peak_pss = 0.0
        interval, sent = 1.0 / args.load_rate, 0
        pids = tree(pid)
        cpu_before, began = cpu_seconds(pids), time.monotonic()
        due, next_sample = began, began + 5
        end = began + 60 * args.load_minutes
        while time.monotonic() < end and program.process.poll() is None:
            due = soak.Soak.pace(due, interval)
            _, stored, body = maker.next_event(sent)
            if stored is not None:
                control.call("POST", "/_mock/messages", {"messages": [stored]})
            control.call("POST", "/_mock/push", body)
            sent += 1
            if time.monotonic() >= next_sample:
                rss, pss = web_figures(pid)
                peak_rss, peak_pss = max(peak_rss, rss), max(peak_pss, pss)
                print(f"  {time.monotonic() - began:6.0f} s  sent {sent:7d}  web {rss:5.0f} MiB RSS "
                      f"{pss:5.0f} MiB PSS", flush=True)
                next_sample = time.monotonic() + 5
        elapsed = time.monotonic() - began
        pids = sorted(set(pids) | set(tree(pid)))
        load_cpu = 100.0 * (cpu_seconds(pids) - cpu_before) / elapsed
        rate = sent / elapsed
        print(f"load: {sent} events in {elapsed:.0f} s ({rate:.0f}/s); all processes "
              f"{load_cpu:.0f} % of a core; web peak {peak_rss:.0f} MiB RSS, {peak_pss:.0f} MiB PSS")
        if load_cpu > 0:
            print(f"load: events/s absorbed at 50 % of one core: {rate * 50 / load_cpu:.0f} "
                  "(linear from this rate)")
        resting = {"50 cards": rest_pss, "an empty feed": empty_pss}
        recovered_at = dict.fromkeys(resting)
        began = time.monotonic()
        while time.monotonic() - began < 60 * args.recovery_minutes:
            time.sleep(10)
            rss, pss = web_figures(pid)
            print(f"  rest {time.monotonic() - began:5.0f} s  web {rss:5.0f} MiB RSS {pss:5.0f} MiB PSS",
                  flush=True)
            for feed, size in resting.items():
                if recovered_at[feed] is None and pss <= 1.2 * size:
                    recovered_at[feed] = time.monotonic() - began
        rss, pss = web_figures(pid)
        print(f"recovery: web at {rss:.0f} MiB RSS, {pss:.0f} MiB PSS after {args.recovery_minutes:g} min")
        for feed, size in resting.items():
            at = recovered_at[feed]
            back = f"within 20 % after {at:.0f} s" if at is not None else "not within 20 %"
            print(f"recovery: against the resting PSS with {feed} ({size:.0f} MiB): "
                  f"{pss / size:.2f}x, {back}")
    finally:
        program.close()


def main():
    args = parse_args()
    rerun_on_private_bus(BUS_MARK)
    args.build = os.path.abspath(args.build)
    for name in ("kolvane-panel", "bare_window"):
        if not os.access(os.path.join(args.build, name), os.X_OK):
            sys.exit(f"rest: no {name} in {args.build}; build first (see bench/README.md)")
    with ExitStack() as cleanup:
        x_server = XServer()
        cleanup.callback(x_server.close)
        mock = MockServer()
        cleanup.callback(mock.close)
        control = Control(mock.url)
        control.url = mock.url
        cleanup.callback(control.close)
        if not args.skip_rest:
            bare = {"start": [], "start cpu": [], "pss": [], "rest": []}
            panel = {"start": [], "start cpu": [], "pss": [],
                     **{state: [] for state in PANEL_STATES}}
            for index in range(args.rounds):
                runs = [run_bare, run_panel_feed]
                if not args.start_only:
                    runs.append(run_panel_alert)
                if index % 2:
                    runs.reverse()
                for run in runs:
                    run(args, control, x_server.name, bare if run is run_bare else panel)
                print(f"round {index + 1}: bare {bare['start'][-1]:.0f} ms, panel "
                      f"{panel['start'][-1]:.0f} ms", flush=True)
            print_rest(bare, panel)
        if args.load:
            run_load(args, control, x_server.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
