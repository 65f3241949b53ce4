#!/usr/bin/python3
"""The packaged bus policy on a system bus: anyone may call the device's methods (the daemon
decides for whom they may act) and look at it; only root may set a property or own the name."""
import json
import shutil
import subprocess
import unittest

import harness
from harness import IFACE, NAME, PATH, Rig

NOBODY = 65534

# Runs as another user: each call's outcome, "ok" or the error's name, as JSON.
CLIENT = r'''
import json, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
NAME, PATH, IFACE = sys.argv[2:5]
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
calls = [
    ("org.freedesktop.DBus.Introspectable", "Introspect", None),
    ("org.freedesktop.DBus.Peer", "Ping", None),
    ("org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (IFACE, "State"))),
    ("org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (IFACE,))),
    ("org.freedesktop.DBus.Properties", "Set", GLib.Variant("(ssv)", (IFACE, "State", GLib.Variant("i", 3)))),
    (IFACE, "Claim", GLib.Variant("(sb)", ("alice", True))),
    (IFACE, "ListFingers", GLib.Variant("(s)", ("alice",))),
    (IFACE, "DeleteAllFingers", GLib.Variant("(s)", ("alice",))),
    (IFACE, "StopEnroll", None),
]
out = {}
for iface, member, params in calls:
    try:
        conn.call_sync(NAME, PATH, iface, member, params, None, Gio.DBusCallFlags.NONE, 5000, None)
        out[iface + "." + member] = "ok"
    except GLib.Error as e:
        out[iface + "." + member] = Gio.DBusError.get_remote_error(e)
try:
    conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", (NAME, 4)), None, Gio.DBusCallFlags.NONE, 5000, None)
    out["RequestName"] = "ok"
except GLib.Error as e:
    out["RequestName"] = Gio.DBusError.get_remote_error(e)
print(json.dumps(out))
'''

DENIED = "org.freedesktop.DBus.Error.AccessDenied"
UNAVAILABLE = "com.zezovavaro.fprint.zv4471.Error.AuthorizationUnavailable"


class Policy(unittest.TestCase):
    def test_others_reach_the_daemon_which_decides(self):
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv (util-linux) is missing")
        with Rig() as rig:
            run = subprocess.run(
                ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "/usr/bin/python3",
                 "-c", CLIENT, rig.bus.address, NAME, PATH, IFACE],
                capture_output=True, text=True, timeout=30, cwd="/", env={"PATH": "/usr/bin:/bin"})
            self.assertEqual(run.returncode, 0, run.stderr)
            got = json.loads(run.stdout)
            self.assertEqual(got, {
                "org.freedesktop.DBus.Introspectable.Introspect": "ok",
                "org.freedesktop.DBus.Peer.Ping": "ok",
                "org.freedesktop.DBus.Properties.Get": "ok",
                "org.freedesktop.DBus.Properties.GetAll": "ok",
                "org.freedesktop.DBus.Properties.Set": DENIED,
                # For alice, nobody would need polkit's manage action, and there is no polkit
                # on this bus; nothing is claimed, so there is nothing to stop.
                IFACE + ".Claim": UNAVAILABLE,
                IFACE + ".ListFingers": UNAVAILABLE,
                IFACE + ".DeleteAllFingers": UNAVAILABLE,
                IFACE + ".StopEnroll": "ok",
                "RequestName": DENIED,
            })
            # Nothing was claimed; root may use the device.
            self.assertEqual(rig.client.get("State"), 1)
            rig.client.call("Claim", "sb", "alice", True)
            self.assertEqual(rig.client.get("State"), 3)


if __name__ == "__main__":
    harness.main()
