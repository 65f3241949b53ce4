#!/usr/bin/python3
"""A stand-in for polkitd on a private bus: owns org.freedesktop.PolicyKit1 and answers
CheckAuthorization as its control file says, recording every call.

    test_authority.py BUS_ADDRESS CONTROL_FILE

The control file (JSON, read at each call): {"answer": A, "actions": {action: A, ...},
"uids": {uid: A, ...}}, the most specific one counting (uid, then action, then answer):
  "yes"        authorized
  "no"         not authorized
  "challenge"  not authorized, a challenge (authentication would be needed)
  "auth"       authorized when the call allows user interaction (an agent that
               authenticates), else a challenge
  "slow"       no answer until the check is cancelled (then org.freedesktop.PolicyKit1.
               Error.Cancelled)
  "error"      the error org.freedesktop.PolicyKit1.Error.Failed
Each call is a JSON line appended to CONTROL_FILE + ".log": {"call": "check", "subject":
unique name, "uid": the subject's uid (asked of the bus), "action", "flags", "cancel": id}
or {"call": "cancel", "cancel": id}. "ready" is printed once the name is owned.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.PolicyKit1.Authority">
<method name="CheckAuthorization"><arg type="(sa{sv})" direction="in"/><arg type="s" direction="in"/>
<arg type="a{ss}" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="(bba{ss})" direction="out"/></method>
<method name="CancelCheckAuthorization"><arg type="s" direction="in"/></method>
</interface></node>"""

address, control = sys.argv[1:3]
held = {}  # cancellation id -> invocation of a "slow" check


def record(entry):
    with open(control + ".log", "a") as f:
        f.write(json.dumps(entry) + "\n")


def answer_for(uid, action):
    try:
        with open(control) as f:
            conf = json.load(f)
    except (OSError, ValueError):
        conf = {}
    return conf.get("uids", {}).get(str(uid)) or conf.get("actions", {}).get(action) or conf.get("answer", "yes")


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "CancelCheckAuthorization":
        (cancel,) = params.unpack()
        record({"call": "cancel", "cancel": cancel})
        if cancel in held:
            held.pop(cancel).return_dbus_error("org.freedesktop.PolicyKit1.Error.Cancelled", "cancelled")
        invocation.return_value(None)
        return
    (kind, details), action, _, flags, cancel = params.unpack()
    subject = details.get("name", "")
    try:
        uid = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixUser", GLib.Variant("(s)", (subject,)), None,
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    except GLib.Error:
        uid = None
    record({"call": "check", "kind": kind, "subject": subject, "uid": uid, "action": action, "flags": flags,
            "cancel": cancel})
    how = answer_for(uid, action)
    if how == "slow":
        held[cancel] = invocation
        return
    if how == "error":
        invocation.return_dbus_error("org.freedesktop.PolicyKit1.Error.Failed", "the test authority fails")
        return
    if how == "auth":
        how = "yes" if flags & 1 else "challenge"
    result = {"yes": (True, False, {}), "no": (False, False, {}), "challenge": (False, True, {})}[how]
    invocation.return_value(GLib.Variant("((bba{ss}))", (result,)))


def main():
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/freedesktop/PolicyKit1/Authority", info, on_call, None, None)
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", ("org.freedesktop.PolicyKit1", 4)), None, Gio.DBusCallFlags.NONE,
                           5000, None)
    if reply.unpack()[0] != 1:
        sys.exit("cannot own org.freedesktop.PolicyKit1")
    print("ready", flush=True)
    GLib.MainLoop().run()


main()
