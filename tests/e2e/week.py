"""A wall panel's week of faults packed into minutes: the real program under
WebDriver against the mock server, its stream ended in every way a network
ends one, the machine sleeping, the network going, the server going, the
clock jumping and the server's time settings changing, with messages at a
steady rate and in bursts. `Week.run` records what a check needs; the checks
and the table are in week_report.py. Used by bench/soak_week.py (an hour's
worth) and by test_soak_week.py (three minutes of the same)."""

import http.client
import json
import os
import time
import urllib.parse
from dataclasses import dataclass, field

import week_page as page
from harness import APP_ID
from webdriver import WebDriverError
from week_faults import Faults, Messages
from week_world import (NotificationCounter, SystemServices, WallClock, fd_kinds, folder_kib,
                        load_average, log_kib, program_figures, start_program, stall_reports)

EVENTS = "/api/panels/panel-1/events"
NEXT = "/api/panels/panel-1/next"


@dataclass
class Plan:
    seconds: float              # the fault loop's length
    messages: int               # "new" events to send in that time, bursts included
    sample_every: float = 60.0
    warmup: float = 600.0       # judged for growth only after this
    burst_every: float = 300.0
    burst_share: float = 0.2    # of the messages, sent in bursts
    outage_every: float = 900.0
    outage_seconds: float = 20.0
    clock_every: float = 420.0
    settings_every: float = 540.0
    alert_every: float = 480.0
    alert_seconds: float = 30.0
    relay_every: float = 20.0
    closes_per_fault: int = 10  # normal stream ends before each other ending
    min_cycles: int = 0         # and at least this many stream endings of the pattern


@dataclass
class Attempt:
    """One stream attempt the program made, as the mock saw it (or, for an
    attempt refused while the server was away, as the model expects it)."""
    requested: float
    outcome: str                # "success", "failure"
    ended: float = 0.0


@dataclass
class Sample:
    seconds: float
    delivered: int
    notified: int
    reconnects: int
    processes: dict
    load: list
    storage_kib: int = 0        # the page's local storage on disk, its log included
    wal_kib: int = 0            # of which the engine's log (-wal)
    ui_fd_kinds: dict = field(default_factory=dict)  # socket, file, pipe…: what a peak holds


@dataclass
class Record:
    """Everything the report needs."""
    samples: list = field(default_factory=list)
    gaps: list = field(default_factory=list)       # (expected wait, seen gap, what)
    checks: dict = field(default_factory=dict)     # name -> [passed, total, note]
    endings: dict = field(default_factory=dict)    # how -> count
    ending_seconds: dict = field(default_factory=dict)  # how -> time spent ending that way
    stalls: list = field(default_factory=list)
    actions: list = field(default_factory=list)    # (monotonic s, what the bench did)
    started: float = 0.0
    ended: float = 0.0
    skipped: int = 0            # messages not sent while the page was behind

    def did(self, what):
        self.actions.append((time.monotonic(), what))

    def check(self, name, passed, note=""):
        entry = self.checks.setdefault(name, [0, 0, ""])
        entry[0] += 1 if passed else 0
        entry[1] += 1
        if not passed and note and not entry[2]:
            entry[2] = note


