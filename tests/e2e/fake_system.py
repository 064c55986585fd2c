"""Stand-ins for the system services whose signals the program listens to:
logind (PrepareForSleep) and NetworkManager (its Connectivity property, which
GIO's network monitor reads when GIO_USE_NETWORK_MONITOR=networkmanager). Both
live on the bus at argv[1], a private bus standing in for the system bus.

Reads commands from stdin, one a line: "sleep" (going to sleep, then waking),
"net-down", "net-up"; answers "ok" once the signal is out."""

import sys
import threading

from gi.repository import Gio, GLib

NM_XML = """
<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="Connectivity" type="u" access="read"/>
    <property name="State" type="u" access="read"/>
    <property name="Metered" type="u" access="read"/>
    <property name="PrimaryConnection" type="o" access="read"/>
    <signal name="StateChanged"><arg type="u"/></signal>
  </interface>
</node>
"""
NM_PATH = "/org/freedesktop/NetworkManager"
NM_INTERFACE = "org.freedesktop.NetworkManager"
# NetworkManager's numbers: connectivity none 1, full 4; state disconnected 20, global 70.
ONLINE = {"Connectivity": ("u", 4), "State": ("u", 70)}
OFFLINE = {"Connectivity": ("u", 1), "State": ("u", 20)}


class Services:
    def __init__(self, connection):
        self.connection = connection
        self.values = dict(ONLINE, Metered=("u", 4), PrimaryConnection=("o", "/"))
        node = Gio.DBusNodeInfo.new_for_xml(NM_XML)
        connection.register_object(NM_PATH, node.interfaces[0], None, self.get_property, None)

    def get_property(self, connection, sender, path, interface, name):
        kind, value = self.values[name]
        return GLib.Variant(kind, value)

    def set_network(self, online):
        changes = ONLINE if online else OFFLINE
        self.values.update(changes)
        changed = {name: GLib.Variant(kind, value) for name, (kind, value) in changes.items()}
        self.connection.emit_signal(None, NM_PATH, "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged",
                                    GLib.Variant("(sa{sv}as)", (NM_INTERFACE, changed, [])))
        self.connection.emit_signal(None, NM_PATH, NM_INTERFACE, "StateChanged",
                                    GLib.Variant("(u)", (changes["State"][1],)))

    def sleep_and_wake(self):
        for going in (True, False):
            self.connection.emit_signal(None, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "PrepareForSleep",
                                        GLib.Variant("(b)", (going,)))

    def run(self, command):
        if command == "sleep":
            self.sleep_and_wake()
        elif command in ("net-down", "net-up"):
            self.set_network(command == "net-up")
        self.connection.flush_sync(None)
        print("ok", flush=True)
        return False


def main():
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
             Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    connection = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
    services = Services(connection)
    for name in ("org.freedesktop.login1", "org.freedesktop.NetworkManager"):
        reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "RequestName",
                                     GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                     Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack() != (1,):
            sys.exit(f"could not own {name}")
    loop = GLib.MainLoop()

    def read_commands():
        for line in sys.stdin:
            GLib.idle_add(services.run, line.strip())
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
