"""The week's messages and faults: what each cycle sends, how it ends the
stream, and the checks made on the way (the catch-up of a cut event, relay
calls that fail, the clock after a jump, the time settings after a change)."""

import itertools
import time

import week_page as page

FIRST_ID = 2 ** 53 + 1
LEVELS = ("critical", "error", "warning", "info", "success", "maintenance", "custom-level")
TITLES = ("Disk space low on db-01", "Nightly backup finished", "TLS certificate expires soon",
          "Repeated login failures", "Deploy finished", "Größe überschritten ⚠", "Queue depth rising")
BATCH = 200
MAX_LAG = 1000
# The ways a stream ends besides a normal close. Normal closes (1 s wait)
# between them keep each failure's wait at 2 s, and are most of a week's
# reconnects: a server or proxy ending long streams now and then.
FAULTS = ("drop", "reset_mid_event", "503", "trickle", "reset", "sleep", "net")
# A reset that meets the request still being written reads as a lost
# connection (the write fails with a broken pipe): either is the right cause.
RELAY_CAUSES = {"refused": ("the connection was refused",),
                "reset": ("the connection was reset", "the connection was lost"),
                "timeout": ("did not answer in time",), "too_large": ("answer too large",),
                "broken_body": ("closed before the answer was complete",)}
SETTINGS = (("America/New_York", "us"), ("Asia/Kolkata", "europe"), ("UTC", "iso"),
            ("Pacific/Auckland", "iso"))
CLOCK_OFFSETS = (3600, 0, -3600, 0)


