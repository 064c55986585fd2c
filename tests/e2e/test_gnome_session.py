"""The panel where most of its users run it: a real GNOME Shell session, GNOME's own
notification service and Orca reading. GNOME keeps three notifications per
application, queues at most three banners, puts critical ones first, and keeps a
banner up while the user is idle; each test starts with no banner up and then
leaves the user idle, as a wall panel's operator is."""

import os
import shutil
import time
import unittest

from harness import HERE, PROGRAM, SEVEN_LINES, ChildRecords, PanelHome, write_config
import gnome_session
import screen_reader

OUT = os.environ.get("KP_SCREENSHOT_DIR") or os.path.join(HERE, "out")
BUILD = os.path.dirname(PROGRAM)
HOURS_AGO = 3


def aged(record):
    return dict(record, created_at_ms=int(time.time() * 1000) - HOURS_AGO * 3600 * 1000)


def message(id, level, title, text="m"):
    return aged({"id": id, "level": level, "title": title, "message": text})


@unittest.skipUnless(os.path.exists(PROGRAM) and not gnome_session.missing_pieces()
                     and not screen_reader.missing_pieces() and shutil.which("xdotool"),
                     "needs the program, GNOME Shell with gjs, Orca, speech-dispatcher and xdotool; missing: "
                     f"{', '.join(gnome_session.missing_pieces() + screen_reader.missing_pieces()) or 'none'}")
