#!/usr/bin/python3
"""Verification through the bus: VerifyStatus signals, the all-users mode, the stop."""
import unittest

import harness
from harness import ALL_USERS, Rig


def sub(code, subcode):
    return (code, '{"subcode":%d}' % subcode)


MATCH, NO_MATCH, STOPPED = (0, ""), (1, ""), sub(2, 1)


class Verification(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client
        self.rig.sim("SET_ENROLL_STAGES", 2)

    def tearDown(self):
        self.rig.close()

    def claim_and_enroll(self, uid, fingers):
        self.c.call("Claim", "sb", uid, True)
        for name, finger in fingers:
            self.rig.enroll(name, finger)

    def verify(self, *commands, count=None):
        """Verify with the queued sensor events; the (id, code, msg) of the signals."""
        self.c.call("Verify", "s", "any")
        for cmd in commands:
            self.rig.sim(*cmd)
        got = self.rig.signals.take(count or len(commands))
        self.assertEqual({s.member for s in got}, {"VerifyStatus"})
        self.rig.wait_idle()
        return [(s.id, s.code, s.msg) for s in got]

    def test_match_and_no_match_end_the_verification(self):
        self.claim_and_enroll("alice", [("thumb", 7), ("index", 8)])
        self.assertEqual(self.verify(("SCAN", 8)), [("alice",) + MATCH])
        self.assertEqual(self.verify(("SCAN", 9)), [("alice",) + NO_MATCH])
        self.assertEqual(self.verify(("FAIL",)), [("alice",) + NO_MATCH])
        self.assertEqual(self.rig.signals.settle(0.2), [])
        self.assertEqual(self.rig.sim_status()["waiting"], "0")

    def test_retries_go_on_until_a_result(self):
        self.claim_and_enroll("alice", [("thumb", 7)])
        got = self.verify(("RETRY", 100), ("RETRY", 101), ("RETRY", 102), ("RETRY", 103), ("SCAN", 7))
        self.assertEqual(got, [("alice",) + s for s in [sub(3, 2), sub(3, 1), sub(3, 2), sub(3, 3), MATCH]])

    def test_failing_steps(self):
        self.claim_and_enroll("alice", [("thumb", 7)])
        for cmd in [("ERROR", -5), ("RESULT", 42)]:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.verify(cmd), [("alice",) + STOPPED])

    def test_stop_during_a_blocked_step(self):
        self.claim_and_enroll("alice", [("thumb", 7)])
        self.c.call("Verify", "s", "any")
        self.rig.sim("RETRY", 101)
        self.rig.signals.wait(1)
        self.rig.wait_capture()
        self.assertEqual(self.c.call("StopVerify"), ())
        # Ended before StopVerify answered.
        self.assertEqual([(s.code, s.msg) for s in self.rig.signals.now()], [sub(3, 1), STOPPED])
        self.assertFalse(self.rig.busy())
        self.rig.signals.take()
        self.assertEqual(self.c.call("StopVerify"), ())
        self.assertIn("no verify in process", self.rig.stderr())
        self.assertEqual(self.verify(("SCAN", 7)), [("alice",) + MATCH])

    def test_all_users_mode_names_the_matched_user(self):
        self.claim_and_enroll("alice", [("thumb", 1)])
        self.c.call("Claim", "sb", "", False)
        self.claim_and_enroll("bob", [("thumb", 2), ("index", 3)])
        self.c.call("Claim", "sb", "", False)
        self.c.call("Claim", "sb", ALL_USERS, True)
        # Every step names the user it found: none for a retry, then bob.
        self.assertEqual(self.verify(("RETRY", 101), ("SCAN", 3)), [("unknow",) + sub(3, 1), ("bob",) + MATCH])
        # bob is the claimed user now: alice's finger is not in his gallery.
        self.assertEqual(self.verify(("SCAN", 1)), [("bob",) + NO_MATCH])
        # A new claim with the all-users id matches alice as well.
        self.c.call("Claim", "sb", "", False)
        self.c.call("Claim", "sb", ALL_USERS, True)
        self.assertEqual(self.verify(("SCAN", 1)), [("alice",) + MATCH])
        # After a no-match in all-users mode the user is "unknow", who has no fingers.
        self.c.call("Claim", "sb", "", False)
        self.c.call("Claim", "sb", ALL_USERS, True)
        self.assertEqual(self.verify(("SCAN", 9)), [("unknow",) + NO_MATCH])
        self.assertEqual(self.c.error("Verify", "s", "any"), "no any finger has enrolled")

    def test_all_users_match_of_a_long_multibyte_id(self):
        # 'a' and twenty 'é': 41 bytes. The id is cut to at most 36 bytes before a
        # character, so VerifyStatus goes out valid and the service stays on the bus.
        uid = "a" + "é" * 20
        self.claim_and_enroll(uid, [("thumb", 4)])
        self.c.call("Claim", "sb", "", False)
        self.c.call("Claim", "sb", ALL_USERS, True)
        self.assertEqual(self.verify(("SCAN", 4)), [("a" + "é" * 17,) + MATCH])
        self.assertEqual(self.c.call("ListFingers", "s", uid), (["thumb"],))

    def test_refused_requests_start_nothing(self):
        # Unclaimed: Verify and StopVerify refuse.
        self.assertEqual(self.c.error("Verify", "s", "any"), "device not claimed")
        self.assertEqual(self.c.error("StopVerify"), "device not claimed")
        self.c.call("Claim", "sb", "carol", True)
        self.assertEqual(self.c.error("Verify", "s", "any"), "no any finger has enrolled")
        self.rig.enroll("thumb", 7)
        self.assertEqual(self.c.error("Verify", "s", ""), "invalid arguments")
        self.assertFalse(self.rig.busy())
        self.assertEqual(self.rig.signals.settle(0.2), [])
        self.assertEqual(self.rig.sim_status()["waiting"], "0")


if __name__ == "__main__":
    harness.main()
