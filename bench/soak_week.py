#!/usr/bin/python3
"""A week on the wall, compressed: the real program (the WebDriver-enabled
test build) on a private X server against the mock server, with a week's
faults packed into at most an hour (tests/e2e/week*.py hold the run and its
checks; test_soak_week.py runs three minutes of it with the program tests).

Every minute it samples the program, its web process and its network process
(RSS, PSS, descriptors, threads), the main loop's sources and its longest
stall; at the end it prints one table (nothing lost, nothing growing, nothing
stuck), the samples, and draws memory and descriptors against time into a
PNG. Loopback only; it stops by itself.

    /usr/bin/python3 bench/soak_week.py [--build build-e2e] [--minutes 60]
                                        [--messages 305000] [--png bench/soak_week.png]

Exits non-zero when a check failed.
"""

import argparse
import importlib.util
import json
import os
import shutil
import sys
import tempfile
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E2E = os.path.join(ROOT, "tests", "e2e")
sys.dont_write_bytecode = True
sys.path.insert(0, E2E)

from harness import XServer  # noqa: E402
from mock import MockServer  # noqa: E402
from week import Plan, Week  # noqa: E402
from week_report import PROCESSES, process_table, sample_table, table  # noqa: E402
from week_world import load_average  # noqa: E402

PRIVATE_BUS_MARK = "KP_WEEK_PRIVATE_BUS"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build-e2e"))
    parser.add_argument("--minutes", type=float, default=60.0, help="length of the fault loop")
    # A little over a week's 300,000: a few hundred are held back while the page is
    # behind, and what falls due in the last cycle is not sent.
    parser.add_argument("--messages", type=int, default=305000)
    parser.add_argument("--sample-every", type=float, default=60.0)
    parser.add_argument("--warmup-minutes", type=float, default=10.0)
    parser.add_argument("--png", default=os.path.join(HERE, "soak_week.png"))
    parser.add_argument("--json", default=None, help="also write the samples here")
    return parser.parse_args()


def ensure_private_buses():
    """A private session bus (the notifications) and runtime folder, as run.sh gives the tests."""
    if os.environ.get(PRIVATE_BUS_MARK):
        return
    runtime = tempfile.mkdtemp(prefix="kolvane-week-runtime-")
    environment = dict(os.environ, **{PRIVATE_BUS_MARK: runtime, "XDG_RUNTIME_DIR": runtime})
    command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvpe("dbus-run-session", command, environment)


