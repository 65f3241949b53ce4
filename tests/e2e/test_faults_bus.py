#!/usr/bin/python3
"""The bus daemon killed: every client's pending call fails at once, and zv4471d, which
has no orderly stop of its own and does not end when it loses the bus, finishes what runs
and stays idle (no busy loop, no thread left behind, no crash) until it is terminated."""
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


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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

    def assertIdleWithoutBus(self, threads):
        """zv4471d goes on without its bus: no more than `threads` threads, no busy loop,
        and it ends on SIGTERM (no SIGKILL needed)."""
        pid = self.rig.daemon_pid()
        harness.wait_until(lambda: self.rig.status()["Threads"] <= threads, 30, "the call threads to end", step=0.2)
        before = cpu_seconds(pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(pid) - before, 0.2)
        self.assertIsNone(self.rig.proc.poll())
        os.kill(pid, signal.SIGTERM)
        self.rig.wait_exit(4)  # umockdev-run ends with its child

    def test_bus_killed_with_calls_pending(self):
        idle = self.rig.status()["Threads"]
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
        self.assertIdleWithoutBus(idle + 1)

    def test_an_enrollment_outlives_its_bus(self):
        """The enrollment that runs when the bus goes on to its end; its statuses cannot be
        sent (a warning each), its template is stored."""
        c = self.rig.client
        self.rig.sim("SET_ENROLL_STAGES", 3)
        c.call("Claim", "sb", "alice", True)
        idle = self.rig.status()["Threads"]
        c.call("Enroll", "ss", "alice", "thumb")
        self.rig.sim("SCAN", 1)
        self.assertEqual(self.rig.signals.take(1), [("EnrollStatus", "alice", 2, '{"progress":33}')])
        self.kill_bus()
        self.rig.sim("SCAN", 1)
        self.rig.sim("SCAN", 1)
        harness.wait_until(lambda: os.path.exists(os.path.join(self.rig.store, "alice", "thumb")), 10,
                           "the template")
        harness.wait_until(lambda: self.rig.stderr().count("emit EnrollStatus: ") == 2, 10, "the lost signals")
        self.assertIdleWithoutBus(idle)


if __name__ == "__main__":
    harness.main()
