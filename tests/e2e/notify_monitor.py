"""Watches a session bus for Notify calls without taking part: the bus's monitoring
interface hands it a copy of each call to the real notification server. Prints
"ready", then one JSON line per call, in the form fake_notifications.py records
with the name it was sent to.
Argument: the bus address."""

import json
import sys
import time

from gi.repository import Gio, GLib

MATCH = "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"


def record(message):
    app, replaces, icon, summary, body, actions, hints, expire = message.get_body().unpack()
    return {"app_name": app, "replaces_id": replaces, "app_icon": icon, "summary": summary,
            "body": body, "actions": actions, "hints": sorted(hints.keys()), "expire_timeout": expire,
            "hint_values": {key: value for key, value in hints.items() if isinstance(value, (str, int))},
            "t": time.monotonic(), "destination": message.get_destination()}


def main():
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)

    def on_message(connection, message, incoming):
        # Filters run on the bus's worker thread: print whole lines, nothing else.
        if incoming and message.get_member() == "Notify":
            print(json.dumps(record(message)), flush=True)
            # A copy for the eye only: answered, it would be a monitor sending, which
            # the bus punishes by closing the connection.
            return None
        return message

    bus.add_filter(on_message)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                  "BecomeMonitor", GLib.Variant("(asu)", ([MATCH], 0)), None, Gio.DBusCallFlags.NONE, -1, None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