def plot(record, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    minutes = [s.seconds / 60 for s in record.samples]
    figure, (memory, fds, log) = plt.subplots(3, 1, figsize=(9, 9), sharex=True,
                                              gridspec_kw={"height_ratios": [3, 3, 2]})
    for name in PROCESSES:
        pss = [s.processes[name].pss_kib / 1024 if name in s.processes else None
               for s in record.samples]
        line, = memory.plot(minutes, pss, marker=".", label=f"{name} PSS")
        anon = [s.processes[name].anon_kib / 1024 if name in s.processes else None
                for s in record.samples]
        memory.plot(minutes, anon, linestyle=":", color=line.get_color(),
                    label=f"{name} anonymous")
        count = [s.processes[name].fds if name in s.processes else None for s in record.samples]
        fds.plot(minutes, count, marker=".", label=f"{name} descriptors")
    memory.set_ylabel("MiB")
    memory.set_title("A week of faults, compressed: memory, descriptors, storage log")
    memory.legend(loc="upper left")
    memory.grid(alpha=0.3)
    fds.set_ylabel("open descriptors")
    fds.grid(alpha=0.3)
    log.plot(minutes, [s.wal_kib / 1024 for s in record.samples], marker=".", color="tab:brown",
             label="storage log (-wal)")
    log.axhline(8, color="tab:red", linestyle=":", label="limit 8 MiB")
    log.set_ylabel("MiB")
    log.set_xlabel("minutes")
    log.legend(loc="upper left")
    log.grid(alpha=0.3)
    reconnects = fds.twinx()
    reconnects.plot(minutes, [s.reconnects for s in record.samples], color="grey",
                    linestyle="--", label="reconnects so far")
    reconnects.set_ylabel("reconnects")
    lines = fds.get_legend_handles_labels()
    more = reconnects.get_legend_handles_labels()
    fds.legend(lines[0] + more[0], lines[1] + more[1], loc="upper left")
    figure.tight_layout()
    figure.savefig(path, dpi=90)


def main():
    args = parse_args()
    ensure_private_buses()
    binary = os.path.join(os.path.abspath(args.build), "kolvane-panel")
    if not os.access(binary, os.X_OK):
        sys.exit(f"soak_week: no program at {binary}; build the WebDriver-enabled test build")
    plan = Plan(seconds=args.minutes * 60, messages=args.messages, sample_every=args.sample_every,
                warmup=args.warmup_minutes * 60)
    with ExitStack() as cleanup:
        cleanup.callback(shutil.rmtree, os.environ[PRIVATE_BUS_MARK], True)
        home = tempfile.mkdtemp(prefix="kolvane-week-")
        cleanup.callback(shutil.rmtree, home, True)
        x_server = XServer()
        cleanup.callback(x_server.close)
        mock = MockServer()
        cleanup.callback(mock.close)
        week = Week(plan, binary, home, x_server, mock)
        cleanup.callback(week.close)
        week.on_sample = lambda sample: print(
            f"{sample.seconds / 60:6.1f} min: {sample.delivered} sent, {sample.notified} notified, "
            f"{sample.reconnects} reconnects, " + ", ".join(
                f"{name} {p.pss_kib / 1024:.1f} MiB PSS {p.fds} fds {p.threads} threads"
                for name, p in sample.processes.items())
            + f"; ui descriptors {sample.ui_fd_kinds}"
            + f"; page storage {sample.storage_kib} KiB (log {sample.wal_kib} KiB)"
            + f"; load {sample.load[0]:.1f}",
            flush=True)
        print(f"soak_week: {args.minutes:g} min, {args.messages} messages, program {binary}; "
              f"load average {load_average()}", flush=True)
        record = week.run()
        text, rows = table(record, plan.warmup)
        print("\n" + sample_table(record) + "\n\n" + process_table(record, plan.warmup))
        last = record.samples[-1]
        print(f"\n{last.delivered} messages ({record.skipped} not sent while the page was behind), {last.reconnects} reconnects "
              f"({', '.join(f'{k} {v}' for k, v in sorted(record.endings.items()))}) "
              f"in {(record.ended - record.started) / 60:.1f} min; load average during the run "
              f"{min(s.load[0] for s in record.samples):.1f}–{max(s.load[0] for s in record.samples):.1f}")
        print("longest loop stall per minute, ms: "
              + " ".join(f"{report[1]:.0f}" for report in record.stalls))
        for line in stall_context(record):
            print(line)
        print("seconds per ending: " + ", ".join(
            f"{k} {record.ending_seconds[k] / v:.2f}" for k, v in sorted(record.endings.items())))
        print("\n" + text, flush=True)
        # The figures first: an hour's run must not end without them for want of a plot.
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"samples": [dict(vars(s), processes={n: vars(p) for n, p in
                                                                  s.processes.items()})
                                       for s in record.samples],
                           "gaps": record.gaps, "stalls": record.stalls,
                           "checks": record.checks, "endings": record.endings}, out)
        if importlib.util.find_spec("matplotlib") is None:
            print("\nno plot: matplotlib is missing (tools/install-deps.sh --bench installs it)")
        else:
            plot(record, args.png)
            print(f"\nplot: {args.png}")
        return 0 if all(passed for _, _, passed, _ in rows) else 1


def stall_context(record, count=3, before_s=5.0):
    """The longest stalls, each with what the bench did in the seconds before it ended."""
    lines = []
    for _, stall_ms, _, ended in sorted(record.stalls, key=lambda r: -r[1])[:count]:
        near = [f"{what} ({ended - at:.1f} s before)" for at, what in record.actions
                if 0 <= ended - at <= before_s]
        lines.append(f"stall {stall_ms:.0f} ms at {(ended - record.started) / 60:.2f} min, after: "
                     + (", ".join(near) or "nothing the bench did"))
    return lines


if __name__ == "__main__":
    sys.exit(main())
