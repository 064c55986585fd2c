#!/usr/bin/python3
"""The web engine's storage log (the -wal file beside the page's local storage)
while messages come one at a time: a day's worth at one a minute, compressed
to one a second. One or more builds of the program run side by side, each
with its own mock server and data folder on one private X server, and get
the same messages at the same moments; every minute the size of each one's
log is printed, and at the end its peak and last size. Loopback only.

    dbus-run-session -- /usr/bin/python3 bench/storage_log.py \\
        [--program after=build-e2e/kolvane-panel] [--program before=/tmp/main/kolvane-panel] \\
        [--messages 1440] [--every 1.0]

With --upgrade-from PATH each data folder is first filled by that build (an
earlier version's layout: the cache stored whole) with --upgrade-messages
messages, and the builds compared then start on it, as after an update.

Exits non-zero when a log passed --limit-mib (8 by default).
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import APP_ID, SEVEN_LINES, Panel, XServer, write_config  # noqa: E402
from mock import MockServer  # noqa: E402
from week_world import log_kib  # noqa: E402

# About the size of a real message: fifty of them make a cache of about 28 KB.
TEXT = ("Disk usage on /var crossed the warning threshold on host web-03; the largest "
        "directories are the journal and the package cache. Rotate or remove old files. ")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", action="append", default=[],
                        help="NAME=PATH of a build's kolvane-panel; repeat to compare")
    parser.add_argument("--messages", type=int, default=1440)
    parser.add_argument("--every", type=float, default=1.0, help="seconds between messages")
    parser.add_argument("--sample-every", type=float, default=60.0)
    parser.add_argument("--limit-mib", type=float, default=8.0)
    parser.add_argument("--upgrade-from", default=None)
    parser.add_argument("--upgrade-messages", type=int, default=60)
    args = parser.parse_args()
    if not args.program:
        args.program = [f"after={os.path.join(ROOT, 'build-e2e', 'kolvane-panel')}"]
    return args


def message(id_):
    return {"id": id_, "level": "warning", "title": f"Disk space on web-03 ({id_})",
            "message": TEXT * 3, "source_ip": "10.0.0.3", "host": "web-03",
            "created_at_ms": int(time.time() * 1000)}


class Run:
    """One program with its own mock server and data folder."""

    def __init__(self, name, path, x_server, cleanup, upgrade=None):
        self.name = name
        self.home = tempfile.mkdtemp(prefix=f"kolvane-log-{name}-")
        cleanup.callback(shutil.rmtree, self.home, True)
        self.mock = MockServer()
        cleanup.callback(self.mock.close)
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token="t", name=name))
        self.storage = os.path.join(self.home, "data", APP_ID, "localstorage")
        self.streams = 0
        if upgrade:
            self.fill(x_server, *upgrade)
        self.panel = Panel(x_server, home=self.home, program=path)
        cleanup.callback(self.panel.close, False)
        self.samples = []

    def fill(self, x_server, path, count):
        """Messages stored by another build, which is then closed as a user would."""
        panel = Panel(x_server, home=self.home, program=path)
        window = panel.find_window()
        self.wait_stream()
        for id_ in range(1, count + 1):
            self.push(id_)
            time.sleep(0.2)
        time.sleep(2)
        panel.close_window(window)
        status, _, _ = panel.wait(timeout=30)
        panel.close(False)
        print(f"{self.name}: {count} messages stored by {path} (exit {status}); "
              f"its files: " + ", ".join(f"{e.name} {e.stat().st_size // 1024} KiB"
                                         for e in os.scandir(self.storage)), flush=True)

    def wait_stream(self):
        self.streams += 1
        self.mock.wait_requests("/api/panels/panel-1/events", self.streams, timeout_ms=60000)
        deadline = time.monotonic() + 60
        while self.mock.control("GET", "/_mock/streams")["opened"] < self.streams:
            if time.monotonic() > deadline:
                raise SystemExit(f"{self.name}: no stream after a minute")
            time.sleep(0.2)

    def push(self, id_):
        self.mock.push(event="new", data=json.dumps(message(id_)))

    def sample(self):
        self.samples.append(log_kib(self.storage))
        return self.samples[-1]


def main():
    args = parse_args()
    with ExitStack() as cleanup:
        x_server = XServer()
        cleanup.callback(x_server.close)
        upgrade = (args.upgrade_from, args.upgrade_messages) if args.upgrade_from else None
        runs = [Run(*spec.split("=", 1), x_server, cleanup, upgrade) for spec in args.program]
        for run in runs:
            run.wait_stream()
        print(f"storage_log: {args.messages} messages, one every {args.every:g} s, to "
              + ", ".join(f"{spec}" for spec in args.program), flush=True)
        print(f"{'min':>6}{'sent':>7}" + "".join(f"{run.name + ' -wal KiB':>18}" for run in runs),
              flush=True)
        started = time.monotonic()
        next_sample = started

        def sample(sent):
            print(f"{(time.monotonic() - started) / 60:6.1f}{sent:7d}"
                  + "".join(f"{run.sample():18d}" for run in runs), flush=True)

        for sent in range(1, args.messages + 1):
            if time.monotonic() >= next_sample:
                sample(sent - 1)
                next_sample += args.sample_every
            for run in runs:
                run.push(sent + (args.upgrade_messages if upgrade else 0))
            time.sleep(max(0.0, started + sent * args.every - time.monotonic()))
        time.sleep(5)  # the last writes reach the disk
        sample(args.messages)
        failed = False
        for run in runs:
            peak, last = max(run.samples), run.samples[-1]
            print(f"{run.name}: -wal peak {peak} KiB, end {last} KiB", flush=True)
            run.panel.process.kill()
            _, err = run.panel.process.communicate()
            for line in err.splitlines():
                if "storage log" in line or "page's process ended" in line:
                    print(f"{run.name}: {line}", flush=True)
            failed |= peak > args.limit_mib * 1024
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