class HeardInGnome(PanelHome, unittest.TestCase):
    def start(self, mode):
        self.transcript = []
        self.addCleanup(self.write_transcript)
        self.make_panel_home(prefix="kolvane-gnome-")
        self.session = gnome_session.GnomeSession(BUILD)
        self.addCleanup(self.session.close)
        # GNOME starts in its overview; a user at work has left it.
        self.session.leave_overview()
        self.reader = screen_reader.ScreenReader(self.session.display, screen_reader.new_folder(self),
                                                 session=self.session.environment)
        self.addCleanup(self.reader.close)
        # Every Notify call on the session's bus, as the notification service got it.
        self.monitor = ChildRecords("notify_monitor.py", self.session.session_bus.address, what="the bus monitor")
        self.addCleanup(self.monitor.close)
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token="t", name="Operations")
                     .replace('"feed"', f'"{mode}"'))
        since = self.reader.mark()
        self.panel = self.session.start("kolvane-panel", env={
            "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"), "XDG_CACHE_HOME": os.path.join(self.home, "cache")})
        self.heard("Connected", since, what="the connection at start")
        self.reader.wait_quiet()
        self.transcript.append(("start", self.said(since)))

    def write_transcript(self):
        os.makedirs(OUT, exist_ok=True)
        with open(os.path.join(OUT, f"gnome-orca-{self._testMethodName}.txt"), "w") as out:
            for label, lines in self.transcript:
                out.write(f"{label}: {lines}\n")

    # What Orca says.

    def heard(self, words, since, what=None):
        return self.reader.wait_said(lambda line: words in line, what or repr(words), since)

    def said(self, since):
        return self.reader.said_since(since)

    def idle_step(self, label, records, expect):
        """With no banner up, the messages come and the user stays idle: each of
        `expect` must be said; returns everything said until Orca falls quiet."""
        self.no_banner_up()
        since = self.reader.mark()
        for record in records:
            self.mock.push(event="new", data=record)
        try:
            for words in expect:
                self.heard(words, since)
            self.reader.wait_quiet(seconds=3)
        finally:
            self.transcript.append((label, self.said(since)))
        return self.said(since)

    def no_banner_up(self):
        """The user moves the mouse until GNOME has shown every banner it held back
        and they are gone, then rests: GNOME keeps the next banner up for an idle user."""
        start = self.reader.mark()
        for _ in range(10):
            since = self.reader.mark()
            for x in range(10):
                self.session.run("xdotool", "mousemove", str(1000 + (x % 2) * 8), "15")
                time.sleep(0.5)
            self.reader.wait_quiet()
            if self.reader.mark() == since:
                break
        if self.said(start):
            self.transcript.append(("the user moves the mouse", self.said(start)))
        # GNOME counts the user idle after a second without input.
        time.sleep(2)

    def assertSaidOnce(self, words, lines):
        self.assertEqual(sum(words in line for line in lines), 1, f"{words!r} in {lines}")

    # The cases.

    def test_messages_are_heard_once_in_feed_mode(self):
        self.start("feed")
        lines = self.idle_step("a new message", [message(1, "warning", "Disk almost full")], ["Disk almost full"])
        self.assertSaidOnce("Disk almost full", lines)

        # Ten at once: GNOME keeps only the last three, so the panel says the count and the newest.
        lines = self.idle_step("a burst of 10", [message(100 + i, "info", f"Burst {i + 1}") for i in range(10)],
                               ["10 new messages"])
        summary = next(line for line in lines if "10 new messages" in line)
        self.assertIn("newest: Info: Burst 10", summary)
        self.assertSaidOnce("10 new messages", lines)

        self.critical_then_three_infos(200)
        self.id_only_critical_notice(300)

    def test_a_critical_message_among_others_is_heard_in_alert_mode(self):
        self.start("alert")
        self.critical_then_three_infos(200)

    def test_a_card_is_heard_with_the_age_it_shows(self):
        self.start("feed")
        # 100 s old: shown as "1m ago" when it comes, and as "2m ago" from the next
        # refresh of the ages (every 30 s) after it is two minutes old.
        record = dict(message(400, "info", "Backup finished"), created_at_ms=int(time.time() * 1000) - 100_000)
        self.idle_step("a message 100 s old", [record], ["Backup finished"])
        time.sleep(50)
        self.session.run("xdotool", "search", "--name", "^Kolvane Panel$", "windowactivate", "--sync")
        self.reader.wait_quiet()
        for _ in range(6):
            since = self.reader.mark()
            self.session.run("xdotool", "key", "Tab")
            self.reader.wait_quiet()
            lines = self.said(since)
            self.transcript.append(("Tab", lines))
            card = next((line for line in lines if "Backup finished" in line), None)
            if card:
                break
        self.assertIsNotNone(card, "Tab never reached the card")
        # Not "1 minute ago", the age it showed when it came; how much later the Tab
        # reaches it depends on the machine.
        self.assertRegex(card, r"Info: Backup finished, ([2-9]|\d\d+) minutes ago")

    def critical_then_three_infos(self, first_id):
        lines = self.idle_step("critical, then three infos",
                               [message(first_id, "critical", "Payment service unreachable"),
                                message(first_id + 1, "info", "Info one"), message(first_id + 2, "info", "Info two"),
                                message(first_id + 3, "info", "Info three")],
                               ["Payment service unreachable"])
        self.assertSaidOnce("Payment service unreachable", lines)

    def id_only_critical_notice(self, id):
        """The server sends some messages as a notice with the id alone: the banner
        still tells the message, at critical urgency, with one Notify call."""
        record = message(id, "critical", "Database down", "db-01 stopped answering.")
        self.mock.control("POST", "/_mock/messages", {"messages": [record]})
        lines = self.idle_step("an id-only critical notice", [{"id": id}], ["Database down"])
        self.assertSaidOnce("Database down", lines)
        # GNOME's notification service hands each call on to the shell under a name of
        # its own: only the calls to the desktop's name are the panel's.
        calls = [call for call in self.monitor.records()
                 if call["destination"] == "org.freedesktop.Notifications" and "Database down" in call["summary"]]
        self.transcript.append(("its Notify calls", calls))
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(calls[0]["summary"], "[CRITICAL] Database down")
        self.assertEqual(calls[0]["body"], "db-01 stopped answering.")
        self.assertEqual(calls[0]["hint_values"].get("urgency"), 2)
        self.assertEqual(calls[0]["hint_values"].get("desktop-entry"), "kolvane-panel")


if __name__ == "__main__":
    unittest.main()
