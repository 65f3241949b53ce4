#!/usr/bin/python3
"""A client of the device on one bus connection, run as another user (setpriv): reads one
JSON request per line from standard input, answers one JSON line each on standard output.

    bus_caller.py BUS_ADDRESS

Requests: ["unique"] -> {"ok": unique name}; [method, signature, args, interactive] ->
{"ok": [out values]} or {"error": bus error name, "text": its text}.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME, PATH, IFACE = "com.zezovavaro.fprint.zv4471", "/com/zezovavaro/fprint/zv4471", "com.zezovavaro.fprint.zv4471"

flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
for line in sys.stdin:
    req = json.loads(line)
    if req[0] == "unique":
        out = {"ok": conn.get_unique_name()}
    else:
        method, sig, args, interactive = req
        call_flags = Gio.DBusCallFlags.ALLOW_INTERACTIVE_AUTHORIZATION if interactive else Gio.DBusCallFlags.NONE
        try:
            reply = conn.call_sync(NAME, PATH, IFACE, method, GLib.Variant("(%s)" % sig, tuple(args)) if sig else None,
                                   None, call_flags, 180000, None)
            out = {"ok": list(reply.unpack()) if reply else []}
        except GLib.Error as e:
            name = Gio.DBusError.get_remote_error(e) or ""
            text = e.message
            prefix = "GDBus.Error:%s: " % name
            out = {"error": name, "text": text[len(prefix):] if text.startswith(prefix) else text}
    print(json.dumps(out), flush=True)
