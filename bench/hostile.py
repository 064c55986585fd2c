#!/usr/bin/python3
"""Hostile-server benchmark: the real program on a private X server against
the mock server in each of its hostile modes (tools/README.md lists them).

For every mode it prints the longest stall of the program's main loop (the
program's own probe: a 10 ms timer whose lateness it reports at exit), the
peak resident memory of the program and of its page process, whether the
program survived, and the time it took to show a desktop notification for a
new event once the server behaved again. It prints figures and is not a test.

    /usr/bin/python3 bench/hostile.py [--build build-e2e] [--seconds 10]
                                      [--hello-closes 60] [MODE ...]

The program must be a test build (-DKP_WEBDRIVER=ON): only those honour
KP_STALL_PROBE.
"""

import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E2E = os.path.join(ROOT, "tests", "e2e")
sys.dont_write_bytecode = True
sys.path.insert(0, E2E)

from harness import SEVEN_LINES, FakeNotifications, Panel, XServer, wait_for  # noqa: E402
from mock import MockServer  # noqa: E402
from test_hostile import command, descendants  # noqa: E402

EVENTS = "/api/panels/panel-1/events"
PRIVATE_BUS_MARK = "KP_HOSTILE_PRIVATE_BUS"
MODES = ("flood", "trickle", "endless_headers", "huge_header", "never_finish", "redirect_loop",
         "hello_close", "wrong_type", "truncated_json", "deep_json")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-e2e"))
    parser.add_argument("--seconds", type=float, default=10.0, help="time in each mode")
    parser.add_argument("--hello-closes", type=int, default=60,
                        help="streams ended after hello in a row (each waits 1 s)")
    parser.add_argument("modes", nargs="*", default=MODES)
    return parser.parse_args()


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def run_mode(args, x_server, mode):
    mock = MockServer()
    home = os.path.join("/tmp", f"kolvane-hostile-{os.getpid()}-{mode}")
    os.makedirs(os.path.join(home, "config", "com.kolvane.panel"), exist_ok=True)
    with open(os.path.join(home, "config", "com.kolvane.panel", "config.json"), "w") as out:
        out.write(SEVEN_LINES.format(url=mock.url, token="t", name="Panel"))
    notifications = FakeNotifications(os.path.join(home, "notify.jsonl"))
    panel = Panel(x_server, home=home, env={"KP_STALL_PROBE": "1"},
                  program=os.path.join(args.build, "kolvane-panel"))
    row = {"mode": mode}
    try:
        mock.wait_requests(EVENTS, 1, timeout_ms=60000)
        web = wait_for(lambda: next((p for p in descendants(panel.process.pid)
                                     if command(p).endswith("WebKitWebProcess")), None),
                       what="the page's process")
        time.sleep(2)  # the page's own start-up calls are done
        fds_before = descriptors(panel.process.pid)
        setting = {"mode": mode}
        if mode == "flood":
            setting.update(on="events", seconds=args.seconds)
        mock.configure(hostile=setting)
        mock.control("POST", "/_mock/close-streams")
        if mode == "hello_close":
            started = len(mock.requests(EVENTS))
            deadline = time.monotonic() + args.hello_closes * 3 + 30
            while (len(mock.requests(EVENTS)) < started + args.hello_closes
                   and time.monotonic() < deadline):
                mock.count_requests(EVENTS, started + args.hello_closes, timeout_ms=30000)
            times = [r["time"] for r in mock.requests(EVENTS)][started:]
            gaps = [b - a for a, b in zip(times, times[1:])]
            row["min gap"] = f"{min(gaps):.2f} s" if gaps else "-"
        else:
            time.sleep(args.seconds + (1 if mode == "flood" else 0))
        row["fds"] = f"{fds_before}->{descriptors(panel.process.pid)}"
        row["alive"] = panel.process.poll() is None
        row["peak panel MiB"] = peak_kib(panel.process.pid) // 1024
        row["peak page MiB"] = peak_kib(web) // 1024

        behaved = time.monotonic()
        mock.configure(hostile=None)
        before = len(notifications.calls())

        def notified():
            mock.push(event="new", data={"id": 1, "title": "back", "message": "m"})
            return any(c["summary"] == "[INFO] back" for c in notifications.calls()[before:])
        wait_for(notified, 120, interval=0.2, what="a notification after recovery")
        row["recover s"] = f"{time.monotonic() - behaved:.1f}"
        panel.close_window(panel.find_window())
        _, _, err = panel.wait(30)
        stall = re.search(r"longest loop stall (\d+) ms \((\d+) ms in the first", err)
        row["stall ms"] = stall.group(1) if stall else "?"
        row["start-up stall ms"] = stall.group(2) if stall else "?"
    except AssertionError as error:
        row["error"] = str(error)[:80]
    finally:
        panel.close()
        notifications.close()
        mock.close()
    return row


def main():
    args = parse_args()
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS") and not os.environ.get(PRIVATE_BUS_MARK):
        os.environ[PRIVATE_BUS_MARK] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])
    x_server = XServer()
    try:
        for mode in args.modes:
            row = run_mode(args, x_server, mode)
            print("  ".join(f"{k}={v}" for k, v in row.items()), flush=True)
    finally:
        x_server.close()


if __name__ == "__main__":
    main()