class Control:
    """The mock's control API over one kept-alive connection."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.connection = None

    def call(self, method, path, body=None):
        for attempt in range(2):
            try:
                if self.connection is None:
                    self.connection = http.client.HTTPConnection(self.host, self.port, timeout=180)
                data = json.dumps(body).encode() if body is not None else None
                self.connection.request(method, path, body=data,
                                        headers={"Content-Type": "application/json"})
                answer = self.connection.getresponse()
                text = answer.read()
                break
            except (OSError, http.client.HTTPException):
                self.connection = None  # the server's outage cut it: once more
                if attempt:
                    raise
        if answer.status != 200:
            raise RuntimeError(f"mock {method} {path}: {answer.status} {text[:200]!r}")
        return json.loads(text) if text else None

    def records(self, prefix):
        return self.call("GET", "/_mock/requests?path_prefix=" + urllib.parse.quote(prefix))

    def wait_count(self, path, count, timeout_s):
        query = urllib.parse.urlencode({"path": path, "count": count,
                                        "timeout_ms": int(timeout_s * 1000)})
        return self.call("GET", f"/_mock/wait?{query}")["count"]

    def open_streams(self):
        return self.call("GET", "/_mock/streams")["open"]

    def close(self):
        if self.connection:
            self.connection.close()


class Week:
    def __init__(self, plan, binary, home, x_server, mock, patience=1.0):
        self.plan, self.binary, self.home, self.x_server = plan, binary, home, x_server
        self.mock, self.patience = mock, patience
        self.control = Control(mock.url)
        self.record = Record()
        self.system = SystemServices()
        self.notifications = NotificationCounter(os.path.join(home, "notify.jsonl"))
        self.clock = WallClock(os.path.join(home, "data"))
        self.stall_path = os.path.join(home, "stall.txt")
        self.stderr_path = os.path.join(home, "stderr.txt")
        self.messages = Messages()
        self.faults = Faults(self)
        self.session = self.pid = None
        self.delivered = 0
        self.attempts = []       # every stream attempt after the first
        self.delay = 1           # the program's retry delay, as it should be
        self.next_sample = 0.0
        self.on_sample = None    # told of every sample as it is taken

    # -- the program

    def start_program(self):
        env = dict(self.system.environment(), **self.clock.environment(),
                   KP_WEEK_URL=self.mock.url, KP_STALL_PROBE="1",
                   KP_STALL_PROBE_REPORT=self.stall_path,
                   KP_STALL_PROBE_EVERY=str(int(self.plan.sample_every)))
        self.session, self.pid = start_program(self.binary, self.home, self.x_server.name, env,
                                               self.stderr_path)
        self.session.script(page.INSTALL_TALLY)

    def stop_program(self):
        self.session.close()
        self.session = None

    def script(self, source, *args):
        # On a machine this busy the driver now and then answers "unknown
        # error" for a call the page never saw: once more, a second later.
        try:
            return self.session.script(source, *args)
        except WebDriverError:
            time.sleep(1)
            return self.session.script(source, *args)

    def click(self, css):
        try:
            self.session.click(css)
        except WebDriverError:
            time.sleep(1)
            self.session.click(css)

    def poll(self, condition, timeout_s):
        """Whether `condition` came true in time, for a check that is counted."""
        try:
            return self.wait(condition, timeout_s, "")
        except AssertionError:
            return False

    def wait(self, condition, timeout_s, what):
        deadline = time.monotonic() + timeout_s * self.patience
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}")

    # -- streams

    def wait_stream(self, records_expected, timeout_s=120):
        """Until the mock has seen `records_expected` stream requests since its
        records were last cleared and holds the last one open."""
        seen = self.control.wait_count(EVENTS, records_expected, timeout_s * self.patience)
        if seen < records_expected:
            raise AssertionError(f"{seen} of {records_expected} stream requests came")
        self.wait(lambda: self.control.open_streams() == 1, timeout_s, "an open stream")
        return [r["time"] for r in self.control.records(EVENTS)]

    def expect_wait(self, outcome):
        """The program's wait after an attempt with this outcome, and the delay after it."""
        if outcome == "success":
            self.delay = 1
        wait = self.delay
        self.delay = min(self.delay * 2, 30)
        return wait

    def check_gaps(self, ends, requests, what):
        """`ends`: (time the attempt ended, its outcome) for each attempt since the
        last check, each followed by one of `requests`."""
        for (ended, outcome), requested in zip(ends, requests):
            wait = self.expect_wait(outcome)
            self.record.gaps.append((wait, requested - ended, what))

    def catch_up_done(self):
        """After a failure the page fetches what it missed: it is done when it asks
        for what follows the newest stored message (and hears "empty")."""
        wanted = f"since={self.messages.highest}"
        # Patient: after a burst the page may be minutes behind the stream.
        self.wait(lambda: any(r["path"].endswith(wanted) for r in self.control.records(NEXT)),
                  600, "the page's catch-up")

    def clear_records(self):
        self.control.call("DELETE", "/_mock/requests")

    def settle(self, timeout_s=300):
        """Until every delivered event has its notification: the program has read
        them all, so an ending that loses unread bytes loses none of them."""
        self.wait(lambda: self.notifications.received() >= self.delivered, timeout_s,
                  f"{self.delivered} notifications")

    # -- messages

    def push(self, count, kinds=None):
        for batch in self.messages.batches(count, kinds):
            answer = self.control.call("POST", "/_mock/push-batch", batch)
            if answer["streams"] != 1:
                raise AssertionError(f"a push found {answer['streams']} streams")
            self.delivered += len(batch["events"])

    # -- sampling

    def storage_folder(self):
        return os.path.join(self.home, "data", APP_ID, "localstorage")

    def sample(self, force=False):
        now = time.monotonic()
        if not force and now < self.next_sample:
            return
        self.next_sample = now + self.plan.sample_every
        self.record.did("sample")
        sample = Sample(seconds=now - self.record.started, delivered=self.delivered,
                        notified=self.notifications.received(), reconnects=len(self.attempts),
                        processes=program_figures(self.pid), load=load_average(),
                        storage_kib=folder_kib(self.storage_folder()),
                        wal_kib=log_kib(self.storage_folder()),
                        ui_fd_kinds=fd_kinds(self.pid))
        self.record.samples.append(sample)
        if self.on_sample:
            self.on_sample(sample)

    # -- the run

    def run(self):
        self.start_program()
        self.record.started = time.monotonic()
        self.wait_stream(1)
        self.clear_records()
        self.sample(force=True)
        deadline = self.record.started + self.plan.seconds
        try:
            while time.monotonic() < deadline or self.faults.cycles < self.plan.min_cycles:
                self.faults.cycle(time.monotonic() - self.record.started)
                self.sample()
            self.finish()
        except Exception as error:
            # What was measured until then still counts; the failure is a check.
            self.record.check("the run went to its end", False, repr(error)[:300])
            self.record.ended = self.record.ended or time.monotonic()
            self.record.stalls = stall_reports(self.stall_path)
        return self.record

    def finish(self):
        """The last messages are all complete ones, so the feed's newest 50 are
        known exactly; then everything settles, and the program restarts."""
        if self.faults.alert_until is not None:
            self.faults.alert_until = None
            self.faults.set_alert_mode(False)
        # The page has everything, its last catch-up has had time to end, and a
        # stream after a normal close brings no catch-up that could repeat one
        # of the last messages in the feed.
        self.wait(lambda: self.script(page.TALLY)["news"] >= self.delivered, 600,
                  "the page to take every event")
        time.sleep(3)
        self.faults.end_close()
        self.push(60, kinds=("full",))
        self.settle(600)
        self.faults.drain_relay(wait_all=True)
        self.sample(force=True)
        self.record.ended = time.monotonic()
        self.record.stalls = stall_reports(self.stall_path)
        self.check_delivery()
        self.check_restart()

    def check_delivery(self):
        expected = self.messages.newest_ids(50)
        self.wait(lambda: self.script(page.FEED_IDS) == expected, 600,
                  "the feed to show the newest 50")
        tally = self.script(page.TALLY)
        self.record.check("every \"new\" event reached the page", tally["news"] == self.delivered,
                          f"{tally['news']} of {self.delivered}")
        self.record.check("stream order kept on the page", tally["disorder"] == 0,
                          f"{tally['disorder']} out of order")
        notified = self.notifications.received()
        self.record.check("one desktop notification per message", notified == self.delivered,
                          f"{notified} for {self.delivered}")
        levels = set(self.notifications.summaries)
        self.record.check("every level notified", levels >= self.messages.level_names(),
                          f"{sorted(levels)}")
        self.record.check("feed holds exactly the newest 50, in order",
                          self.script(page.FEED_IDS) == expected)
        self.record.check("cache holds the newest 50", page.cache_ids(self.script(page.CACHE))
                          == expected)
        longest = self.script(page.LONGEST_VALUE)
        self.record.check("no stored value over 512 characters", longest <= 512,
                          f"longest {longest}")

    def check_restart(self):
        for position in (2, 5, 9):
            self.click(f"#message-list .msg-card:nth-child({position})")
            self.script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
        read = self.script(page.READ_IDS)
        feed = self.script(page.FEED_IDS)
        self.stop_program()
        self.start_program()
        self.wait(lambda: self.script(page.STATUS) == "Connected", 120, "connected after restart")
        self.record.check("read marks survive a restart", self.script(page.READ_IDS) == read
                          and len(json.loads(read or "[]")) >= 3, read)
        unread = set(self.script(page.UNREAD_IDS))
        self.record.check("cache survives a restart", self.script(page.FEED_IDS) == feed
                          and unread == set(feed) - set(str(i) for i in json.loads(read)))
        self.stop_program()

    def close(self):
        if self.session:
            self.stop_program()
        self.control.close()
        self.notifications.close()
        self.system.close()
