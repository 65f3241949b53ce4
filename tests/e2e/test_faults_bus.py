#!/usr/bin/python3
"""The bus daemon killed: every client's pending call fails at once, and zv4471d ends with
status 1 and an error line in its log, so that the service manager starts it again (a
service left running without its bus would keep the sensor from everyone)."""
import os
import signal
import subprocess
import time
import unittest

from gi.repository import Gio, GLib

import harness
from harness import IFACE, NAME, PATH, ZV4471CTL, Bus, Rig
from load import reply_of

CLIENTS = 5


def outcome(conn, res):
    r = reply_of(conn, res)
    return "ok" if r.ok else "error reply" if r.name else "closed" if "closed" in r.local else r.local


class BusKilled(unittest.TestCase):
    def setUp(self):
        self.bus = Bus()
        self.rig = Rig(bus=self.bus)

    def tearDown(self):
        self.rig.close()
        self.bus.close()

    def kill_bus(self):
        self.bus.proc.send_signal(signal.SIGKILL)
        self.bus.proc.wait(10)

    def assertEndsWithoutBus(self):
        """zv4471d ends by itself, with status 1 and the reason in its log."""
        self.assertEqual(self.rig.wait_exit(10), 1)
        self.assertIn("lost the bus connection: ", self.rig.stderr())

    def test_bus_killed_with_calls_pending(self):
        # Every open fails for a while: the first Claim retries for seconds holding the
        # state lock, the other Claims wait for it; quick calls go between them. The
        # service's own client, zv4471ctl, waits for its Claim as well.
        self.rig.sim("FAIL_NEXT", "open", 6)
        replies = []
        conns = [self.bus.connect() for _ in range(CLIENTS)]
        for conn in conns:
            for method, sig, args in [("Claim", "sb", ("bob", True)), ("ListFingers", "s", ("alice",)),
                                      ("Claim", "sb", ("carol", True)), ("ListFingers", "s", ("bob",))]:
                conn.call(NAME, PATH, IFACE, method, GLib.Variant("(%s)" % sig, args), None,
                          Gio.DBusCallFlags.NONE, 30000, None,
                          lambda c, res, m=method: replies.append((m, outcome(c, res))))
        ctl = subprocess.Popen([ZV4471CTL, "enroll", "alice", "thumb"], env=self.rig.env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        try:
            harness.wait_until(lambda: self.rig.stderr().count("claimed: true") == 2 * CLIENTS + 1, 10,
                               "the claims to be running")
            self.kill_bus()
            started = time.monotonic()
            ctx = GLib.MainContext.default()
            while len(replies) < 4 * CLIENTS and time.monotonic() - started < 10:
                ctx.iteration(False) or time.sleep(0.01)
            # Every call has ended: the pending ones with the connection's end.
            self.assertEqual(len(replies), 4 * CLIENTS, replies)
            for method, got in replies:
                self.assertIn(got, ("closed",) if method == "Claim" else ("ok", "error reply", "closed"))
            # zv4471ctl gives up with its "cannot reach" status.
            self.assertEqual(ctl.wait(10), 4, ctl.stderr.read())
        finally:
            if ctl.poll() is None:
                ctl.kill()
            ctl.communicate()
        self.assertEndsWithoutBus()

    def test_an_enrollment_ends_with_its_bus(self):
        """An enrollment that runs when the bus goes ends with the process: nobody could be
        told its outcome. Nothing half-written is left in the store."""
        c = self.rig.client
        self.rig.sim("SET_ENROLL_STAGES", 3)
        c.call("Claim", "sb", "alice", True)
        c.call("Enroll", "ss", "alice", "thumb")
        self.rig.sim("SCAN", 1)
        self.assertEqual(self.rig.signals.take(1), [("EnrollStatus", "alice", 2, '{"progress":33}')])
        keeper = self.rig.keep_store()
        try:
            self.kill_bus()
            self.assertEndsWithoutBus()
            files = [f for _, _, names in os.walk(keeper.store) for f in names]
            self.assertEqual(files, [])
        finally:
            keeper.close()


if __name__ == "__main__":
    harness.main()
