#!/usr/bin/python3
"""Who may call what for whom, against the real daemon on a private bus with the packaged
policy and a test authority in polkitd's place (test_authority.py).

The daemon and the bus see a user database of their own (bind-mounted in their mount
namespaces; the host's is untouched): alice, bob, mallory, and a user whose name "2001" is
alice's uid. The callers are processes of those
uids (setpriv), each on a connection of its own; uid 2999 has no user. Root is asked
nothing of polkit."""
import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import ALL_USERS, Authority, Bus, Rig, UserCaller

ROOT, ALICE, BOB, MALLORY, DIGITS, NOUSER = 0, 2001, 2002, 2003, 2004, 2999
USERS = {"alice": ALICE, "bob": BOB, "mallory": MALLORY, "2001": DIGITS}
ERR = "com.zezovavaro.fprint.zv4471.Error."
DENIED, UNAVAILABLE, NOT_OWNER = ERR + "PermissionDenied", ERR + "AuthorizationUnavailable", ERR + "NotClaimOwner"
VERIFY, ENROLL, MANAGE = ("com.zezovavaro.fprint.zv4471." + a for a in ("verify", "enroll", "manage"))


class Base(unittest.TestCase):
    answer = "yes"

    def setUp(self):
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv (util-linux) is missing")
        # The bus knows uid 2999 (it refuses connections of uids it cannot find); the daemon does not.
        self.bus = Bus(users=dict(USERS, ghost=NOUSER))
        self.addCleanup(self.bus.close)
        self.authority = Authority(self.bus, self.answer)
        self.addCleanup(self.authority.close)
        self.rig = Rig(bus=self.bus, users=USERS)
        self.addCleanup(self.rig.close)
        self.callers = {}

    def caller(self, uid, second=False):
        key = (uid, second)
        if key not in self.callers:
            self.callers[key] = UserCaller(self.bus, uid)
            self.addCleanup(self.callers[key].close)
        return self.callers[key]

    def enroll_as_root(self, uid, finger_name, finger):
        c = self.rig.client
        c.call("Claim", "sb", uid, True)
        self.rig.enroll(finger_name, finger)
        c.call("Claim", "sb", uid, False)


class Callers(Base):
    def test_callers_by_methods_by_ids(self):
        """Every caller with every method that takes an id, for each kind of id: refused by
        the daemon (and how), or let through to the device (whatever it answers then), and
        which polkit action was asked."""
        self.enroll_as_root("bob", "index", 5)
        self.authority.set(answer="yes", actions={MANAGE: "no"})
        manage_no = ("denied", "not authorized: " + MANAGE)
        root_only = ("denied", "not authorized: the all-users id is for root only")
        unknown = ("denied", "not authorized: the caller's user is unknown")
        invalid = ("failed", "invalid arguments")
        # (caller uid, id, expected outcome, action asked for a verify-kind / enroll-kind call)
        rows = [
            (ROOT, "alice", "through", None, None),
            (ROOT, "2001", "through", None, None),
            (ROOT, ALL_USERS, "through", None, None),
            (ALICE, "alice", "through", VERIFY, ENROLL),
            (ALICE, "2001", manage_no, MANAGE, MANAGE),  # the NAME of uid 2004, not alice's uid
            (ALICE, "bob", manage_no, MANAGE, MANAGE),
            (ALICE, "2002", manage_no, MANAGE, MANAGE),
            (ALICE, "carol", manage_no, MANAGE, MANAGE),  # no such user: the same answer as for bob
            (ALICE, ALL_USERS, root_only, None, None),
            (ALICE, "a/b", invalid, None, None),
            (ALICE, "..", invalid, None, None),
            (MALLORY, "2003", "through", VERIFY, ENROLL),
            (MALLORY, "mallory", "through", VERIFY, ENROLL),
            (MALLORY, "alice", manage_no, MANAGE, MANAGE),
            (MALLORY, ALL_USERS, root_only, None, None),
            (DIGITS, "2001", "through", VERIFY, ENROLL),
            (DIGITS, "2004", "through", VERIFY, ENROLL),
            (NOUSER, "2999", unknown, None, None),
            (NOUSER, "alice", unknown, None, None),
        ]
        methods = [("ListFingers", "s", lambda i: (i,), VERIFY),
                   ("Claim", "sb", lambda i: (i, True), VERIFY),
                   ("RenameFinger", "sss", lambda i: (i, "nothing-here", "x"), ENROLL),
                   ("DeleteFinger", "ss", lambda i: (i, "nothing-here"), ENROLL),
                   ("DeleteAllFingers", "s", lambda i: (i + "-" if i in ("alice", "mallory") else i,), None)]
        for uid, ident, outcome, verify_action, enroll_action in rows:
            for method, sig, args, kind in methods:
                if method == "DeleteAllFingers" and outcome == "through":
                    continue  # would remove a user's store; covered by the unit tests
                with self.subTest(uid=uid, id=ident, method=method):
                    self.authority.clear()
                    c = self.caller(uid)
                    got = c.call(method, sig, *args(ident))
                    if "error" in got and got["error"] in (DENIED, UNAVAILABLE):
                        result = ("denied", got["text"])
                    elif "error" in got and got["text"] == "invalid arguments":
                        result = invalid
                    else:
                        result = "through"
                    self.assertEqual(result, outcome, got)
                    action = verify_action if kind == VERIFY else enroll_action
                    self.assertEqual([a for _, a, _ in self.authority.checks()], [action] if action else [])
                    if method == "Claim" and "ok" in got:
                        self.assertIsNone(c.error("Claim", "sb", ident, False))
        # Nothing of bob's was touched, and the refusals named no finger.
        self.assertEqual(list(self.rig.client.fingers("bob")), ["index"])

    def test_another_users_refusal_says_nothing_about_their_fingers(self):
        self.enroll_as_root("bob", "index", 5)
        self.authority.set(answer="no")
        m = self.caller(MALLORY)
        for method, sig, args in [("ListFingers", "s", ()), ("DeleteFinger", "ss", ("index",)),
                                  ("RenameFinger", "sss", ("index", "x")), ("Claim", "sb", (True,))]:
            with self.subTest(method=method):
                # bob has a finger, carol is nobody, 2002 is bob's uid: one answer for all.
                answers = {c.error(method, sig, who, *args) for who in ("bob", "carol", "2002") for c in [m]}
                self.assertEqual(answers, {(DENIED, "not authorized: " + MANAGE)})


