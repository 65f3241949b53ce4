#!/usr/bin/python3
"""The PAM module against the real service, under pam_wrapper (no /etc/pam.d touched):
pamtester for what a person sees and the result, and a host program (tests/pam/pam_host.cpp)
for what the module leaves behind in the process that loaded it: threads, descriptors,
signal handlers, signal mask, environment, also across a fork. The sensor is released on
every way out."""
import glob
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Bus, Rig

PAM_ZV4471 = os.environ.get("PAM_ZV4471") or os.path.join(harness.SOURCE, "build/lib/pam_zv4471.so")
PAM_HOST = harness.program("ZV_PAM_HOST", "zv_pam_host")
PAM_WRAPPER = (glob.glob("/usr/lib/*/libpam_wrapper.so") + glob.glob("/usr/lib/libpam_wrapper.so") + [""])[0]
NSS_WRAPPER = (glob.glob("/usr/lib/*/libnss_wrapper.so") + glob.glob("/usr/lib/libnss_wrapper.so") + [""])[0]
# The module asks the user database: the tests' users, through nss_wrapper.
USERS = {"root": 0, "alice": 1000, "bob": 1001, "carol": 1002, harness.ALL_USERS: 1003}

SERVICE = "zv4471-test"
PLACE = "Place your finger on the sensor"
NO_MATCH = "No match, try again"
NO_MATCH_LAST = "No match"
TIME_UP = "Fingerprint time is up"
UNAVAILABLE = "pamtester: Authentication service cannot retrieve authentication info"
MAXTRIES = "pamtester: Have exhausted maximum number of retries for service"
ADVICE = [  # the library's retry results, and the advice the person gets for each
    (100, "finger not centered, try again"),
    (101, "scan too short, keep the finger on the sensor and try again"),
    (102, "finger not centered, try again"),
    (103, "lift the finger and try again"),
]


class Pam:
    """A PAM stack of one line, `auth required pam_zv4471.so ARGS bus=BUS`, for pam_wrapper,
    with the users of USERS (nss_wrapper). The module never takes the bus from the
    environment: the stack line names the test's bus (none: the system bus's socket)."""

    def __init__(self, env, workdir, args="debug", bus=None):
        self.dir = os.path.join(workdir, "pam.d")
        os.makedirs(self.dir, exist_ok=True)
        line = "%s bus=%s" % (args, bus) if bus else args
        with open(os.path.join(self.dir, SERVICE), "w") as f:
            f.write("auth required %s %s\n" % (PAM_ZV4471, line))
        with open(os.path.join(self.dir, "other"), "w") as f:  # libpam wants a fallback stack
            f.write("auth required pam_deny.so\n")
        passwd, group = os.path.join(self.dir, "passwd"), os.path.join(self.dir, "group")
        with open(passwd, "w") as f:
            for name, uid in USERS.items():
                f.write("%s:x:%d:%d::/nonexistent:/bin/sh\n" % (name, uid, uid))
        with open(group, "w") as f:
            for name, uid in USERS.items():
                f.write("%s:x:%d:\n" % (name, uid))
        self.env = dict(env, LD_PRELOAD=PAM_WRAPPER + " " + NSS_WRAPPER, PAM_WRAPPER="1",
                        PAM_WRAPPER_SERVICE_DIR=self.dir, NSS_WRAPPER_PASSWD=passwd, NSS_WRAPPER_GROUP=group)

    def start(self, argv):
        return subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def pamtester(self, user="alice"):
        return self.start(["pamtester", SERVICE, user, "authenticate"])

    def host(self, user="alice", *extra):
        return self.start([PAM_HOST, SERVICE, user, *extra])

    @staticmethod
    def finish(proc, timeout=60, log=False):
        """(status, stdout lines, stderr lines). pam_wrapper writes the module's log lines
        (PWRAP_...) to standard error: left out unless `log`."""
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise AssertionError("did not end; stdout %r stderr %r" % (out, err)) from None
        err = [line for line in err.splitlines() if log or not line.startswith("PWRAP_")]
        return proc.returncode, out.splitlines(), err


def skip_without_tools():
    missing = [p for p in (PAM_WRAPPER, NSS_WRAPPER, "/usr/bin/pamtester", PAM_ZV4471, PAM_HOST)
               if not p or not os.path.exists(p)]
    if missing:
        raise unittest.SkipTest("missing: %s (scripts/setup installs libpam-wrapper, libnss-wrapper and pamtester)"
                                % missing)


