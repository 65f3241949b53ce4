#!/usr/bin/python3
"""Enrollment through the bus: EnrollStatus signals, the template file, the stop."""
import os
import stat
import unittest

import harness
from harness import Rig


def progress(*values):
    return [(2, '{"progress":%d}' % v) for v in values]


def sub(code, subcode):
    return (code, '{"subcode":%d}' % subcode)


COMPLETE = (0, "")


class Enrollment(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client

    def tearDown(self):
        self.rig.close()

    def statuses(self, count, uid="alice"):
        got = self.rig.signals.take(count)
        self.assertEqual({(s.member, s.id) for s in got}, {("EnrollStatus", uid)}, got)
        return [(s.code, s.msg) for s in got]

    def test_ten_stages_with_retries_and_the_file(self):
        self.c.call("Claim", "sb", "alice", True)
        # The enrollment is for the claimed user only.
        self.assertEqual(self.c.error("Enroll", "ss", "bob", "right-thumb"), "the device is claimed for another id")
        self.c.call("Enroll", "ss", "alice", "right-thumb")
        for cmd in [("RETRY", 100), ("RETRY", 101), ("SCAN", 7), ("SCAN", 7), ("RETRY", 102), ("RETRY", 103)]:
            self.rig.sim(*cmd)
        for _ in range(8):
            self.rig.sim("SCAN", 7)
        self.assertEqual(self.statuses(14), [sub(3, 1), sub(3, 3)] + progress(10, 20) + [sub(3, 6), sub(3, 4)]
                         + progress(30, 40, 50, 60, 70, 80, 90) + [COMPLETE])
        self.rig.wait_idle()
        self.assertEqual(self.rig.signals.settle(0.1), [])

        with open(os.path.join(self.rig.store, "alice", "right-thumb"), "rb") as f:
            data = f.read()
        self.assertEqual((len(data), data[:4]), (20, b"ZVFP"))
        self.assertFalse(os.path.exists(os.path.join(self.rig.store, "bob")))
        for d in ["..", ".", "alice"]:
            mode = os.stat(os.path.join(self.rig.store, d)).st_mode
            self.assertEqual(stat.S_IMODE(mode), 0o700, d)
        self.assertEqual(self.rig.client.fingers("alice"), ["right-thumb"])

    def test_fifteen_stages(self):
        self.rig.sim("SET_ENROLL_STAGES", 15)
        self.c.call("Claim", "sb", "alice", True)
        # Progress is truncated: 100/15 per sample.
        self.c.call("Enroll", "ss", "alice", "index")
        for _ in range(15):
            self.rig.sim("SCAN", 4)
        self.assertEqual(self.statuses(15), progress(6, 13, 20, 26, 33, 40, 46, 53, 60, 66, 73, 80, 86, 93)
                         + [COMPLETE])

    def test_failing_steps_end_the_enrollment(self):
        self.c.call("Claim", "sb", "alice", True)
        cases = [
            (("FAIL",), sub(1, 3)),
            (("ERROR", -5), sub(1, 1)),
            (("RESULT", 1), sub(1, 1)),   # a completion without a print
            (("RESULT", 42), sub(1, 1)),  # a result the library does not define
        ]
        for cmd, status in cases:
            with self.subTest(cmd=cmd):
                self.c.call("Enroll", "ss", "alice", "thumb")
                self.rig.sim("SCAN", 7)
                self.rig.sim(*cmd)
                self.assertEqual(self.statuses(2), progress(10) + [status])
                self.rig.wait_idle()
                self.assertEqual(self.rig.sim_status()["waiting"], "0")
                self.assertFalse(os.path.exists(os.path.join(self.rig.store, "alice", "thumb")))
        self.assertEqual(self.rig.signals.settle(0.1), [])

    def test_an_enrolled_finger_is_refused_and_the_enrollment_goes_on(self):
        self.c.call("Claim", "sb", "alice", True)
        self.rig.enroll("thumb", finger=7)
        self.c.call("Enroll", "ss", "alice", "index")
        self.rig.sim("SCAN", 7)
        for _ in range(10):
            self.rig.sim("SCAN", 8)
        self.assertEqual(self.statuses(11), [sub(3, 4)] + progress(10, 20, 30, 40, 50, 60, 70, 80, 90) + [COMPLETE])
        self.rig.wait_idle()
        self.assertEqual(self.c.fingers("alice"), ["thumb", "index"])

    def test_full_chip_store_runs_no_step(self):
        self.rig.sim("SET_MODULE", "MOC")
        self.c.call("Claim", "sb", "alice", True)
        self.rig.sim("SET_CHIP_COUNT", 10)
        self.c.call("Enroll", "ss", "alice", "thumb")
        self.assertEqual(self.statuses(1), [sub(1, 4)])
        self.rig.wait_idle()
        self.assertEqual(self.rig.signals.settle(0.2), [])
        self.assertEqual(self.rig.sim_status()["waiting"], "0")
        # One template less and the enrollment starts.
        self.rig.sim("SET_CHIP_COUNT", 9)
        self.c.call("Enroll", "ss", "alice", "thumb")
        self.rig.wait_capture()
        self.assertEqual(self.rig.signals.take(), [])
        self.c.call("StopEnroll")
        self.assertEqual(self.statuses(1), [sub(1, 1)])

    def test_stop_during_a_blocked_step(self):
        self.c.call("Claim", "sb", "alice", True)
        self.c.call("Enroll", "ss", "alice", "thumb")
        self.rig.sim("SCAN", 7)
        self.rig.signals.wait(1)
        self.rig.wait_capture()
        self.assertEqual(self.c.call("StopEnroll"), ())
        # The handler has ended before StopEnroll answered: its last report is already
        # here and the enrollment no longer counts as running.
        self.assertEqual([(s.code, s.msg) for s in self.rig.signals.now()], progress(10) + [sub(1, 1)])
        self.assertFalse(self.rig.busy())
        self.rig.signals.take()
        self.assertFalse(os.path.exists(os.path.join(self.rig.store, "alice", "thumb")))
        # Nothing to stop now; a new enrollment counts from its own first sample.
        self.assertEqual(self.c.call("StopEnroll"), ())
        self.assertIn("no enroll in process", self.rig.stderr())
        self.assertEqual([(s.code, s.msg) for s in self.rig.enroll("thumb", finger=7)],
                         progress(10, 20, 30, 40, 50, 60, 70, 80, 90) + [COMPLETE])

    def test_unclaimed_device_refuses_enrollment(self):
        # (It used to run an enrollment for no id, which reported a full store.)
        self.assertEqual(self.c.error("Enroll", "ss", "alice", "thumb"), "device not claimed")
        self.assertFalse(self.rig.busy())
        self.assertEqual(self.rig.signals.settle(0.2), [])

    def test_invalid_arguments_start_nothing(self):
        self.c.call("Claim", "sb", "alice", True)
        for uid, name in [("", "thumb"), ("alice", ""), ("alice", ".."), ("alice", "."), ("alice", "a/b")]:
            with self.subTest(id=uid, name=name):
                self.assertEqual(self.c.error("Enroll", "ss", uid, name), "invalid arguments")
        self.assertFalse(self.rig.busy())
        self.assertEqual(self.rig.signals.settle(0.2), [])
        self.assertFalse(os.path.exists(os.path.join(self.rig.store, "alice")))


if __name__ == "__main__":
    harness.main()