class Ownership(Base):
    def test_only_the_owners_connection_uses_the_claim(self):
        alice, alice2, mallory = self.caller(ALICE), self.caller(ALICE, second=True), self.caller(MALLORY)
        self.assertIsNone(alice.error("Claim", "sb", "alice", True))
        self.assertIsNone(alice.error("Enroll", "ss", "alice", "thumb"))
        self.rig.sim("SCAN", 3)
        self.rig.signals.wait(1)
        for who in (mallory, alice2):
            for method, sig, args in [("Enroll", "ss", ("alice", "index")), ("Verify", "s", ("any",)),
                                      ("StopEnroll", "", ()), ("StopVerify", "", ()), ("Claim", "sb", ("alice", False))]:
                with self.subTest(who=who.unique, method=method):
                    self.assertEqual(who.error(method, sig, *args), (NOT_OWNER, "the device is claimed by another caller"))
            self.assertEqual(who.error("Claim", "sb", "mallory", True)[1], "device has been claimed")
        # The owner's enrollment went on, untouched; Enroll is for the claimed id only.
        self.assertTrue(self.rig.busy())
        self.assertEqual(alice.error("Enroll", "ss", "2001", "index"), (NOT_OWNER, "the device is claimed for another id"))
        self.assertIsNone(alice.error("StopEnroll"))
        # Enroll and Verify without a claim are refused; root may release another's claim.
        self.assertIsNone(self.rig.client.error("Claim", "sb", "", False))
        self.assertEqual(self.rig.client.get("State"), 1)
        for method, sig, args in [("Enroll", "ss", ("alice", "index")), ("Verify", "s", ("any",))]:
            self.assertEqual(alice.error(method, sig, *args)[1], "device not claimed")

    def test_racing_claims_have_one_owner(self):
        users = [(ALICE, "alice"), (BOB, "bob"), (MALLORY, "mallory"), (DIGITS, "2004")]
        for round_ in range(3):
            callers = [(self.caller(uid), name) for uid, name in users]
            for c, name in callers:
                c.send("Claim", "sb", name, True)
            answers = [c.answer() for c, _ in callers]
            winners = [c for (c, _), a in zip(callers, answers) if "ok" in a]
            self.assertEqual(len(winners), 1, answers)
            self.assertEqual(sorted(a.get("text", "") for a in answers), [""] + ["device has been claimed"] * 3)
            self.assertIsNone(winners[0].error("Claim", "sb", "", False), round_)


