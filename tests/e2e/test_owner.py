#!/usr/bin/python3
"""A claim ends with its owner: the connection that made it leaving the bus releases it.

The owner is a client process of its own (GDBus), killed with SIGKILL while it holds the
claim, while an enrollment runs for it and while a verification does; after each, State
is back to 1, no capture is left waiting, nothing of the enrollment is stored, and the next
claimant (another connection) succeeds. Neither another connection leaving nor a forged
NameOwnerChanged (sent by another user, to the daemon's unique name or to everyone) ends
the claim: only the bus's own word counts."""
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from gi.repository import Gio, GLib

import harness
from harness import NAME, Rig

# A client that makes the given calls on the device, prints its unique name and waits to
# be killed. argv: bus address, the calls as JSON [[method, signature, [args...]], ...].
OWNER = r'''
import json, sys, time
sys.path.insert(0, sys.argv[3])
from harness import Client
from gi.repository import Gio
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
client = Client(conn)
for method, sig, args in json.loads(sys.argv[2]):
    client.call(method, sig, *args)
print(conn.get_unique_name(), flush=True)
time.sleep(3600)
'''


class Owner:
    """A client process holding a connection of its own after its calls; kill() ends it."""

    def __init__(self, rig, *calls):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", OWNER, rig.bus.address, json.dumps(calls),
                                      harness.HERE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.name = self.proc.stdout.readline().strip()
        if not self.name.startswith(":"):
            self.proc.kill()
            raise AssertionError("the owner's calls failed: " + self.proc.stderr.read())

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def state_becomes(rig, value, timeout=5):
    """Waits until State is `value`; False if it is not within `timeout`."""
    try:
        harness.wait_until(lambda: rig.client.get("State") == value, timeout, "State %d" % value)
        return True
    except TimeoutError:
        return False


class ClaimEndsWithItsOwner(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client

    def tearDown(self):
        self.rig.close()

    def next_claimant_succeeds(self):
        """Another connection (the rig's client) claims, then releases."""
        self.assertIsNone(self.c.error("Claim", "sb", "bob", True))
        self.assertEqual(self.c.get("State"), 3)
        self.c.call("Claim", "sb", "", False)

    def test_owner_killed_while_it_holds_the_claim(self):
        owner = Owner(self.rig, ["Claim", "sb", ["alice", True]])
        self.assertEqual(self.c.get("State"), 3)
        owner.kill()
        self.assertTrue(state_becomes(self.rig, 1), self.rig.stderr()[-2000:])
        self.assertIn("the claim's owner %s has left the bus: releasing the sensor" % owner.name, self.rig.stderr())
        self.next_claimant_succeeds()

    def test_owner_killed_mid_enrollment_leaves_no_template(self):
        self.rig.sim("SET_ENROLL_STAGES", 5)
        owner = Owner(self.rig, ["Claim", "sb", ["alice", True]], ["Enroll", "ss", ["alice", "thumb"]])
        for _ in range(3):
            self.rig.sim("SCAN", 7)
        self.assertEqual(len(self.rig.signals.take(3)), 3)
        self.rig.wait_capture()
        owner.kill()
        self.assertTrue(state_becomes(self.rig, 1), self.rig.stderr()[-2000:])
        self.assertEqual(self.rig.signals.take(1), [("EnrollStatus", "alice", 1, '{"subcode":1}')])
        self.assertEqual((self.rig.sim_status()["waiting"], self.rig.busy()), ("0", False))
        self.assertFalse(os.path.exists(os.path.join(self.rig.store, "alice", "thumb")))
        # The next claimant enrolls the finger whole.
        self.c.call("Claim", "sb", "alice", True)
        self.rig.enroll("thumb", finger=7)
        self.assertEqual(self.c.fingers("alice"), ["thumb"])

    def test_owner_killed_mid_verification(self):
        self.c.call("Claim", "sb", "alice", True)
        self.rig.enroll("thumb", finger=7)
        self.c.call("Claim", "sb", "", False)
        owner = Owner(self.rig, ["Claim", "sb", ["alice", True]], ["Verify", "s", ["any"]])
        self.rig.wait_capture()
        owner.kill()
        self.assertTrue(state_becomes(self.rig, 1), self.rig.stderr()[-2000:])
        self.assertEqual(self.rig.signals.take(1), [("VerifyStatus", "alice", 2, '{"subcode":1}')])
        self.assertEqual(self.rig.sim_status()["waiting"], "0")
        # The next claimant verifies.
        self.c.call("Claim", "sb", "alice", True)
        self.c.call("Verify", "s", "any")
        self.rig.wait_capture()
        self.rig.sim("SCAN", 7)
        self.assertEqual(self.rig.signals.take(1), [("VerifyStatus", "alice", 0, "")])

    def test_owner_gone_before_its_claim_is_answered(self):
        """A client that sends Claim and leaves at once: it may be gone before the service
        watches it (NameHasOwner says so) or just after (the signal does), or even before
        the service has learnt who it was (then no claim is made); either way the claim
        ends."""
        for k in range(1, 6):
            conn = self.rig.bus.connect()
            conn.call(NAME, harness.PATH, harness.IFACE, "Claim", GLib.Variant("(sb)", ("alice", True)), None,
                      Gio.DBusCallFlags.NONE, 5000, None, None, None)
            conn.flush_sync(None)
            conn.close_sync(None)
            ended = ("has left the bus: releasing the sensor", "cannot tell who")
            harness.wait_until(lambda: sum(self.rig.stderr().count(e) for e in ended) == k, 5, "release %d" % k)
            self.assertTrue(state_becomes(self.rig, 1))
        self.next_claimant_succeeds()

    def test_another_connection_leaving_does_not_release(self):
        owner = Owner(self.rig, ["Claim", "sb", ["alice", True]])
        bystander = Owner(self.rig)  # a connection of its own, no calls
        bystander.kill()
        time.sleep(0.5)  # a release would come within milliseconds
        self.assertEqual(self.c.get("State"), 3)
        self.assertNotIn("has left the bus", self.rig.stderr())
        owner.kill()
        self.assertTrue(state_becomes(self.rig, 1))

    def test_a_forged_departure_from_another_user_does_not_release(self):
        if shutil.which("runuser") is None or shutil.which("dbus-send") is None:
            self.skipTest("runuser or dbus-send is missing")
        owner = Owner(self.rig, ["Claim", "sb", ["alice", True]])
        daemon = self.c.raw_call("org.freedesktop.DBus", "GetNameOwner", "s", NAME, path="/org/freedesktop/DBus",
                                 dest="org.freedesktop.DBus")[0]
        forged = ["/org/freedesktop/DBus", "org.freedesktop.DBus.NameOwnerChanged",
                  "string:" + owner.name, "string:" + owner.name, "string:"]
        for dest in (["--dest=" + daemon], []):  # to the daemon alone, and to everyone
            with self.subTest(unicast=bool(dest)):
                sent = subprocess.run(["runuser", "-u", "nobody", "--", "dbus-send", "--bus=" + self.rig.bus.address,
                                       "--type=signal", *dest, *forged], capture_output=True, text=True, timeout=10)
                self.assertEqual(sent.returncode, 0, sent.stderr)
                time.sleep(0.5)
                self.assertEqual(self.c.get("State"), 3)
        self.assertNotIn("has left the bus", self.rig.stderr())
        owner.kill()
        self.assertTrue(state_becomes(self.rig, 1))


if __name__ == "__main__":
    harness.main()
