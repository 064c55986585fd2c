"""The page's web process ends while the program runs on: the messages the
server sent meanwhile reach the feed once the page is back, each once; and a
cache stored whole, as earlier versions stored it, is carried over into small
pieces at the next start, nothing lost and nothing shown twice. (That a kill of
every process at any moment leaves a cache that reads back whole is the
pieces' own test, tests/page/logic/storage.test.js.)"""

import json
import os
import shutil
import signal
import time
import unittest

from harness import SEVEN_LINES, Panel, PanelHome, wait_for, write_config
import test_resume
from webdriver import Session, WebDriverError

E2E_BUILD = os.environ.get("KP_E2E_BUILD_DIR", "")
E2E_BINARY = os.path.join(E2E_BUILD, "kolvane-panel")

FEED_IDS = ("return Array.from(document.querySelectorAll('#message-list .msg-card'))"
            ".map(c => c.getAttribute('data-msg-id'))")
EVENTS = "/api/panels/panel-1/events"
NEXT = "/api/panels/panel-1/next"
STATUS = "return document.getElementById('status-text').textContent"
STORED = """
const values = {};
for (const key of Object.keys(localStorage)) values[key] = localStorage.getItem(key);
return values;
"""
PUSH_WITHIN_S = 0.2


def message(id_):
    return {"id": id_, "level": "warning", "title": f"Message {id_}", "message": f"Text {id_}"}


def whole(values, name):
    """A text the page keeps in pieces, read back from its stored values."""
    head = json.loads(values[f"{name}_head"])
    return "".join(values[f"{name}_{head['slot']}{i}"] for i in range(head["pieces"]))


@unittest.skipUnless(os.path.exists(E2E_BINARY) and shutil.which("WebKitWebDriver"),
                     "needs a WebDriver-enabled build and WebKitWebDriver")
class PageRestart(PanelHome, unittest.TestCase):
    def setUp(self):
        self.make_panel_home(notifications=True)
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token="t", name="Panel"))
        self.stderr_path = os.path.join(self.home, "stderr.txt")

    def start(self):
        with open(self.stderr_path, "a") as stderr:
            session = Session(E2E_BINARY, self.environment(), stderr)
        self.addCleanup(session.close)
        self.wait_connected(session)
        return session

    def wait_connected(self, session):
        wait_for(lambda: self.script(session, STATUS) == "Connected", 30, interval=0.1,
                 what="the panel connected")

    @staticmethod
    def script(session, source):
        """None while the page is being reloaded and cannot answer."""
        try:
            return session.script(source)
        except WebDriverError:
            return None

    def wait_stream(self, count):
        """Until the program's `count`th stream is open (an earlier one may linger)."""
        self.mock.wait_requests(EVENTS, count, timeout_ms=30000)
        wait_for(lambda: self.mock.control("GET", "/_mock/streams")["opened"] >= count,
                 what=f"stream {count} open")

    @staticmethod
    def kill_web_process(pid):
        pids = wait_for(lambda: [p for p, name in test_resume.descendants(pid)
                                 if name.startswith("WebKitWebProces")], what="web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def test_a_message_sent_while_the_page_restarts_reaches_the_feed_once(self):
        # WebDriver ends its session when the page's process dies, so the ends
        # happen in plain runs of the program and the feed is read afterwards
        # (from the cache the page keeps). The window waits longer before each
        # further reload within a minute (1, 2, 4 … s): a new run every third
        # end keeps the test short.
        ids, delays, streams = [], [], 0
        for run in range(4):
            panel = Panel(self.x_server, home=self.home, env={"LANG": "C.UTF-8"},
                          program=E2E_BINARY)
            self.addCleanup(panel.close, False)
            window = panel.find_window()
            streams += 1
            self.wait_stream(streams)
            for _ in range(3 if run < 3 else 1):
                id_ = 1000 + len(ids)
                self.kill_web_process(panel.process.pid)
                killed = time.monotonic()
                self.mock.push(event="new", data=json.dumps(message(id_)))
                delays.append(time.monotonic() - killed)
                ids.append(str(id_))
                # The reloaded page starts its own stream; what was kept for it
                # went to it just before.
                streams += 1
                self.wait_stream(streams)
            # A notice with only an id makes the page ask for its record; it is
            # handled after what was kept for the page, which is stored by then.
            self.mock.push(event="new", data=json.dumps({"id": 5000 + run}))
            self.mock.wait_requests(NEXT, run + 1)
            panel.close_window(window)
            status, _, err = panel.wait(timeout=30)
            self.assertEqual(status, 0, err)
        session = self.start()
        feed = self.script(session, FEED_IDS)
        reached = sum(1 for id_ in ids if feed.count(id_) == 1)
        print(f"\n[figure] messages pushed {max(delays) * 1000:.0f} ms or less after the web "
              f"process was killed, in the feed once after its reload: {reached} of {len(ids)}",
              flush=True)
        self.assertLessEqual(max(delays), PUSH_WITHIN_S)
        self.assertEqual([id_ for id_ in feed if not id_.startswith("500")], list(reversed(ids)))

    def test_a_cache_stored_whole_is_carried_over_once(self):
        session = self.start()
        # What earlier versions stored: the whole cache and the read marks under one key each.
        cached = [message(i) for i in range(60, 10, -1)]
        old_cache = json.dumps({"messages": cached, "lastId": 60})
        old_marks = json.dumps(list(range(11, 40)))
        session.script("localStorage.clear();"
                       "localStorage.setItem('kolvane_msg_cache', arguments[0]);"
                       "localStorage.setItem('kolvane_read_ids', arguments[1]);",
                       old_cache, old_marks)
        self.assertGreater(len(old_cache), 1024)
        session.close()

        session = self.start()
        self.assertEqual(self.script(session, FEED_IDS), [str(m["id"]) for m in cached])
        values = self.script(session, STORED)
        self.assertNotIn("kolvane_msg_cache", values)
        self.assertNotIn("kolvane_read_ids", values)
        self.assertEqual(json.loads(whole(values, "kolvane_msg_cache")),
                         {"messages": cached, "lastId": 60})
        self.assertEqual(json.loads(whole(values, "kolvane_read_ids")), list(range(11, 40)))
        self.assertLessEqual(max(len(v) for v in values.values()), 512)
        unread = session.script("return document.querySelectorAll('#message-list .msg-card.unread').length")
        self.assertEqual(unread, 50 - len(range(11, 40)))

        self.mock.push(event="new", data=json.dumps(message(61)))
        wait_for(lambda: (self.script(session, FEED_IDS) or [None])[0] == "61", what="message 61")
        expected = [61] + [m["id"] for m in cached[:49]]
        wait_for(lambda: [m["id"] for m in json.loads(
            whole(self.script(session, STORED), "kolvane_msg_cache"))["messages"]] == expected,
            what="message 61 cached")
        ids = self.script(session, FEED_IDS)
        self.assertEqual(ids, [str(i) for i in expected])
        print(f"\n[figure] carried over: a cache of {len(old_cache)} characters and "
              f"{len(range(11, 40))} read marks into pieces of at most "
              f"{max(len(v) for v in self.script(session, STORED).values())} characters; "
              f"with a new message the feed holds {len(ids)} cards, {len(set(ids))} different",
              flush=True)


if __name__ == "__main__":
    unittest.main()