class Departures(Base):
    def test_owner_killed_mid_enroll_and_mid_verify(self):
        self.enroll_as_root("alice", "index", 5)
        for method, args in [("Enroll", ("alice", "thumb")), ("Verify", ("any",))]:
            with self.subTest(method=method):
                alice = UserCaller(self.bus, ALICE)
                self.assertIsNone(alice.error("Claim", "sb", "alice", True))
                self.assertIsNone(alice.error(method, "ss" if method == "Enroll" else "s", *args))
                if method == "Enroll":
                    self.rig.sim("SCAN", 3)
                    self.rig.signals.wait(1)
                self.rig.wait_capture()
                alice.close()
                harness.wait_until(lambda: self.rig.client.get("State") == 1, 5, "the claim to end")
                self.rig.wait_idle()
                self.assertEqual(sorted(os.listdir(os.path.join(self.rig.store, "alice"))), ["index"])
                self.rig.signals.take()
        # The next claimant succeeds.
        self.assertIsNone(self.caller(BOB).error("Claim", "sb", "bob", True))

    def test_owner_killed_while_polkit_is_asked(self):
        self.authority.set(answer="slow")
        alice = UserCaller(self.bus, ALICE)
        alice.send("Claim", "sb", "alice", True, interactive=True)
        harness.wait_until(lambda: self.authority.checks(), 5, "the check")
        alice.close()
        harness.wait_until(lambda: [c for c in self.authority.calls() if c["call"] == "cancel"], 5, "the cancel")
        check = [c for c in self.authority.calls() if c["call"] == "check"][0]
        cancel = [c for c in self.authority.calls() if c["call"] == "cancel"][0]
        self.assertEqual(check["cancel"], cancel["cancel"])
        self.assertEqual(check["flags"], 1)
        self.assertEqual(self.rig.client.get("State"), 1)
        # The daemon answers others meanwhile, and the next claimant succeeds.
        self.authority.set(answer="yes")
        self.assertIsNone(self.caller(BOB).error("Claim", "sb", "bob", True))


class Polkit(Base):
    def test_answers_of_the_authority(self):
        alice = self.caller(ALICE)
        rows = [
            ("no", False, (DENIED, "not authorized: " + VERIFY)),
            ("challenge", False, (DENIED, "not authorized: %s needs authentication" % VERIFY)),
            ("challenge", True, (DENIED, "not authorized: %s needs authentication and no authentication agent answered"
                                 % VERIFY)),
            ("auth", False, (DENIED, "not authorized: %s needs authentication" % VERIFY)),
            ("auth", True, None),
            ("error", False, (UNAVAILABLE, "authorization unavailable: org.freedesktop.PolicyKit1.Error.Failed: "
                                           "the test authority fails")),
        ]
        for answer, interactive, expected in rows:
            with self.subTest(answer=answer, interactive=interactive):
                self.authority.set(answer=answer)
                self.authority.clear()
                got = alice.error("ListFingers", "s", "alice", interactive=interactive)
                if expected:
                    self.assertEqual(got, expected)
                else:  # let through: the store answers (alice has no fingers)
                    self.assertNotIn(got[0], (DENIED, UNAVAILABLE))
                self.assertEqual(self.authority.checks(), [(ALICE, VERIFY, 1 if interactive else 0)])

    def test_a_silent_authority_is_given_up_on(self):
        self.authority.set(answer="slow")
        alice, bob = self.caller(ALICE), self.caller(BOB)
        start = time.monotonic()
        alice.send("ListFingers", "s", "alice")
        # Other callers are answered meanwhile (root is never sent to polkit).
        self.assertIn("no such file or directory", self.rig.client.error("ListFingers", "s", "alice"))
        self.assertEqual(alice.answer(), {"error": UNAVAILABLE, "text": "authorization unavailable: polkit did not answer in time"})
        self.assertLess(time.monotonic() - start, 15)
        harness.wait_until(lambda: [c for c in self.authority.calls() if c["call"] == "cancel"], 5, "the cancel")
        del bob

    def test_no_polkit(self):
        self.authority.close()
        harness.wait_until(lambda: not self.rig.name_owned("org.freedesktop.PolicyKit1"), 5, "polkit to leave")
        self.assertEqual(self.caller(ALICE).error("ListFingers", "s", "alice"),
                         (UNAVAILABLE, "authorization unavailable: polkit is not running"))
        # Root does not need it.
        self.rig.client.call("Claim", "sb", "alice", True)
        self.assertEqual(self.rig.client.get("State"), 3)


