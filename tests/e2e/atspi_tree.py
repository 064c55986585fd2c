"""Reads a program's accessible tree straight from the accessibility bus, as
plain D-Bus calls. libatspi's own calls dispatch incoming signals while they
wait for an answer and can lock up a process without an event loop; a plain
call only waits for its answer."""

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402  (Atspi only for its role names)

from harness import PATIENCE

ACCESSIBLE = "org.a11y.atspi.Accessible"
STATE_FOCUSED = 12  # AtspiStateType


class Node:
    """One accessible object: the bus name of the process that owns it and its path."""

    def __init__(self, bus, owner, path):
        self.bus, self.owner, self.path = bus, owner, path

    def __eq__(self, other):
        return isinstance(other, Node) and (self.owner, self.path) == (other.owner, other.path)

    def __repr__(self):
        return f"Node({self.owner} {self.path})"

    def _call(self, interface, method, args=None, reply=None):
        return self.bus.call_sync(self.owner, self.path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, int(25000 * PATIENCE), None).unpack()

    def _property(self, name):
        return self._call("org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ACCESSIBLE, name)), "(v)")[0]

    def _or(self, fallback, read):
        # The page may drop an object while it is read: it then has nothing.
        try:
            return read()
        except GLib.Error:
            return fallback

    @property
    def name(self):
        return self._or("", lambda: self._property("Name"))

    @property
    def parent(self):
        owner, path = self._property("Parent")
        return None if path == "/org/a11y/atspi/null" else Node(self.bus, owner, path)

    def children(self):
        # One by one, as libatspi asks: the web view's child lives in the page's
        # own process, and only GetChildAtIndex follows it there.
        count = self._property("ChildCount")
        found = (self._call(ACCESSIBLE, "GetChildAtIndex", GLib.Variant("(i)", (index,)), "((so))")[0]
                 for index in range(count))
        return [Node(self.bus, owner, path) for owner, path in found
                if path != "/org/a11y/atspi/null"]

    def role(self):
        # The page's process answers with the role's number only, as libatspi asks.
        number = self._or(None, lambda: self._call(ACCESSIBLE, "GetRole", None, "(u)")[0])
        return "" if number is None else Atspi.role_get_name(Atspi.Role(number))

    def attributes(self):
        return self._or({}, lambda: self._call(ACCESSIBLE, "GetAttributes", None, "(a{ss})")[0])

    def has_state(self, state):
        words = self._or([0, 0], lambda: self._call(ACCESSIBLE, "GetState", None, "(au)")[0])
        return bool(words[state // 32] & (1 << (state % 32)))

    def text(self):
        # Also empty for an object without text.
        return self._or("", lambda: self._call("org.a11y.atspi.Text", "GetText",
                                               GLib.Variant("(ii)", (0, -1)), "(s)")[0])

    def do_action(self, index=0):
        return self._call("org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (index,)), "(b)")[0]

    def descendants(self):
        """This node and everything below it, in document order; objects that go
        while they are read are left out."""
        pending = [self]
        while pending:
            node = pending.pop()
            yield node
            try:
                pending.extend(reversed(node.children()))
            except GLib.Error:
                continue

    def ancestors(self):
        node = self
        while node is not None:
            yield node
            try:
                node = node.parent
            except GLib.Error:
                return


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def application(bus, pid):
    """The accessible application of process `pid`, or None while it has not come."""
    desktop = Node(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
    for app in desktop.children():
        owner_pid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                  GLib.Variant("(s)", (app.owner,)), GLib.VariantType("(u)"),
                                  Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
        if owner_pid == pid:
            return app
    return None
