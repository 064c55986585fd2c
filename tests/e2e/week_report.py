"""The week's verdicts from what `Week.run` recorded: nothing lost, nothing
growing, nothing stuck, as one table; and the figures per process."""

import statistics

PROCESSES = ("ui", "web", "net")
# The run stands for a week: at least this many reconnects and messages.
WEEK_RECONNECTS = 2500
WEEK_MESSAGES = 300000
GROWTH_LIMIT = 5.0        # % of the level (the web process: of its peak) in a week
STALL_LIMIT_MS = 100
# Descriptors, threads and sources come and go with the pooled connections and
# the calls in flight; "flat" is a fitted growth over the judged part of the
# run below these (a leak of one per reconnect grows by the reconnects: +41
# descriptors in a short run, where a busy machine's pooled connections alone
# have fitted +5).
FLAT_GROWTH = {"fds": 12, "threads": 4, "sources": 8}
# The engine's storage log restarts at SQLite's checkpoint of 1,000 pages (4 MiB);
# one that is never folded back grows with every stored message.
WAL_LIMIT_KIB = 8 * 1024


def after_warmup(record, warmup):
    later = [s for s in record.samples if s.seconds >= warmup]
    return later if len(later) >= 3 else record.samples[-3:]


def series(samples, name, what):
    return [(s.seconds, getattr(s.processes[name], what)) for s in samples
            if name in s.processes and getattr(s.processes[name], what) >= 0]


def week_factor(record):
    """How many times over the run would have to happen to make a week."""
    last = record.samples[-1]
    return max(1.0, WEEK_RECONNECTS / max(1, last.reconnects),
               WEEK_MESSAGES / max(1, last.delivered))


def growth(record, warmup, name, what="pss_kib"):
    """(KiB per hour, week-equivalent growth in %, reference KiB) of PSS, or of its
    anonymous part (`anon_kib`), after warm-up; the reference is always PSS."""
    judged = after_warmup(record, warmup)
    points = series(judged, name, what)
    if len(points) < 3:
        return None
    slope, _ = statistics.linear_regression([p[0] for p in points], [p[1] for p in points])
    reference = (max(v for _, v in series(record.samples, name, "pss_kib")) if name == "web"
                 else statistics.mean(v for _, v in series(judged, name, "pss_kib")))
    run = record.ended - record.started
    percent = 100.0 * slope * run * week_factor(record) / reference
    return slope * 3600, percent, reference


def fitted_growth(points):
    """(fitted growth from the first to the last point, lowest, highest)."""
    if len(points) < 3 or points[0][0] == points[-1][0]:
        return None
    slope, _ = statistics.linear_regression([p[0] for p in points], [p[1] for p in points])
    values = [p[1] for p in points]
    return slope * (points[-1][0] - points[0][0]), min(values), max(values)


def floor_growth(points):
    """(growth of the lowest value from the first half to the second, lowest, highest)."""
    if len(points) < 4:
        return fitted_growth(points)
    values = [p[1] for p in points]
    half = len(values) // 2
    return min(values[half:]) - min(values[:half]), min(values), max(values)


# WebKit 2.54's web process starts and ends painting threads as the page draws (11 to 22 in a
# short run, in any order): its threads are judged by their floor, which a thread left behind
# per reconnect raises as surely as it raises a fit.
SWINGING = {("web", "threads")}


def spread(record, warmup, name, what):
    """Growth of a count against the reconnects, after warm-up."""
    points = [(s.reconnects, getattr(s.processes[name], what))
              for s in after_warmup(record, warmup)
              if name in s.processes and getattr(s.processes[name], what) >= 0]
    return floor_growth(points) if (name, what) in SWINGING else fitted_growth(points)


def source_spread(record, warmup):
    """The same for the main loop's sources, against the probe's time."""
    points = [(r[0], r[2]) for r in record.stalls if r[0] >= warmup] or \
        [(r[0], r[2]) for r in record.stalls[-3:]]
    return fitted_growth(points)


def longest_stall(record):
    return max((r[1] for r in record.stalls), default=None)


def gap_verdict(record, slack):
    late = [(w, g, what) for w, g, what in record.gaps if not w - 0.05 <= g <= w + slack]
    worst = max(record.gaps, key=lambda gap: gap[1] - gap[0], default=None)
    return len(record.gaps) - len(late), len(record.gaps), late[:3], worst


