#!/usr/bin/python3
"""zv4471ctl enroll against the real service: output in both forms, advice, exit statuses,
and the sensor released on every way out (timeout and interrupt included)."""
import os
import signal
import unittest

import harness
from ctl_support import Ctl, json_lines
from harness import Rig

STARTED = "enrolling thumb for alice: place the finger on the sensor, lift it, repeat until done"
ADVICE = {
    # the service's sub-code for each library retry result, and what the person is told
    100: (1, "scan too short, keep the finger on the sensor and try again"),
    101: (3, "same scan as before, shift the finger a little and try again"),
    102: (6, "finger not centered, try again"),
    103: (4, "already enrolled: use another finger"),
}


def progress_lines(*values):
    return ["progress %d%%" % v for v in values]


class Enroll(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.ctl = Ctl(self.rig)

    def tearDown(self):
        self.rig.close()

    def assertReleased(self):
        self.rig.wait_idle()
        self.assertEqual(self.rig.client.get("State"), 1)

    def enroll(self, *commands, args=("enroll", "alice", "thumb"), stages=None):
        """Runs the command; once a capture waits, feeds the simulator `commands`."""
        if stages:
            self.rig.sim("SET_ENROLL_STAGES", stages)
        proc = self.ctl.start(*args)
        self.rig.wait_capture()
        for cmd in commands:
            self.rig.sim(*cmd)
        return Ctl.finish(proc)

    def test_completion_with_advice_in_plain_lines(self):
        status, out, err = self.enroll(("RETRY", 102), ("SCAN", 3), ("RETRY", 100), ("SCAN", 3), ("SCAN", 3),
                                       stages=3)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [STARTED, "retry: finger not centered, try again"] + progress_lines(33)
                         + ["retry: scan too short, keep the finger on the sensor and try again"]
                         + progress_lines(66) + ["enrolled thumb for alice"])
        self.assertEqual(self.rig.client.fingers("alice"), ["thumb"])
        self.assertReleased()

    def test_completion_as_json(self):
        status, out, err = self.enroll(("SCAN", 3), ("RETRY", 101), ("SCAN", 3),
                                       args=("enroll", "--json", "alice", "thumb"), stages=2)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json_lines(out), [
            {"event": "started", "operation": "enroll", "user": "alice", "finger": "thumb"},
            {"event": "progress", "progress": 50, "code": 2, "id": "alice"},
            {"event": "retry", "subcode": 3, "advice": ADVICE[101][1], "code": 3, "id": "alice"},
            {"event": "completed", "user": "alice", "finger": "thumb", "code": 0, "id": "alice"},
        ])
        self.assertReleased()

    def test_advice_for_every_retry_the_service_sends(self):
        retries = [("RETRY", r) for r in ADVICE]
        status, out, _ = self.enroll(*retries, ("SCAN", 3), stages=1)
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[1:-1], ["retry: " + advice for _, advice in ADVICE.values()])
        status, out, _ = self.enroll(*retries, ("SCAN", 4), args=("enroll", "--json", "alice", "index"), stages=1)
        self.assertEqual(status, 0)
        retries = [(e["subcode"], e["advice"]) for e in json_lines(out) if e["event"] == "retry"]
        self.assertEqual(retries, list(ADVICE.values()))

    def test_a_finger_already_enrolled(self):
        self.enroll(("SCAN", 5), stages=1)
        # Finger 5 is stored for alice: scanning it again for another name is refused.
        status, out, _ = self.enroll(("SCAN", 5), ("SCAN", 6), args=("enroll", "alice", "index"), stages=1)
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[1:], ["retry: already enrolled: use another finger",
                                                "enrolled index for alice"])

    def test_on_a_terminal_the_bar_moves_in_place(self):
        self.rig.sim("SET_ENROLL_STAGES", 4)

        def feed():
            self.rig.wait_capture()
            for cmd in [("SCAN", 2), ("RETRY", 102), ("SCAN", 2), ("SCAN", 2), ("SCAN", 2)]:
                self.rig.sim(*cmd)

        status, out, err = self.ctl.run_on_terminal("enroll", "alice", "thumb", feed=feed)
        self.assertEqual((status, err), (0, ""))
        clear = "\r\x1b[K"
        bar = lambda n, p: "[" + "#" * n + "." * (30 - n) + "] %3d%%" % p  # noqa: E731
        self.assertEqual(out, STARTED + "\r\n" + clear + bar(7, 25) + clear + "retry: finger not centered, try again\r\n"
                         + clear + bar(7, 25) + clear + bar(15, 50) + clear + bar(22, 75) + clear + bar(30, 100)
                         + "\r\n" + "enrolled thumb for alice\r\n")

    def test_failures(self):
        cases = [
            (("FAIL",), 3, "failed: enrollment failed, start again"),
            (("ERROR", -5), 1, "failed: enrollment stopped, or the sensor reported an error"),
        ]
        for cmd, subcode, line in cases:
            with self.subTest(cmd=cmd):
                status, out, err = self.enroll(("SCAN", 3), cmd)
                self.assertEqual((status, err), (3, ""))
                self.assertEqual(out.splitlines(), [STARTED] + progress_lines(10) + [line])
                self.assertReleased()
                status, out, _ = self.enroll(cmd, args=("enroll", "--json", "alice", "thumb"))
                self.assertEqual(status, 3)
                self.assertEqual(json_lines(out)[1], {"event": "failed", "subcode": subcode, "message": line[8:],
                                                      "code": 1, "id": "alice"})
                self.assertReleased()

    def test_full_template_store(self):
        self.rig.sim("SET_MODULE", "MOC")
        self.rig.sim("SET_CHIP_COUNT", 10)
        status, out, _ = self.ctl.run("enroll", "alice", "thumb")
        self.assertEqual(status, 3)
        self.assertEqual(out.splitlines(), [STARTED, "failed: the sensor's template store is full: delete a finger first"])
        self.assertReleased()

    def test_timeout_stops_and_releases(self):
        status, out, err = self.ctl.run("enroll", "--timeout", "0.5", "alice", "thumb")
        self.assertEqual((status, err), (5, ""))
        self.assertEqual(out.splitlines(), [STARTED, "timed out: enrollment stopped, sensor released"])
        self.assertReleased()
        status, out, _ = self.ctl.run("enroll", "--json", "--timeout", "0.5", "alice", "thumb")
        self.assertEqual(status, 5)
        self.assertEqual(json_lines(out)[-1], {"event": "stopped", "reason": "timeout", "released": True})
        self.assertReleased()
        self.assertFalse(os.path.exists(os.path.join(self.rig.store, "alice", "thumb")))

    def test_interrupt_stops_and_releases(self):
        for sig, args in [(signal.SIGINT, ()), (signal.SIGTERM, ("--json",))]:
            with self.subTest(sig=sig):
                self.rig.sim("SET_ENROLL_STAGES", 3)
                proc = self.ctl.start("enroll", *args, "alice", "thumb")
                self.rig.wait_capture()
                self.rig.sim("SCAN", 4)
                # The interrupt comes once the progress has been shown.
                seen = Ctl.read_until(proc, "progress")
                self.rig.wait_capture()
                proc.send_signal(sig)
                status, out, err = Ctl.finish(proc)
                out = seen + out
                self.assertEqual((status, err), (6, ""))
                if args:
                    self.assertEqual([e["event"] for e in json_lines(out)], ["started", "progress", "stopped"])
                    self.assertEqual(json_lines(out)[-1], {"event": "stopped", "reason": "interrupted",
                                                           "released": True})
                else:
                    self.assertEqual(out.splitlines(), [STARTED] + progress_lines(33)
                                     + ["interrupted: enrollment stopped, sensor released"])
                self.assertReleased()

    def test_interrupt_while_the_claim_waits_for_the_sensor(self):
        # Discovery fails twice: the claim retries for about two seconds before it opens.
        self.rig.sim("FAIL_NEXT", "discover", 2)
        proc = self.ctl.start("enroll", "alice", "thumb")
        harness.wait_until(lambda: "retry claied" in self.rig.stdout(), 10, "the claim's first retry")
        proc.send_signal(signal.SIGINT)
        status, out, err = Ctl.finish(proc)
        self.assertEqual((status, err), (6, ""))
        # Nothing was started; the claim it waited for was given back.
        self.assertEqual(out.splitlines(), ["interrupted: sensor released"])
        self.assertReleased()

    def test_service_leaving_the_bus_ends_the_wait(self):
        for args in [(), ("--json",)]:
            with self.subTest(args=args):
                proc = self.ctl.start("enroll", *args, "alice", "thumb")
                self.rig.wait_capture()
                self.rig.stop()
                status, out, err = Ctl.finish(proc, timeout=10)
                self.assertEqual(status, 4)
                if args:
                    self.assertEqual(json_lines(out)[1:], [{"event": "error", "reachable": False,
                                     "message": "service not reachable: the service left the bus"}])
                else:
                    self.assertEqual((out, err), (STARTED + "\n",
                                     "zv4471ctl: service not reachable: the service left the bus\n"))
                self.rig.close()
                self.rig = Rig()
                self.ctl = Ctl(self.rig)

    def test_a_reader_that_goes_away_does_not_keep_the_claim(self):
        self.rig.sim("SET_ENROLL_STAGES", 2)
        proc = self.ctl.start("enroll", "alice", "thumb")
        proc.stdout.close()
        self.rig.wait_capture()
        self.rig.sim("SCAN", 3)
        self.rig.sim("SCAN", 3)
        self.assertEqual(proc.wait(10), 0)
        proc.stderr.close()
        self.assertEqual(self.rig.client.fingers("alice"), ["thumb"])
        self.assertReleased()

    def test_refusals_leave_the_other_claim_alone(self):
        self.rig.client.call("Claim", "sb", "bob", True)
        status, out, err = self.ctl.run("enroll", "alice", "thumb")
        self.assertEqual((status, out, err), (3, "", "zv4471ctl: device has been claimed\n"))
        status, out, err = self.ctl.run("enroll", "--json", "alice", "thumb")
        self.assertEqual((status, err), (3, ""))
        self.assertEqual(json_lines(out), [{"event": "error", "message": "device has been claimed"}])
        self.assertEqual(self.rig.client.get("State"), 3)
        self.rig.client.call("Claim", "sb", "bob", False)
        # A finger name the service refuses: the claim made for it is given back.
        status, out, err = self.ctl.run("enroll", "alice", "..")
        self.assertEqual((status, out, err), (3, "", "zv4471ctl: invalid arguments\n"))
        self.assertReleased()

    def test_sensor_that_does_not_open(self):
        self.rig.sim("FAIL_NEXT", "init")
        status, out, err = self.ctl.run("enroll", "alice", "thumb")
        self.assertEqual((status, out, err), (3, "", "zv4471ctl: the sensor could not be opened\n"))
        self.assertReleased()


if __name__ == "__main__":
    harness.main()