class Messages:
    """Complete messages, notices that carry only an id (the page fetches the
    rest) and summaries with id 0, in every level; ids above 2^53."""

    def __init__(self):
        self.next_id = FIRST_ID
        self.highest = 0
        self.index = 0
        self.recent = []          # ids of the last complete messages, oldest first

    def level_names(self):
        return {level.upper() for level in LEVELS}

    def message(self, kind="full"):
        index, self.index = self.index, self.index + 1
        record = {"level": LEVELS[index % len(LEVELS)], "title": TITLES[index % len(TITLES)],
                  "message": f"Message {index}: /var is {index % 97}% full.",
                  "created_at_ms": int(time.time() * 1000), "host": f"web-{index % 13:02d}"}
        if index % 3 == 0:
            record["ttl_ms"] = (3000, 5000, 20000)[index % 9 // 3]
        if kind == "summary":
            record.update(id=0, notif_id=-(1000000 + index))
            return record
        record["id"] = self.next_id
        self.highest = self.next_id
        self.next_id += 1
        return record

    def event(self, kind):
        record = self.message(kind)
        if kind == "full":
            self.recent = (self.recent + [record["id"]])[-50:]
        if kind == "notice":
            return {"event": "new", "data": {"id": record["id"]}}, record
        return {"event": "new", "data": record}, None

    def batches(self, count, kinds=None):
        kinds = kinds or ("full", "full", "full", "notice", "full", "full", "full", "summary",
                          "full", "full")
        cycle = itertools.cycle(kinds)
        while count > 0:
            events, store = [], []
            for _ in range(min(count, BATCH)):
                event, stored = self.event(next(cycle))
                events.append(event)
                if stored:
                    store.append(stored)
            count -= len(events)
            yield {"events": events, "store": store}

    def newest_ids(self, count):
        return [str(i) for i in reversed(self.recent[-count:])]


def pattern(closes_per_fault):
    """The endings in turn: each fault after that many normal closes."""
    return tuple(how for fault in FAULTS for how in ("close",) * closes_per_fault + (fault,))


class Faults:
    def __init__(self, week):
        self.week = week
        plan = week.plan
        self.steady_rate = plan.messages * (1 - plan.burst_share) / plan.seconds
        bursts = max(1, int(plan.seconds // plan.burst_every))
        self.burst_size = int(plan.messages * plan.burst_share / bursts)
        self.pattern = pattern(plan.closes_per_fault)
        self.sent_steady = 0
        self.cycles = 0
        self.due = {name: getattr(plan, name + "_every") / 2 for name in
                    ("burst", "outage", "clock", "settings", "alert", "relay")}
        self.relay_kinds = itertools.cycle(RELAY_CAUSES)
        self.relay_pending = {}
        self.relay_look_at = 0.0
        self.cut_pending = False
        self.lag_look_at, self.keeping_up = 0.0, True
        self.settings = itertools.cycle(SETTINGS)
        self.zone, self.format = "UTC", "iso"
        self.offsets = itertools.cycle(CLOCK_OFFSETS)
        self.clock_check_at = None
        self.alert_until = None

    def is_due(self, name, t):
        if t < self.due[name]:
            return False
        self.due[name] = t + getattr(self.week.plan, name + "_every")
        return True

    # -- one cycle: messages, the extras that are due, one ending

    def cycle(self, t):
        week = self.week
        # On a busy machine the page may fall behind the stream: while it is
        # more than MAX_LAG messages behind, what is owed is not sent (and not
        # sent later either), so the lag cannot grow without end.
        # After a slow ending (an outage) what is owed goes out over the next
        # cycles rather than as one burst.
        owed = min(int(self.steady_rate * t) - self.sent_steady, int(self.steady_rate * 4) + 1)
        keeping_up = self.page_keeps_up()
        if owed > 0:
            if keeping_up:
                week.push(owed)
            else:
                week.record.skipped += owed
            self.sent_steady += owed
        if self.alert_until is None and self.is_due("burst", t):
            if keeping_up:
                week.record.did("burst")
                week.push(self.burst_size)
            else:
                week.record.skipped += self.burst_size
        self.extras(t)
        if self.is_due("outage", t):
            how = "outage"
        elif self.is_due("settings", t):
            how = "settings"
        else:
            how = self.pattern[self.cycles % len(self.pattern)]
            self.cycles += 1
        began = time.monotonic()
        week.record.did(how)
        getattr(self, "end_" + how)()
        week.record.endings[how] = week.record.endings.get(how, 0) + 1
        week.record.ending_seconds[how] = (week.record.ending_seconds.get(how, 0.0)
                                           + time.monotonic() - began)

    def page_keeps_up(self):
        """Asked of the page at most every few seconds: each question is a trip
        through the program's main loop and the page's."""
        if time.monotonic() >= self.lag_look_at:
            self.lag_look_at = time.monotonic() + 5
            self.keeping_up = self.week.delivered - self.week.script(page.TALLY)["news"] <= MAX_LAG
        return self.keeping_up

    def extras(self, t):
        if self.is_due("relay", t):
            kind = next(self.relay_kinds)
            self.week.record.did("relay " + kind)
            self.start_relay(kind, t)
        self.drain_relay()
        if self.is_due("clock", t):
            offset = next(self.offsets)
            self.week.record.did(f"clock {offset:+d} s")
            self.week.clock.set(offset)
            self.clock_check_at = time.monotonic() + 33
        if self.clock_check_at and time.monotonic() >= self.clock_check_at:
            self.clock_check_at = None
            self.check_clock("clock and ages right after a wall-clock jump", ages=True)
        if self.alert_until is None and self.is_due("alert", t):
            self.alert_until = time.monotonic() + self.week.plan.alert_seconds
            self.week.record.did("alert mode")
            self.week.record.check("alert mode shows its view", self.set_alert_mode(True))
        elif self.alert_until and time.monotonic() >= self.alert_until:
            self.alert_until = None
            self.week.record.did("feed mode")
            self.week.record.check("feed mode shows its view again", self.set_alert_mode(False))

    def set_alert_mode(self, alert):
        """Switches with the mode button as a user would; True once the view shows."""
        week = self.week

        def in_alert_mode():
            return week.script(
                "return !document.getElementById('alert-view').classList.contains('hidden')")
        if in_alert_mode() != alert:
            week.click("#mode-toggle")
        return week.poll(lambda: in_alert_mode() == alert, 30)

    # -- endings

    def finish_ending(self, records, ends, failed, refused=0):
        """Waits for the stream to be back, checks each wait against the backoff
        schedule, and after a failure waits for the page's catch-up."""
        week = self.week
        requests = week.wait_stream(records)
        week.check_gaps(ends, requests[-len(ends):] if ends else [], "reconnect")
        week.attempts.extend(requests)
        week.attempts.extend([0.0] * refused)
        if failed and self.cut_pending:
            week.catch_up_done()
        week.clear_records()

    def end_close(self):
        ended = time.monotonic()
        self.week.control.call("POST", "/_mock/end-streams", {"how": "close"})
        self.finish_ending(1, [(ended, "success")], False)

    def end_failing(self, how, body=None):
        self.week.settle()
        ended = time.monotonic()
        self.week.control.call("POST", "/_mock/end-streams", dict(body or {}, how=how))
        self.finish_ending(1, [(ended, "failure")], True)

    def end_drop(self):
        self.end_failing("drop")

    def end_reset(self):
        self.end_failing("reset")

    def end_reset_mid_event(self):
        week = self.week
        cut = week.messages.message()
        week.control.call("POST", "/_mock/messages", {"messages": [cut]})
        # Live events must not overtake the catch-up that brings it.
        self.cut_pending = True
        self.end_failing("reset_mid_event", {"partial": cut})
        self.cut_pending = False
        # Never read whole from the stream, so fetched by the catch-up.
        week.record.check("an event cut by a reset comes with the catch-up", week.wait(
            lambda: page.cache_ids(week.script(page.CACHE))[:1] == [str(cut["id"])], 60,
            "the cut event in the cache"))

    def end_503(self):
        self.week.control.call("POST", "/_mock/stream-faults",
                               {"next": [{"status": 503}, {"status": 503}]})
        ended = time.monotonic()
        self.week.control.call("POST", "/_mock/end-streams", {"how": "close"})
        week = self.week
        requests = week.wait_stream(3)
        ends = [(ended, "success"), (requests[-3], "failure"), (requests[-2], "failure")]
        week.check_gaps(ends, requests[-3:], "reconnect")
        week.attempts.extend(requests)
        week.clear_records()

    def end_trickle(self):
        week = self.week
        events = [week.messages.event("full")[0] for _ in range(2)]
        week.control.call("POST", "/_mock/stream-faults", {"next": [
            {"trickle": {"events": events, "bytes": 8, "every_ms": 25}}]})
        week.delivered += len(events)
        ended = time.monotonic()
        week.control.call("POST", "/_mock/end-streams", {"how": "close"})
        requests = week.wait_stream(2)
        week.check_gaps([(ended, "success")], requests[:1], "reconnect")
        week.expect_wait("success")  # the trickle ends normally too
        week.attempts.extend(requests)
        week.clear_records()

    def end_sleep(self):
        self.week.settle()
        ended = time.monotonic()
        self.week.system.send("sleep")
        self.finish_ending(1, [(ended, "failure")], True)

    def end_net(self):
        self.week.settle()
        self.week.system.send("net-down")
        time.sleep(0.2)
        ended = time.monotonic()
        self.week.system.send("net-up")
        self.finish_ending(1, [(ended, "failure")], True)

    def end_outage(self):
        week = self.week
        week.settle()
        times = week.control.call("POST", "/_mock/outage",
                                  {"seconds": week.plan.outage_seconds})
        cut, back = times["cut"], times["back"]
        # A relay call in flight met the outage, not its own fault.
        self.relay_pending = {key: kind for key, kind in self.relay_pending.items()
                              if kind == "good"}
        for key in list(self.relay_pending):
            self.relay_pending[key] = "met the outage"
        # The attempts while nothing listens are refused and never reach the mock.
        attempt, refused = cut + week.expect_wait("failure"), 0
        while attempt < back:
            refused += 1
            attempt += week.expect_wait("failure")
        time.sleep(max(0.0, back - time.monotonic()) + 0.3)
        requests = week.wait_stream(1)
        week.record.gaps.append((attempt - cut, requests[-1] - cut, "back after an outage"))
        week.attempts.extend(requests)
        week.attempts.extend([0.0] * refused)
        week.clear_records()

    def end_settings(self):
        """The server's time zone and format change; the page reads them when the
        panel starts, which saving the settings screen does."""
        week = self.week
        self.zone, self.format = next(self.settings)
        week.control.call("POST", "/_mock/config", {"settings": {
            "timezone": self.zone, "format": self.format, "levels": {}}})
        week.click("#settings-btn")
        week.wait(lambda: week.control.open_streams() == 0, 60, "the stream stopped")
        week.click("#setup-form .setup-submit")
        requests = week.wait_stream(1)
        week.delay = 1  # a new stream task
        week.attempts.extend(requests)
        week.wait(lambda: week.script(page.STATUS) == "Connected", 60, "connected")
        week.clear_records()
        week.wait(lambda: self.clock_right(), 10, "the clock in the new settings")
        self.check_clock("clock follows the server's time zone and format")

    # -- checks on the way

    def now_ms(self):
        return int(time.time() * 1000) + self.week.clock.offset_s * 1000

    def clock_right(self):
        return page.clock_is_right(self.week.script(page.CLOCK), self.now_ms(), self.zone,
                                   self.format)

    def check_clock(self, name, ages=False):
        week = self.week
        text = week.script(page.CLOCK)
        week.record.check(name, page.clock_is_right(text, self.now_ms(), self.zone, self.format),
                          f"{text!r} at offset {week.clock.offset_s}")
        if ages:
            card = week.script(page.NEWEST_CARD)
            if card:
                week.record.check("card ages right after a wall-clock jump", page.age_is_right(
                    card["age"], self.now_ms(), int(card["ts"]), 31000), repr(card))

    def start_relay(self, kind, t):
        key = f"{kind}-{t:.0f}"
        self.week.script(page.RELAY, key, "/fault/" + kind)
        self.relay_pending[key] = kind
        good = f"good-{t:.0f}"
        self.week.script(page.RELAY, good, "/api/panels/max-id")
        self.relay_pending[good] = "good"

    def drain_relay(self, wait_all=False):
        if not wait_all and time.monotonic() < self.relay_look_at:
            return
        self.relay_look_at = time.monotonic() + 5
        deadline = time.monotonic() + (180 if wait_all else 0)
        while self.relay_pending:
            for key, kind in list(self.relay_pending.items()):
                result = self.week.script(page.RELAY_RESULT, key)
                if result is None:
                    continue
                del self.relay_pending[key]
                if kind == "met the outage":
                    continue
                if kind == "good":
                    self.week.record.check("relay calls answer between the faults",
                                           result["ok"] and "maxId" in result["text"],
                                           result["text"])
                else:
                    self.week.record.check(f"relay fails with its cause: {kind}",
                                           not result["ok"] and any(
                                               cause in result["text"]
                                               for cause in RELAY_CAUSES[kind]),
                                           result["text"])
            if not wait_all or time.monotonic() > deadline:
                return
            time.sleep(0.5)