def enrolled_rig(user="alice"):
    """A Rig whose service has finger 7 enrolled for `user`, the sensor released."""
    rig = Rig()
    try:
        rig.sim("SET_ENROLL_STAGES", 1)
        rig.client.call("Claim", "sb", user, True)
        rig.enroll("thumb", 7)
        rig.client.call("Claim", "sb", user, False)
    except BaseException:
        rig.close()
        raise
    return rig


class WithService(unittest.TestCase):
    """alice has finger 7 enrolled."""

    def setUp(self):
        skip_without_tools()
        self.rig = enrolled_rig()

    def tearDown(self):
        self.rig.close()

    def pam(self, args="debug"):
        return Pam(self.rig.env, self.rig.dir, args, bus=self.rig.bus.address)

    def assertReleased(self):
        self.rig.wait_idle()
        self.assertEqual(self.rig.client.get("State"), 1)

    def scans(self, proc, *rounds, log=False):
        """Each round: waits for a blocked capture, then sends its simulator commands."""
        for commands in rounds:
            self.rig.wait_capture(timeout=20)
            for cmd in commands:
                self.rig.sim(*cmd)
        return Pam.finish(proc, log=log)

    def test_match(self):
        status, out, err = self.scans(self.pam().pamtester(), [("SCAN", 7)])
        self.assertEqual((status, out, err), (0, [PLACE, "pamtester: successfully authenticated"], []))
        self.assertReleased()

    def test_no_match_up_to_max_tries(self):
        for tries in (1, 3):
            with self.subTest(tries=tries):
                proc = self.pam("max-tries=%d" % tries).pamtester()
                status, out, err = self.scans(proc, *[[("SCAN", 9)]] * tries)
                self.assertEqual(status, 1)
                self.assertEqual(out, [PLACE])
                # The last no-match is said too; the tries are used up: PAM_MAXTRIES.
                self.assertEqual(err, [NO_MATCH] * (tries - 1) + [NO_MATCH_LAST, MAXTRIES])
                self.assertReleased()
        # A match on the last try is a match.
        proc = self.pam("max-tries=2").pamtester()
        status, out, err = self.scans(proc, [("SCAN", 9)], [("SCAN", 7)])
        self.assertEqual((status, err), (0, [NO_MATCH]))
        self.assertReleased()

    def test_retries_tell_the_advice_and_do_not_count(self):
        proc = self.pam("max-tries=1").pamtester()
        status, out, err = self.scans(proc, [("RETRY", code) for code, _ in ADVICE] + [("SCAN", 7)])
        self.assertEqual((status, err), (0, []))
        self.assertEqual(out, [PLACE] + [advice for _, advice in ADVICE] + ["pamtester: successfully authenticated"])
        self.assertReleased()

    def test_timeout_stops_and_releases(self):
        began = time.monotonic()
        status, out, err = Pam.finish(self.pam("timeout=1").pamtester())
        took = time.monotonic() - began
        self.assertEqual((status, out, err), (1, [PLACE], [TIME_UP, UNAVAILABLE]))
        self.assertLess(took, 10)
        self.assertReleased()

    def test_unavailable_without_fingers_or_with_the_sensor_claimed(self):
        # No finger enrolled: nothing is claimed, nobody is told to scan.
        status, out, err = Pam.finish(self.pam().pamtester("carol"))
        self.assertEqual((status, out, err), (1, [], [UNAVAILABLE]))
        self.assertReleased()
        # Claimed by someone else: refused at once, and their claim stays.
        c = self.rig.client
        c.call("Claim", "sb", "bob", True)
        status, out, err = Pam.finish(self.pam().pamtester())
        self.assertEqual((status, out, err), (1, [], [UNAVAILABLE]))
        self.assertEqual(c.get("State"), 3)
        self.assertIsNone(c.error("Claim", "sb", "bob", False))
        # A failing sensor step ends the attempt.
        proc = self.pam().pamtester()
        status, out, err = self.scans(proc, [("ERROR", -5)])
        self.assertEqual((status, out, err), (1, [PLACE], [UNAVAILABLE]))
        self.assertReleased()

    def test_sensor_unplugged(self):
        # (Without a sensor at start the service does not stay on the bus: service absent.)
        # The claim goes through, but the device no longer answers for its state: the
        # attempt ends, and the claim is released all the same.
        self.rig.unplug()
        status, out, err = Pam.finish(self.pam().pamtester())
        self.assertEqual((status, out, err), (1, [], [UNAVAILABLE]))
        self.rig.replug()
        self.assertReleased()
        self.assertIsNone(self.rig.proc.poll())

    def test_host_keeps_its_threads_descriptors_and_signals_also_across_fork(self):
        proc = self.pam().host("alice", "--fork")
        # The parent's authentication, then the child's.
        status, out, err = self.scans(proc, [("SCAN", 7)], [("SCAN", 7)])
        self.assertEqual(status, 0, (out, err))
        self.assertEqual(out, ["info: " + PLACE, "result: PAM_SUCCESS", "child info: " + PLACE, "child result: PAM_SUCCESS"])
        self.assertReleased()

    def test_host_as_a_setuid_program(self):
        # Real user id nobody, effective root (su): the bus knows the process as root.
        proc = self.pam().host("alice", "--real-uid", "65534")
        status, out, err = self.scans(proc, [("SCAN", 7)])
        self.assertEqual((status, out), (0, ["info: " + PLACE, "result: PAM_SUCCESS"]), err)
        self.assertReleased()

    def test_host_with_a_failing_conversation(self):
        # At the first message (before any scan), and at the "No match" message.
        for fail_at, rounds in ((1, []), (2, [[("SCAN", 9)]])):
            with self.subTest(fail_at=fail_at):
                proc = self.pam("max-tries=3").host("alice", "--fail-conv-at", str(fail_at))
                status, out, err = self.scans(proc, *rounds)
                self.assertEqual(status, 0, (out, err))
                self.assertEqual(out[-2:], ["conversation fails", "result: PAM_CONV_ERR"])
                self.assertReleased()

    def test_host_after_timeout_and_without_fingers(self):
        for user, args, result in (("alice", "timeout=0.5", "PAM_AUTHINFO_UNAVAIL"),
                                   ("carol", "", "PAM_AUTHINFO_UNAVAIL")):
            with self.subTest(user=user):
                status, out, err = Pam.finish(self.pam(args).host(user))
                self.assertEqual(status, 0, (out, err))
                self.assertEqual(out[-1], "result: " + result)
                self.assertReleased()


    def test_outcome_always_logged_steps_only_with_debug(self):
        # pam_wrapper takes the module's pam_syslog lines to standard error at its trace
        # level, with their priority: "SYSLOG(5)" notice, 4 warning, 3 err.
        for user, args, rounds, outcome in (
                ("carol", "", [], "SYSLOG(5): fingerprint for user carol (rhost= tty=): no finger enrolled"),
                ("alice", "timeout=0.5", [], "SYSLOG(5): fingerprint for user alice (rhost= tty=): time is up"),
                ("alice", "max-tries=1", [[("SCAN", 9)]],
                 "SYSLOG(4): fingerprint for user alice (rhost= tty=): no match in 1 tries"),
                ("alice", "", [[("SCAN", 7)]], "SYSLOG(5): fingerprint for user alice (rhost= tty=): match")):
            for debug in (True, False):
                with self.subTest(user=user, args=args, debug=debug):
                    pam = self.pam(args + (" debug" if debug else ""))
                    pam.env["PAM_WRAPPER_DEBUGLEVEL"] = "4"
                    status, out, err = self.scans(pam.pamtester(user), *rounds, log=True)
                    self.assertTrue(any(outcome in line for line in err), err)
                    if user == "alice":
                        self.assertEqual(any("finger(s) enrolled for alice" in line for line in err), debug, err)
                    self.assertReleased()


