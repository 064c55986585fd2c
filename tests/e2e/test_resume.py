"""The real program when its connection is most likely dead (the machine woke
from sleep, signalled by a fake logind on a private system bus) and when its
page's web process dies."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from gi.repository import Gio, GLib

from harness import SEVEN_LINES, Panel, PanelHome, XServer, wait_for, write_config

EVENTS = "/api/panels/panel-1/events"
RESUMED = "[SSE] Error: connection lost: the system resumed from sleep"


class PrivateBus:
    """A bus daemon of our own standing in for the system bus."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class FakeLogind:
    def __init__(self, address):
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                 Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        reply = self.connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", GLib.Variant("(su)", ("org.freedesktop.login1", 4)),
            GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        assert reply.unpack() == (1,)

    def prepare_for_sleep(self, going):
        self.connection.emit_signal(None, "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", "PrepareForSleep",
                                    GLib.Variant("(b)", (going,)))
        self.connection.flush_sync(None)

    def close(self):
        self.connection.close_sync(None)


def descendants(pid):
    """Process ids below pid, with their command names."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as comm:
                children.setdefault(int(fields[1]), []).append((int(entry), comm.read().strip()))
        except OSError:
            continue
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child[0])
    return found


class Harness(PanelHome, unittest.TestCase):
    def start_panel(self, env=None):
        self.make_panel_home()
        write_config(self.home, SEVEN_LINES.format(url=self.mock.url, token="t", name="Panel"))
        self.panel = Panel(self.x_server, home=self.home, env=env)
        self.addCleanup(self.panel.close)
        self.window = self.panel.find_window()

    def events_requests(self):
        return len([r for r in self.mock.requests() if r["path"] == EVENTS])

    def stream_open(self):
        return self.mock.control("GET", "/_mock/streams")["open"] == 1

    def finish(self):
        self.panel.close_window(self.window)
        status, _, err = self.panel.wait(timeout=20)
        self.assertEqual(status, 0, err)
        return err


class ResumeFromSleep(Harness):
    def test_resume_ends_the_stream_and_it_reconnects(self):
        bus = PrivateBus()
        self.addCleanup(bus.close)
        logind = FakeLogind(bus.address)
        self.addCleanup(logind.close)
        self.start_panel({"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        self.assertGreaterEqual(self.mock.wait_requests(EVENTS, 1)["count"], 1)
        wait_for(self.stream_open, what="open stream")

        # Going to sleep changes nothing; waking up drops the connection. The
        # program subscribes at start; should it not have done so yet, the
        # signal is sent again.
        logind.prepare_for_sleep(True)
        for _ in range(10):
            logind.prepare_for_sleep(False)
            try:
                wait_for(lambda: self.events_requests() >= 2, timeout=3, what="reconnect")
                break
            except AssertionError:
                continue
        self.assertGreaterEqual(self.events_requests(), 2)
        wait_for(self.stream_open, what="stream open again")
        lines = [l for l in self.finish().splitlines() if l.startswith("[SSE] Error: ")]
        self.assertTrue(lines)
        self.assertEqual(set(lines), {RESUMED})


class WebProcessEnds(Harness):
    def kill_web_process(self):
        processes = wait_for(lambda: [p for p, name in descendants(self.panel.process.pid)
                                      if name.startswith("WebKitWebProces")],
                             what="web process")
        for pid in processes:
            os.kill(pid, signal.SIGKILL)

    def test_reloads_back_off(self):
        self.start_panel()
        for reloads in (1, 2, 3):
            self.assertGreaterEqual(self.mock.wait_requests(EVENTS, reloads)["count"], reloads)
            self.kill_web_process()
            # The reloaded page starts its stream again.
            self.assertGreaterEqual(
                self.mock.wait_requests(EVENTS, reloads + 1, timeout_ms=30000)["count"],
                reloads + 1)
        err = self.finish()
        waits = [l.rsplit(" in ", 1)[1] for l in err.splitlines()
                 if "the page's process ended" in l]
        self.assertEqual(waits, ["1 s", "2 s", "4 s"])


SLOW_RESOLVER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Host names ending in .slow.test take 30 s to resolve; a marker file tells
   the test that a look-up has started, a second one that a look-up ended. */
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **found) {
    int (*next)(const char *, const char *, const struct addrinfo *, struct addrinfo **) =
        dlsym(RTLD_NEXT, "getaddrinfo");
    size_t length = node ? strlen(node) : 0;
    if (length > 10 && strcmp(node + length - 10, ".slow.test") == 0) {
        const char *marker = getenv("KP_SLOW_LOOKUP_MARKER");
        if (marker)
            close(open(marker, O_CREAT | O_WRONLY, 0600));
        sleep(30);
        if (marker) {
            char ended[4096];
            snprintf(ended, sizeof ended, "%s.ended", marker);
            close(open(ended, O_CREAT | O_WRONLY, 0600));
        }
        node = "127.0.0.1";
    }
    return next(node, service, hints, found);
}
"""


@unittest.skipUnless(shutil.which("cc"), "needs a C compiler for the resolver shim")
class SlowNameLookup(unittest.TestCase):
    def test_closing_while_a_name_resolves_exits_at_once(self):
        work = tempfile.mkdtemp(prefix="kolvane-e2e-")
        self.addCleanup(shutil.rmtree, work, True)
        source, shim = os.path.join(work, "slow.c"), os.path.join(work, "slow.so")
        with open(source, "w") as out:
            out.write(SLOW_RESOLVER)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True)
        marker = os.path.join(work, "lookup-started")
        x_server = XServer()
        self.addCleanup(x_server.close)
        write_config(work, SEVEN_LINES.format(url="http://panel.slow.test:9", token="t", name="Panel"))
        panel = Panel(x_server, home=work,
                      env={"LD_PRELOAD": shim, "KP_SLOW_LOOKUP_MARKER": marker})
        self.addCleanup(panel.close, False)
        window = panel.find_window()
        wait_for(lambda: os.path.exists(marker), what="a slow look-up")
        closed_at = time.monotonic()
        panel.close_window(window)
        status, _, err = panel.wait(timeout=60)
        took = time.monotonic() - closed_at
        print(f"\n[figure] window close to exit with a look-up held for 30 s: "
              f"{took * 1000:.0f} ms", flush=True)
        self.assertEqual(status, 0, err)
        # How soon is a figure; that the exit did not wait for the look-up is the test.
        self.assertFalse(os.path.exists(marker + ".ended"), "the exit waited for the look-up")


if __name__ == "__main__":
    unittest.main()