def verdicts(record, warmup, slack=1.5):
    """Rows of (section, check, passed, figure)."""
    rows = []
    for name, (passed, total, note) in record.checks.items():
        figure = f"{passed} of {total}" + (f" (first miss: {note})" if note and passed < total else "")
        rows.append(("Nothing lost", name, passed == total, figure))
    for name in PROCESSES:
        for what in ("fds", "threads"):
            grown = spread(record, warmup, name, what)
            if grown:
                judged = "floor" if (name, what) in SWINGING else "fitted"
                rows.append(("Nothing growing", f"{name} {what} flat after warm-up",
                             grown[0] < FLAT_GROWTH[what],
                             f"{grown[1]:.0f}–{grown[2]:.0f}, {judged} {grown[0]:+.1f}"))
    grown = source_spread(record, warmup)
    if grown:
        rows.append(("Nothing growing", "ui main-loop sources flat after warm-up",
                     grown[0] < FLAT_GROWTH["sources"],
                     f"{grown[1]:.0f}–{grown[2]:.0f}, fitted {grown[0]:+.1f}"))
    for name in PROCESSES:
        grown = growth(record, warmup, name)
        if grown:
            per_hour, percent, reference = grown
            against = "its peak" if name == "web" else "its level"
            # Shared code pages touched for the first time count in PSS too; the
            # anonymous part alone is what a leak would grow.
            anon = growth(record, warmup, name, "anon_kib")
            heap = f"; anonymous {anon[1]:+.1f} %" if anon else ""
            rows.append(("Nothing growing", f"{name} PSS, week-equivalent growth < {GROWTH_LIMIT:g} %",
                         percent < GROWTH_LIMIT,
                         f"{percent:+.1f} % of {against} {reference / 1024:.0f} MiB "
                         f"({per_hour / 1024:+.2f} MiB/h{heap})"))
    logs = [s.wal_kib for s in record.samples]
    if logs:
        rows.append(("Nothing growing", f"storage log (-wal) under {WAL_LIMIT_KIB // 1024} MiB",
                     max(logs) < WAL_LIMIT_KIB,
                     f"peak {max(logs)} KiB, end {logs[-1]} KiB"))
    within, total, late, worst = gap_verdict(record, slack)
    figure = f"{within} of {total}"
    if worst:
        figure += f"; worst {worst[1] - worst[0]:+.2f} s against {worst[0]} s ({worst[2]})"
    rows.append(("Nothing stuck", "each reconnect within the backoff schedule", within == total,
                 figure + (f"; off: {late}" if late else "")))
    stall = longest_stall(record)
    if stall is not None:
        rows.append(("Nothing stuck", f"longest loop stall < {STALL_LIMIT_MS} ms",
                     stall < STALL_LIMIT_MS, f"{stall:.0f} ms"))
    return rows


def table(record, warmup, slack=1.5, unjudged=()):
    """`unjudged`: words of checks this run is too short to judge; their figures are
    shown without a verdict."""
    rows = verdicts(record, warmup, slack)
    width = max(len(r[1]) for r in rows)
    lines = [f"{'':16}{'check':<{width}}  {'':4}  figure"]
    for section, check, passed, figure in rows:
        verdict = "—" if any(word in check for word in unjudged) else "ok" if passed else "FAIL"
        lines.append(f"{section:16}{check:<{width}}  {verdict:4}  {figure}")
    return "\n".join(lines), rows


def process_table(record, warmup):
    lines = [f"{'process':8}{'PSS MiB start':>14}{'warm':>7}{'end':>7}{'peak':>7}"
             f"{'anon warm/end':>15}{'RSS end':>9}{'fds':>10}{'threads':>10}"]
    warm = after_warmup(record, warmup)[0]
    for name in sorted({n for s in record.samples for n in s.processes},
                       key=lambda n: (PROCESSES + (n,)).index(n)):
        present = [s.processes[name] for s in record.samples if name in s.processes]
        if not present:
            continue
        first, last = present[0], present[-1]
        peak = max(p.pss_kib for p in present)
        at_warm = warm.processes.get(name, first)
        anon = f"{at_warm.anon_kib / 1024:.1f}/{last.anon_kib / 1024:.1f}"
        lines.append(f"{name:8}{first.pss_kib / 1024:14.1f}{at_warm.pss_kib / 1024:7.1f}"
                     f"{last.pss_kib / 1024:7.1f}{peak / 1024:7.1f}{anon:>15}"
                     f"{last.rss_kib / 1024:9.1f}"
                     f"{f'{first.fds}/{last.fds}':>10}{f'{first.threads}/{last.threads}':>10}")
    return "\n".join(lines)


def sample_table(record):
    lines = [f"{'min':>6}{'sent':>9}{'notified':>9}{'reconn':>7}{'ui':>7}{'web':>7}{'net':>7}"
             f"{'fds ui/web/net':>16}{'thr ui/web/net':>16}{'store KiB':>10}{'wal KiB':>9}"
             f"{'load':>6}"]
    for s in record.samples:
        p = s.processes
        pss = "".join(f"{p[n].pss_kib / 1024:7.1f}" if n in p else f"{'-':>7}" for n in PROCESSES)
        fds = "/".join(str(p[n].fds) if n in p else "-" for n in PROCESSES)
        threads = "/".join(str(p[n].threads) if n in p else "-" for n in PROCESSES)
        lines.append(f"{s.seconds / 60:6.1f}{s.delivered:9d}{s.notified:9d}{s.reconnects:7d}"
                     f"{pss}{fds:>16}{threads:>16}{s.storage_kib:10d}{s.wal_kib:9d}"
                     f"{s.load[0]:6.1f}")
    return "\n".join(lines)
