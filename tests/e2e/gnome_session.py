"""A real GNOME Shell session for the program tests, as most of the panel's users
run it: GNOME Shell on an Xvfb of its own, as the window manager and the desktop's
notification server, with a session bus of its own and an empty system bus where
it looks for logind. The panel is installed into a prefix of the session, so GNOME
finds its desktop file and icon. Every process here is started by us and ended by
its pid."""

import os
import shutil
import subprocess
import tempfile

from gi.repository import Gio, GLib

from harness import HERE, PATIENCE, wait_for
from screen_reader import end

GNOME_SHELL = shutil.which("gnome-shell")
GJS = shutil.which("gjs")
ROOT = os.path.dirname(os.path.dirname(HERE))


def missing_pieces():
    """What a GNOME session lacks on this machine, as words; empty when complete."""
    # Without gjs, GNOME's notification service never starts.
    pieces = {"gnome-shell": GNOME_SHELL, "gjs": GJS, "Xvfb": shutil.which("Xvfb"),
              "dbus-daemon": shutil.which("dbus-daemon"), "gsettings": shutil.which("gsettings")}
    return [name for name, found in pieces.items() if not found]


class Bus:
    """A dbus-daemon of our own at a socket in `folder`."""

    def __init__(self, folder, name):
        self.address = "unix:path=" + os.path.join(folder, name)
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--address=" + self.address, "--nofork",
                                         "--nopidfile", "--print-address"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.process.stdout.readline()

    def close(self):
        end(self.process)
        self.process.stdout.close()


class GnomeSession:
    """GNOME Shell on its own display and buses; `environment` is what a program
    started in the session gets."""

    def __init__(self, program_build):
        self.folder = tempfile.mkdtemp(prefix="kolvane-gnome-")
        self.prefix = os.path.join(self.folder, "prefix")
        self.processes = []
        subprocess.run(["cmake", "--install", program_build, "--prefix", self.prefix],
                       check=True, stdout=subprocess.DEVNULL, timeout=120 * PATIENCE)
        runtime = os.path.join(self.folder, "run")
        home = os.path.join(self.folder, "home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        self.display = self.start_display()
        self.session_bus = Bus(runtime, "bus")
        self.system_bus = Bus(runtime, "system_bus")
        self.environment = {
            "PATH": os.path.join(self.prefix, "bin") + ":" + os.environ["PATH"], "HOME": home,
            "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_DIRS": os.path.join(self.prefix, "share") + ":/usr/local/share:/usr/share",
            "DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.session_bus.address,
            # gnome-shell asks logind on the system bus; an empty one stands in for it.
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus.address,
            "XDG_SESSION_TYPE": "x11", "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_DESKTOP": "gnome",
            "LANG": "C.UTF-8",
        }
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.session_bus.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.run("dbus-update-activation-environment", *self.environment)
        # The user's switch in the accessibility settings, as a screen-reader user has it.
        self.run("gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility", "true")
        self.run("gsettings", "set", "org.gnome.desktop.a11y.applications", "screen-reader-enabled", "true")
        self.shell = self.start("gnome-shell", "--x11")
        wait_for(lambda: self.owned("org.freedesktop.Notifications") and self.owned("org.gnome.Shell"),
                 timeout=60, interval=0.2, what="GNOME Shell and its notification service on the bus")

    def start_display(self):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset", "+extension", "GLX"],
                                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.processes.append(xvfb)
        with os.fdopen(read_end) as pipe:
            return ":" + pipe.readline().strip()

    def run(self, *command):
        subprocess.run(command, env=self.environment, check=True, timeout=60 * PATIENCE,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self, *command, env=None):
        log = open(os.path.join(self.folder, os.path.basename(command[0]) + ".log"), "w")
        process = subprocess.Popen(command, env=dict(self.environment, **(env or {})), stdout=log,
                                   stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        return process

    def owned(self, name):
        answer = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", GLib.Variant("(s)", (name,)), None,
                                    Gio.DBusCallFlags.NONE, -1, None)
        return answer.unpack()[0]

    def overview_active(self):
        answer = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", ("org.gnome.Shell", "OverviewActive")), None,
                                    Gio.DBusCallFlags.NONE, -1, None)
        return answer.unpack()[0]

    def leave_overview(self):
        """GNOME opens its overview once it has started, as at a login; a user at work
        has left it, and xdotool cannot activate a window while it is open."""
        try:
            wait_for(self.overview_active, timeout=5, interval=0.2, what="the overview at start")
        except AssertionError:
            pass
        self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                           GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive", GLib.Variant("b", False))),
                           None, Gio.DBusCallFlags.NONE, -1, None)
        wait_for(lambda: not self.overview_active(), interval=0.2, what="the overview to close")

    def close(self):
        self.bus.close_sync(None)
        for process in reversed(self.processes):
            end(process)
        self.system_bus.close()
        self.session_bus.close()
        shutil.rmtree(self.folder, ignore_errors=True)