class WithoutService(unittest.TestCase):
    def setUp(self):
        skip_without_tools()

    def test_service_absent(self):
        with Bus() as bus:
            pam = Pam(os.environ, bus.dir, bus=bus.address)
            status, out, err = Pam.finish(pam.pamtester())
            self.assertEqual((status, out, err), (1, [], [UNAVAILABLE]))
            status, out, err = Pam.finish(pam.host())
            self.assertEqual((status, out), (0, ["result: PAM_AUTHINFO_UNAVAIL"]))
        # No bus at all.
        workdir = tempfile.mkdtemp(prefix="zv-pam-")
        try:
            pam = Pam(os.environ, workdir, bus="unix:path=/nonexistent/zv-bus")
            status, out, err = Pam.finish(pam.host())
            self.assertEqual((status, out), (0, ["result: PAM_AUTHINFO_UNAVAIL"]))
        finally:
            shutil.rmtree(workdir, ignore_errors=True)



if __name__ == "__main__":
    if os.environ.get("ZV_SANITIZE"):
        # pam_wrapper loads libpam with RTLD_DEEPBIND, which the sanitizer runtime refuses
        # to load beside it; the module's tests run in the normal build.
        print("skipped: pam_wrapper cannot load libpam under the sanitizers (RTLD_DEEPBIND)")
        raise SystemExit(77)
    harness.main()
