#!/usr/bin/python3
"""Faults around an enrollment: the simulated sensor failing at random points, stop storms
from many clients, and a client that vanishes mid-enrollment."""
import os
import random
import signal
import subprocess
import threading
import unittest

import harness
from harness import ZV4471CTL, Rig

STAGES = 3
RETRY_SUBCODE = {100: 1, 101: 3, 102: 6, 103: 4}


def sub(code, subcode):
    return (code, '{"subcode":%d}' % subcode)


def progress(samples):
    return (2, '{"progress":%d}' % (samples * 100 // STAGES))


COMPLETE = (0, "")
STOPPED = sub(1, 1)    # a stop, a library error, a result outside the interface
FAILED = sub(1, 3)     # the library's failure


class SensorFailures(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client
        self.rig.sim("SET_ENROLL_STAGES", STAGES)
        self.c.call("Claim", "sb", "alice", True)

    def tearDown(self):
        self.rig.close()

    def test_random_failures_end_each_enrollment_once(self):
        """Enrollments fed random sensor events (good and foreign samples, retries, library
        failures and errors, stops): each event gives the one status it must, each
        enrollment ends exactly once, and only completed ones leave a file. (Results outside
        the library's set end an enrollment too, test_enroll.py, but leave the library's own
        enrollment unfinished, so they do not mix with this model of it.)"""
        rng = random.Random(4471)
        events = [("main", 8), ("other", 2), ("retry", 3), ("fail", 1), ("error", 1), ("stop", 1)]
        enrolled = []
        for k in range(24):
            name = "f%d" % k
            main, other = 1000 + k, 2000 + k
            self.c.call("Enroll", "ss", "alice", name)
            finger, samples, got, want = None, 0, [], []
            while not want or want[-1][0] in (2, 3):
                kind = rng.choices([e for e, _ in events], [w for _, w in events])[0]
                if kind in ("main", "other"):
                    scanned = main if kind == "main" else other
                    self.rig.sim("SCAN", scanned)
                    if finger is None or finger == scanned:
                        finger, samples = scanned, samples + 1
                        want.append(COMPLETE if samples == STAGES else progress(samples))
                    else:
                        want.append(sub(3, RETRY_SUBCODE[100]))
                elif kind == "retry":
                    result = rng.choice(sorted(RETRY_SUBCODE))
                    self.rig.sim("RETRY", result)
                    want.append(sub(3, RETRY_SUBCODE[result]))
                elif kind == "fail":
                    self.rig.sim("FAIL")
                    want.append(FAILED)
                elif kind == "error":
                    self.rig.sim("ERROR", rng.choice([-1, -5, -110]))
                    want.append(STOPPED)
                else:
                    self.rig.wait_capture()
                    self.c.call("StopEnroll")
                    want.append(STOPPED)
                got += self.rig.signals.take(1)
            with self.subTest(enrollment=k):
                self.assertEqual([(s.member, s.id) for s in got], [("EnrollStatus", "alice")] * len(got))
                self.assertEqual([s[2:] for s in got], want)
                self.rig.wait_idle()
                self.assertEqual(self.rig.signals.settle(0.05), [])
                self.assertEqual(self.rig.sim_status()["waiting"], "0")
                if want[-1] == COMPLETE:
                    enrolled.append(name)
                self.assertEqual(sorted(os.listdir(os.path.join(self.rig.store, "alice"))
                                        if os.path.isdir(os.path.join(self.rig.store, "alice")) else []),
                                 sorted(enrolled))
        self.assertGreater(len(enrolled), 3)
        self.assertLess(len(enrolled), 24)
        self.assertEqual(self.c.fingers("alice"), enrolled)

    def test_stop_storm_from_many_clients(self):
        """Eight clients call StopEnroll over and over while enrollments start and samples
        arrive: every enrollment ends once, every call is answered, nothing hangs."""
        conns = [harness.Client(self.rig.bus.connect()) for _ in range(8)]
        stop = threading.Event()
        answers = []

        def storm(client):
            while not stop.is_set():
                answers.append(client.error("StopEnroll"))

        threads = [threading.Thread(target=storm, args=(cl,)) for cl in conns]
        for t in threads:
            t.start()
        try:
            # At least 15 enrollments, and on until the storm has made 100 calls.
            k = 0
            while k < 15 or len(answers) < 100:
                self.assertLess(k, 200, "the stop storm made %d calls" % len(answers))
                self.c.call("Enroll", "ss", "alice", "s%d" % k)
                # Samples race the stops: an enrollment completes, or a stop ends it.
                for _ in range(STAGES):
                    try:
                        self.rig.sim("SCAN", 3000 + k)
                    except harness.SimError:
                        break
                harness.wait_until(lambda: any(s[2] in (0, 1) for s in self.rig.signals.now()), 30,
                                   "the enrollment's end")
                got = self.rig.signals.take()
                finals = [s for s in got if s.code in (0, 1)]
                self.assertEqual(len(finals), 1, got)
                self.assertIn(finals[0][2:], [COMPLETE, STOPPED])
                self.assertEqual(got[-1], finals[0])
                k += 1
                self.rig.sim("CLEAR")
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(set(answers), {None})
        self.rig.wait_idle()
        self.assertEqual(self.rig.signals.settle(0.2), [])
        # Whatever ended how, only whole templates are stored, and the service goes on.
        for name in os.listdir(os.path.join(self.rig.store, "alice")) if os.path.isdir(
                os.path.join(self.rig.store, "alice")) else []:
            self.assertRegex(name, r"^s\d+$")
        self.rig.sim("SET_ENROLL_STAGES", STAGES)
        self.rig.enroll("last", finger=4000)
        self.assertIn("last", self.c.fingers("alice"))

    def test_failed_template_refresh_keeps_the_old_file(self):
        """A match whose template refresh fails in the library: the match counts, the old
        file stays as it was; the next match refreshes it."""
        self.rig.enroll("thumb", finger=7)
        path = os.path.join(self.rig.store, "alice", "thumb")
        with open(path, "rb") as f:
            before = f.read()
        for fail, generation in [(True, 0), (False, 1)]:
            if fail:
                self.rig.sim("FAIL_NEXT", "update")
            self.c.call("Verify", "s", "any")
            self.rig.sim("SCAN", 7)
            self.assertEqual(self.rig.signals.take(1), [("VerifyStatus", "alice", 0, "")])
            self.rig.wait_idle()
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual((data[:12], data[12:16]), (before[:12], generation.to_bytes(4, "little")))


class VanishingClient(unittest.TestCase):
    def test_client_killed_mid_enrollment(self):
        """zv4471ctl killed (SIGKILL) mid-enrollment: its connection leaves the bus, and its
        claim ends with it: the enrollment is stopped, the sensor released, and the next
        client can claim and enroll at once. No file is left of the lost enrollment. (The
        claim used to stay, with the enrollment running on, until another client's Claim
        stopped it and someone released it.)"""
        with Rig() as rig:
            c = rig.client
            ctl = subprocess.Popen([ZV4471CTL, "enroll", "alice", "thumb"], env=rig.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
            try:
                rig.wait_capture()
                rig.sim("SCAN", 1)
                self.assertEqual(rig.signals.take(1), [("EnrollStatus", "alice", 2, '{"progress":10}')])
                ctl.send_signal(signal.SIGKILL)
                ctl.wait(10)
            finally:
                ctl.kill()
                ctl.communicate()
            self.assertEqual(rig.signals.take(1), [("EnrollStatus", "alice", 1, '{"subcode":1}')])
            harness.wait_until(lambda: c.get("State") == 1, 5, "the claim to end with its owner")
            self.assertFalse(rig.busy())
            self.assertFalse(os.path.exists(os.path.join(rig.store, "alice", "thumb")))
            # Another client claims at once and enrolls.
            self.assertIsNone(c.error("Claim", "sb", "bob", True))
            rig.enroll("thumb", finger=2)
            self.assertEqual(c.fingers("bob"), ["thumb"])
            self.assertFalse(os.path.exists(os.path.join(rig.store, "alice")))
            self.assertIsNone(rig.proc.poll())

    def test_callers_gone_before_their_answers(self):
        """Clients (root) that send calls and close their connections at once (slow calls
        among them: a Claim that waits out the enroll-mode recovery): a call the service
        reads while its caller is still there takes effect (a stop, the recovery), one read
        after the bus has forgotten the caller is refused (nobody to act for), the answers
        to nobody are dropped, and the service goes on."""
        with Rig() as rig:
            c = rig.client
            c.call("Claim", "sb", "alice", True)
            c.call("Enroll", "ss", "alice", "thumb")
            rig.wait_capture()
            from gi.repository import Gio, GLib
            for k in range(20):
                conn = rig.bus.connect()
                for method, sig, args in [("Claim", "sb", ("bob", True)), ("ListFingers", "s", ("alice",)),
                                          ("StopEnroll", "", ()), ("Verify", "s", ("any",))]:
                    conn.call(harness.NAME, harness.PATH, harness.IFACE, method,
                              GLib.Variant("(%s)" % sig, args) if sig else None, None,
                              Gio.DBusCallFlags.NONE, 5000, None, None, None)
                conn.flush_sync(None)
                conn.close_sync(None)
            # Stopped by one of them, or else by its owner now: either way once.
            self.assertIsNone(c.error("StopEnroll"))
            rig.wait_idle()
            got = rig.signals.take()
            self.assertEqual(got, [("EnrollStatus", "alice", 1, '{"subcode":1}')])
            self.assertEqual(c.get("State"), 3)
            self.assertIsNone(rig.proc.poll())
            self.assertIsNone(c.error("Claim", "sb", "", False))
            self.assertEqual(c.get("State"), 1)


if __name__ == "__main__":
    harness.main()