class ScreenLocker(Base):
    """The PAM module in a process running as the user (a screen locker): pamtester under
    pam_wrapper, run as alice's or mallory's uid. alice has finger 7, bob finger 5."""

    def setUp(self):
        super().setUp()
        import test_pam
        test_pam.skip_without_tools()
        self.rig.sim("SET_ENROLL_STAGES", 1)
        self.enroll_as_root("alice", "thumb", 7)
        self.enroll_as_root("bob", "thumb", 5)
        work = os.path.join(self.bus.dir, "pam")  # the bus's directory is open to all
        os.makedirs(work)
        self.pam = test_pam.Pam(self.rig.env, work, "debug timeout=10", bus=self.bus.address)
        for root, dirs, files in os.walk(work):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        self.authority.set(answer="yes", actions={MANAGE: "no"})
        self.test_pam = test_pam

    def locker(self, uid, user, *scans):
        proc = self.pam.start(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                               "pamtester", self.test_pam.SERVICE, user, "authenticate"])
        for commands in scans:
            self.rig.wait_capture(timeout=20)
            for cmd in commands:
                self.rig.sim(*cmd)
        status, out, err = self.test_pam.Pam.finish(proc)
        harness.wait_until(lambda: self.rig.client.get("State") == 1, 5, "the release")
        return status, out + err

    def test_unlocks_with_the_users_finger_only(self):
        status, out = self.locker(ALICE, "alice", [("SCAN", 7)])
        self.assertEqual(status, 0, out)
        # Never with the interaction flag: a screen locker cannot answer a password agent.
        self.assertEqual(set(self.authority.checks()), {(ALICE, VERIFY, 0)})
        status, out = self.locker(ALICE, "alice", [("SCAN", 5)], [("SCAN", 5)], [("SCAN", 5)])
        self.assertNotEqual(status, 0, out)

    def test_mallory_cannot_verify_for_alice(self):
        self.authority.clear()
        status, out = self.locker(MALLORY, "alice")
        self.assertNotEqual(status, 0, out)
        self.assertIn(self.test_pam.UNAVAILABLE, out)
        self.assertEqual(self.authority.checks(), [(MALLORY, MANAGE, 0)])



class Ctl(Base):
    """zv4471ctl run by a user (not on a terminal: no interaction allowed)."""

    def ctl(self, uid, *args):
        run = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", harness.ZV4471CTL,
                              *args], env=self.rig.env, capture_output=True, text=True, timeout=60,
                             stdin=subprocess.DEVNULL)
        return run.returncode, run.stdout, run.stderr

    def test_a_user_on_their_own_id_and_the_refusals(self):
        self.authority.set(answer="yes", actions={ENROLL: "auth", MANAGE: "no"})
        self.enroll_as_root("alice", "index", 5)
        self.assertEqual(self.ctl(ALICE, "list", "alice"), (0, "index\n", ""))
        # Enrolling needs alice's password, and nobody can ask for it here: said, not waited for.
        status, out, err = self.ctl(ALICE, "enroll", "alice", "thumb")
        self.assertEqual(status, 7, (out, err))
        self.assertEqual(err.splitlines(), [
            "zv4471ctl: not authorized: %s needs authentication" % ENROLL,
            "zv4471ctl: no authentication agent asked for the password: run zv4471ctl on a terminal "
            "(it starts pkttyagent there) or in a desktop session with its authentication agent"])
        self.assertEqual(self.rig.client.get("State"), 1)
        # Another user's fingers: refused, and the same for a user without any.
        for who in ("alice", "carol"):
            self.assertEqual(self.ctl(MALLORY, "list", who), (7, "", "zv4471ctl: not authorized: %s\n" % MANAGE))
        self.assertEqual(self.ctl(MALLORY, "delete-all", "alice")[0], 7)
        self.assertEqual(list(self.rig.client.fingers("alice")), ["index"])
        # Nobody but root verifies over all users.
        self.assertEqual(self.ctl(ALICE, "verify", "--all-users")[2],
                         "zv4471ctl: not authorized: the all-users id is for root only\n")

    def test_on_a_terminal_polkit_may_ask_and_the_wait_is_said(self):
        """On a terminal the calls allow interaction (polkit may ask for the password), and a
        changing command says first that a password may be asked."""
        import pty
        self.authority.set(answer="no")
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe("setpriv", ["setpriv", "--reuid=%d" % ALICE, "--regid=%d" % ALICE, "--clear-groups",
                                   harness.ZV4471CTL, "delete", "alice", "thumb"], self.rig.env)
        out = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(fd)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 7, out)
        self.assertIn(b"zv4471ctl: this may need your password", out)
        self.assertIn(("zv4471ctl: not authorized: %s" % ENROLL).encode(), out)
        self.assertEqual(self.authority.checks(), [(ALICE, ENROLL, 1)])


if __name__ == "__main__":
    harness.main()
