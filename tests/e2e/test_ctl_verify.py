#!/usr/bin/python3
"""zv4471ctl verify against the real service: match and no match in both forms, advice,
all-users mode, exit statuses, and the sensor released on every way out."""
import signal
import unittest

import harness
from ctl_support import Ctl, json_lines
from harness import Rig

ADVICE = {
    # the service's sub-code for each library retry result, and what the person is told
    100: (2, "finger not centered, try again"),
    101: (1, "scan too short, keep the finger on the sensor and try again"),
    102: (2, "finger not centered, try again"),
    103: (3, "lift the finger and try again"),
}


class Verify(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.ctl = Ctl(self.rig)
        self.rig.sim("SET_ENROLL_STAGES", 1)

    def tearDown(self):
        self.rig.close()

    def store(self, uid, fingers):
        c = self.rig.client
        c.call("Claim", "sb", uid, True)
        for name, finger in fingers:
            self.rig.enroll(name, finger)
        c.call("Claim", "sb", uid, False)

    def assertReleased(self):
        self.rig.wait_idle()
        self.assertEqual(self.rig.client.get("State"), 1)

    def verify(self, *commands, args=("verify", "alice")):
        proc = self.ctl.start(*args)
        self.rig.wait_capture()
        for cmd in commands:
            self.rig.sim(*cmd)
        result = Ctl.finish(proc)
        self.assertReleased()
        return result

    def test_match_and_no_match_in_plain_lines(self):
        self.store("alice", [("thumb", 7), ("index", 8)])
        started = "verifying alice: place a finger on the sensor"
        self.assertEqual(self.verify(("SCAN", 8)), (0, started + "\nmatch: alice\n", ""))
        self.assertEqual(self.verify(("SCAN", 9)), (1, started + "\nno match\n", ""))

    def test_match_and_no_match_as_json(self):
        self.store("alice", [("thumb", 7)])
        status, out, err = self.verify(("SCAN", 7), args=("verify", "--json", "alice"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json_lines(out), [
            {"event": "started", "operation": "verify", "user": "alice"},
            {"event": "match", "user": "alice", "code": 0, "id": "alice"},
        ])
        status, out, err = self.verify(("FAIL",), args=("verify", "--json", "alice"))
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(json_lines(out)[1:], [{"event": "no-match", "code": 1, "id": "alice"}])

    def test_advice_for_every_retry_the_service_sends(self):
        self.store("alice", [("thumb", 7)])
        retries = [("RETRY", r) for r in ADVICE]
        status, out, _ = self.verify(*retries, ("SCAN", 7))
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines()[1:], ["retry: " + advice for _, advice in ADVICE.values()]
                         + ["match: alice"])
        status, out, _ = self.verify(*retries, ("SCAN", 7), args=("verify", "--json", "alice"))
        self.assertEqual(status, 0)
        got = [(e["subcode"], e["advice"]) for e in json_lines(out) if e["event"] == "retry"]
        self.assertEqual(got, list(ADVICE.values()))

    def test_all_users_names_the_matched_user(self):
        self.store("alice", [("thumb", 7)])
        self.store("bob", [("index", 8)])
        status, out, err = self.verify(("SCAN", 8), args=("verify", "--all-users"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), ["verifying every user: place a finger on the sensor", "match: bob"])
        status, out, err = self.verify(("RETRY", 102), ("SCAN", 7), args=("verify", "--all-users", "--json"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json_lines(out), [
            {"event": "started", "operation": "verify", "all_users": True},
            {"event": "retry", "subcode": 2, "advice": ADVICE[102][1], "code": 3, "id": "unknow"},
            {"event": "match", "user": "alice", "code": 0, "id": "alice"},
        ])
        self.assertEqual(self.verify(("SCAN", 9), args=("verify", "--all-users"))[0], 1)

    def test_a_failing_step(self):
        self.store("alice", [("thumb", 7)])
        status, out, err = self.verify(("ERROR", -5))
        self.assertEqual((status, err), (3, ""))
        self.assertEqual(out.splitlines()[1:], ["failed: verification stopped, or the sensor reported an error"])

    def test_no_finger_enrolled(self):
        status, out, err = self.ctl.run("verify", "alice")
        self.assertEqual((status, out, err), (3, "", "zv4471ctl: no any finger has enrolled\n"))
        self.assertReleased()
        status, out, err = self.ctl.run("verify", "--json", "alice")
        self.assertEqual((status, err), (3, ""))
        self.assertEqual(json_lines(out), [{"event": "error", "message": "no any finger has enrolled"}])
        self.assertReleased()

    def test_timeout_and_interrupt_stop_and_release(self):
        self.store("alice", [("thumb", 7)])
        status, out, err = self.ctl.run("verify", "--timeout", "0.5", "alice")
        self.assertEqual((status, err), (5, ""))
        self.assertEqual(out.splitlines()[1:], ["timed out: verification stopped, sensor released"])
        self.assertReleased()
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                proc = self.ctl.start("verify", "--json", "--all-users")
                self.rig.wait_capture()
                self.rig.sim("RETRY", 101)
                seen = Ctl.read_until(proc, '"retry"')
                self.rig.wait_capture()
                proc.send_signal(sig)
                status, out, err = Ctl.finish(proc)
                out = seen + out
                self.assertEqual((status, err), (6, ""))
                self.assertEqual([e["event"] for e in json_lines(out)], ["started", "retry", "stopped"])
                self.assertEqual(json_lines(out)[-1], {"event": "stopped", "reason": "interrupted", "released": True})
                self.assertReleased()


if __name__ == "__main__":
    harness.main()
