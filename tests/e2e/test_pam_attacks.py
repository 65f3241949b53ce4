#!/usr/bin/python3
"""The PAM module tried as another local user would: in a real setuid host (pam_host
installed setuid root on a tmpfs of the test's own, run by nobody: AT_SECURE is set, as
for su), against the real service on a private bus with the packaged policy, and against
a fake bus (tests/e2e/fake_bus.py) that answers what the test wants, forges what it wants
and stalls where it wants.

- A bus named in the environment (a fake bus, a nonce-tcp: address that would read a file
  as root) is never used; the stack line's bus= is, and only a unix: one.
- Statuses that are not the module's own are not believed: forged by another user
  (unicast to the module's connection, or broadcast), sent before the reply to its Verify
  (stale), for another id.
- A bus or service that stops answering at any step: the module returns within its bound,
  and a SIGINT sent meanwhile reaches the host. Ctrl-C at the finger prompt goes on (the
  module gives up), and the host's handler never sees it.
- Nothing is asked for a remote login, with the lid closed, for an unknown user or for
  the id that stands for every user.
- A host killed while it holds the sensor does not lock the next login out.
"""
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import shutil

import harness
from fake_bus import FakeBus
from test_pam import PAM_HOST, PAM_ZV4471, PLACE, SERVICE, Pam, enrolled_rig, skip_without_tools

# A real user of every system (the setuid host's PAM user: nss_wrapper cannot be preloaded
# into a setuid program).
USER = "daemon"
# How long the module may take when a step stalls: the bus steps' bound (3 s) or the
# attempt's timeout (3 s in these tests), then stopping and releasing (3 s each at most),
# and the close; with room for a loaded machine.
STALL_BOUND = 15


def descendant_named(pid, name, timeout=10):
    """The process id of a descendant of `pid` whose command name is `name`."""
    def find():
        parent = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            parent[int(entry)] = (ppid, comm)
        for p, (_, comm) in parent.items():
            if comm != name:
                continue
            q = p
            while q in parent and q != pid:
                q = parent[q][0]
            if q == pid:
                return p
        return None
    return harness.wait_until(find, timeout, "process " + name)


class SetuidHost:
    """tests/pam/pam_host installed setuid root on a tmpfs mounted by the test (a private
    mount namespace, so no nosuid), run by nobody with an environment of the test's choice:
    the way su runs. The stack (pam_start_confdir) holds the module with `args`."""

    def __init__(self, args):
        self.dir = tempfile.mkdtemp(prefix="zv-pam-suid-")
        os.chmod(self.dir, 0o755)
        self.confdir = os.path.join(self.dir, "pam.d")
        os.makedirs(self.confdir)
        with open(os.path.join(self.confdir, SERVICE), "w") as f:
            f.write("auth required %s %s\n" % (PAM_ZV4471, args))
        with open(os.path.join(self.confdir, "other"), "w") as f:
            f.write("auth required pam_deny.so\n")
        self.mnt = os.path.join(self.dir, "bin")
        os.makedirs(self.mnt)
        os.chmod(self.mnt, 0o755)

    def start(self, user=USER, *extra, env=None, inside=""):
        """The host's process (unshare, then runuser, then the host). `inside`: shell
        commands run first in the host's mount namespace (as root)."""
        script = ('mount -t tmpfs -o mode=0755 zv-suid "$1" && cp "$2" "$1/pam_host" && chmod 4755 "$1/pam_host" && '
                  + (inside + " && " if inside else "") + 'shift 2 && exec runuser -u nobody -- "$@"')
        envs = ["%s=%s" % kv for kv in (env or {}).items()]
        argv = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script, "sh", self.mnt, PAM_HOST,
                "env", "-i", "PATH=/usr/bin:/bin", *envs,
                os.path.join(self.mnt, "pam_host"), SERVICE, user, "--confdir", self.confdir, "--ids", *extra]
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Lines:
    """A process's standard output, line by line, read by a thread (so the test can wait
    for a line and still collect the rest)."""

    def __init__(self, proc):
        self.proc, self.lines, self.cv = proc, [], threading.Condition()
        self.err = []
        self.threads = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=lambda: self.err.extend(proc.stderr.read().splitlines()), daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_for(self, text, timeout=20):
        with self.cv:
            if not self.cv.wait_for(lambda: any(text in l for l in self.lines), timeout):
                raise AssertionError("no %r in %r (stderr %r)" % (text, self.lines, self.err))

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError("did not end: %r %r" % (self.lines, self.err)) from None
        for t in self.threads:
            t.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, list(self.lines)


def result(lines):
    return [l for l in lines if l.startswith("result: ")]


class SetuidCase(unittest.TestCase):
    def setUp(self):
        skip_without_tools()
        self.work = tempfile.mkdtemp(prefix="zv-pam-attack-")
        os.chmod(self.work, 0o755)
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            h.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def host(self, args):
        h = SetuidHost(args)
        self.hosts.append(h)
        return h

    def assertSecure(self, lines):
        self.assertIn("ids: ruid=65534 euid=0 secure=1", lines)


class EnvironmentIgnored(SetuidCase):
    """The environment is the caller's: a setuid module must not take a bus from it."""

    def test_fake_bus_in_the_environment_is_not_used(self):
        with FakeBus(self.work, statuses=[{"id": USER}], user=USER) as fake:
            for args in ("timeout=3", "timeout=3 bus=unix:path=/nonexistent/zv-bus"):
                with self.subTest(args=args):
                    proc = self.host(args).start(env={"DBUS_SYSTEM_BUS_ADDRESS": fake.address})
                    status, lines = Lines(proc).finish()
                    self.assertSecure(lines)
                    self.assertEqual(result(lines), ["result: PAM_AUTHINFO_UNAVAIL"], lines)
                    self.assertEqual(fake.connections, 0)
            # The same fake bus named in the stack line (root's choice) is used: the fake works.
            proc = self.host("timeout=3 bus=" + fake.address).start()
            status, lines = Lines(proc).finish()
            self.assertEqual(result(lines), ["result: PAM_SUCCESS"], lines)

    def test_nonce_tcp_reads_no_file(self):
        secret = os.path.join(self.work, "secret")
        with open(secret, "w") as f:
            f.write("root's secret\n")
        os.chmod(secret, 0o600)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        port = listener.getsockname()[1]
        address = "nonce-tcp:host=127.0.0.1,port=%d,noncefile=%s" % (port, secret)
        try:
            for args, env in (("timeout=3", {"DBUS_SYSTEM_BUS_ADDRESS": address}),
                              ("timeout=3 bus=" + address, {})):
                with self.subTest(args=args, env=env):
                    proc = self.host(args).start(env=env)
                    status, lines = Lines(proc).finish()
                    self.assertSecure(lines)
                    self.assertEqual(result(lines), ["result: PAM_AUTHINFO_UNAVAIL"], lines)
                    with self.assertRaises(socket.timeout):
                        listener.accept()
        finally:
            listener.close()


class ForgedAndStale(SetuidCase):
    """Statuses that are not the module's own, against the real service and a fake one."""

    def test_forged_statuses_from_another_user_are_not_believed(self):
        rig = enrolled_rig(USER)
        c = rig.client
        try:
            forged = ["--type=signal", harness.PATH, harness.IFACE + ".VerifyStatus",
                      "string:" + USER, "int32:0", "string:"]
            for how in ("unicast", "broadcast"):
                with self.subTest(how=how):
                    proc = self.host("max-tries=1 timeout=20 bus=" + rig.bus.address).start()
                    out = Lines(proc)
                    out.wait_for("info: " + PLACE)
                    rig.wait_capture(timeout=20)
                    pid = descendant_named(proc.pid, "pam_host")
                    unique = self.unique_name_of(rig, pid)
                    dest = ["--dest=" + unique] if how == "unicast" else []
                    for _ in range(5):
                        sent = subprocess.run(["runuser", "-u", "nobody", "--", "dbus-send", "--system", *dest, *forged],
                                              env=dict(rig.env), capture_output=True, text=True, timeout=10)
                        self.assertEqual(sent.returncode, 0, sent.stderr)
                    time.sleep(0.5)
                    self.assertEqual(result(out.lines), [], out.lines)  # still waiting for a finger
                    rig.sim("SCAN", 9)  # the real finger: no match
                    status, lines = out.finish()
                    self.assertSecure(lines)
                    self.assertEqual(result(lines), ["result: PAM_MAXTRIES"], lines)
                    rig.wait_idle()
                    self.assertEqual(c.get("State"), 1)
            # The owner's real match is believed.
            proc = self.host("timeout=20 bus=" + rig.bus.address).start()
            out = Lines(proc)
            rig.wait_capture(timeout=20)
            rig.sim("SCAN", 7)
            status, lines = out.finish()
            self.assertEqual(result(lines), ["result: PAM_SUCCESS"], lines)
        finally:
            rig.close()

    @staticmethod
    def unique_name_of(rig, pid):
        conn = rig.conn
        names = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                               None, None, 0, 5000, None).unpack()[0]
        for n in names:
            if not n.startswith(":"):
                continue
            try:
                p = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixProcessID", harness.GLib.Variant("(s)", (n,)), None, 0, 5000,
                                   None).unpack()[0]
            except harness.GLib.Error:
                continue
            if p == pid:
                return n
        raise AssertionError("no connection of process %d" % pid)

    def test_only_the_owners_status_after_the_verify_reply_for_the_user(self):
        # Each case: the statuses the fake service sends around its reply to Verify, and
        # what the module makes of them (nothing believed: the time runs out).
        cases = [
            ("after the reply", [{}], "PAM_SUCCESS"),
            ("before the reply (stale)", [{"when": "before"}], "PAM_AUTHINFO_UNAVAIL"),
            ("from another connection", [{"sender": ":1.66"}], "PAM_AUTHINFO_UNAVAIL"),
            ("for another id", [{"id": "root"}], "PAM_AUTHINFO_UNAVAIL"),
            ("for the all-users id", [{"id": harness.ALL_USERS}], "PAM_AUTHINFO_UNAVAIL"),
            ("stale and forged, then the own no-match", [{"when": "before"}, {"sender": ":1.66"}, {"code": 1}],
             "PAM_MAXTRIES"),
        ]
        for what, statuses, expected in cases:
            with self.subTest(what=what):
                with FakeBus(self.work, statuses=statuses, user=USER) as fake:
                    proc = self.host("max-tries=1 timeout=2 bus=" + fake.address).start()
                    status, lines = Lines(proc).finish()
                    self.assertSecure(lines)
                    self.assertEqual(result(lines), ["result: " + expected], lines)
                    self.assertIn("Verify", fake.calls)


class Stalls(SetuidCase):
    """A bus or service that stops answering at one step."""

    STEPS = ["connect", "auth", "Hello", "AddMatch", "GetNameOwner", "ListFingers", "Claim", "Get", "Verify"]

    def test_each_step_is_bounded_and_sigint_reaches_the_host(self):
        for step in self.STEPS:
            with self.subTest(step=step):
                with FakeBus(self.work, stall_at=step, user=USER) as fake:
                    began = time.monotonic()
                    proc = self.host("timeout=3 bus=" + fake.address).start(USER, "--count-sigint")
                    out = Lines(proc)
                    out.wait_for("ids: ")
                    if step not in ("connect", "auth"):
                        harness.wait_until(lambda: step in fake.calls, 10, "the call " + step)
                    else:
                        time.sleep(0.5)
                    os.kill(descendant_named(proc.pid, "pam_host"), signal.SIGINT)
                    status, lines = out.finish()
                    took = time.monotonic() - began
                    self.assertEqual(status, 0, (lines, out.err))  # nothing left behind
                    self.assertEqual(result(lines), ["result: PAM_AUTHINFO_UNAVAIL"], lines)
                    self.assertIn("sigint: 1", lines)  # the host's, not the module's
                    self.assertLess(took, STALL_BOUND)

    def test_ctrl_c_at_the_finger_prompt_goes_on(self):
        # The fake service never sends a status: only Ctrl-C ends the wait before the
        # (long) timeout. The host's own handler does not see that SIGINT.
        with FakeBus(self.work, user=USER) as fake:
            began = time.monotonic()
            proc = self.host("timeout=60 bus=" + fake.address).start(USER, "--count-sigint")
            out = Lines(proc)
            out.wait_for("info: " + PLACE)
            os.kill(descendant_named(proc.pid, "pam_host"), signal.SIGINT)
            status, lines = out.finish()
            self.assertEqual(status, 0, (lines, out.err))  # handler and mask back as they were
            self.assertEqual(result(lines), ["result: PAM_AUTHINFO_UNAVAIL"], lines)
            self.assertIn("sigint: 0", lines)
            self.assertLess(time.monotonic() - began, 30)
            # Stopped and released on the way out.
            self.assertIn("Claim", fake.calls[fake.calls.index("StopVerify"):])

    def test_ctrl_c_in_a_host_with_the_default_action(self):
        # pamtester leaves SIGINT at its default (the process would end): it goes on.
        with FakeBus(self.work, user="alice") as fake:
            pam = Pam(os.environ, self.work, "timeout=60", bus=fake.address)
            # Line-buffered, so the prompt is seen while pamtester waits.
            proc = pam.start(["stdbuf", "-oL", "pamtester", SERVICE, "alice", "authenticate"])
            out = Lines(proc)
            out.wait_for(PLACE)
            os.kill(proc.pid, signal.SIGINT)
            status, lines = out.finish()
            self.assertEqual(status, 1, (lines, out.err))  # ended by itself: not by the signal
            self.assertIn("pamtester: Authentication service cannot retrieve authentication info", out.err)


class NotAsked(SetuidCase):
    """Logins the module falls through at once for, without a word to the service."""

    def test_remote_logins(self):
        with FakeBus(self.work, statuses=[{}], user=USER) as fake:
            for rhost, asked in (("", True), ("192.0.2.7", False), ("host.example", False), ("localhost", False),
                                 ("127.0.0.1", False), ("::1", False)):
                with self.subTest(rhost=rhost):
                    calls = len(fake.calls)
                    proc = self.host("timeout=3 bus=" + fake.address).start(USER, "--rhost", rhost, "--tty", "pts/3")
                    status, lines = Lines(proc).finish()
                    self.assertEqual(result(lines), ["result: " + ("PAM_SUCCESS" if asked else "PAM_AUTHINFO_UNAVAIL")],
                                     lines)
                    self.assertEqual(len(fake.calls) > calls, asked, fake.calls)

    def test_lid_closed(self):
        # The lid files the sensor layer reads, replaced in the host's mount namespace.
        def lid(state):
            hide_acpi = "{ [ ! -d /proc/acpi ] || mount -t tmpfs zv-acpi /proc/acpi; }"
            return (hide_acpi + " && mount -t tmpfs zv-platform /sys/devices/platform && "
                    "mkdir /sys/devices/platform/thinkpad_acpi && "
                    "echo %s > /sys/devices/platform/thinkpad_acpi/lid_state" % state)
        with FakeBus(self.work, statuses=[{}], user=USER) as fake:
            for state, args, asked in (("1", "", False), ("closed", "", False), ("1", "ignore-lid", True),
                                       ("0", "", True), ("open", "", True)):
                with self.subTest(state=state, args=args):
                    calls = len(fake.calls)
                    proc = self.host("timeout=3 %s bus=%s" % (args, fake.address)).start(USER, inside=lid(state))
                    status, lines = Lines(proc).finish()
                    self.assertEqual(result(lines), ["result: " + ("PAM_SUCCESS" if asked else "PAM_AUTHINFO_UNAVAIL")],
                                     (lines, proc.stderr))
                    self.assertEqual(len(fake.calls) > calls, asked, fake.calls)

    def test_unknown_user_and_the_all_users_id(self):
        # nss_wrapper's users (test_pam.USERS), so no setuid host here.
        with FakeBus(self.work, statuses=[{}], user="alice") as fake:
            for user, expected in (("mallory", "PAM_USER_UNKNOWN"), (harness.ALL_USERS, "PAM_AUTHINFO_UNAVAIL"),
                                   ("alice", "PAM_SUCCESS")):
                with self.subTest(user=user):
                    calls = len(fake.calls)
                    pam = Pam(os.environ, self.work, "timeout=3", bus=fake.address)
                    status, out, err = Pam.finish(pam.host(user))
                    self.assertEqual(out[-1:], ["result: " + expected], (out, err))
                    self.assertEqual(len(fake.calls) > calls, expected == "PAM_SUCCESS", fake.calls)


class KilledHost(unittest.TestCase):
    """A host killed while it holds the sensor: the next login works."""

    def setUp(self):
        skip_without_tools()
        self.rig = enrolled_rig()
        # The service releases a claim whose owner left the bus; a build without that
        # keeps the claim until root releases it.
        probe = self.rig.bus.connect()
        probe.call_sync(harness.NAME, harness.PATH, harness.IFACE, "Claim",
                        harness.GLib.Variant("(sb)", ("bob", True)), None, 0, 5000, None)
        probe.close_sync(None)
        try:
            harness.wait_until(lambda: self.rig.client.get("State") == 1, 3, "the claim to end with its owner")
        except TimeoutError:
            self.rig.client.call("Claim", "sb", "bob", False)
            self.rig.close()
            self.skipTest("this service keeps a claim after its owner left the bus")

    def tearDown(self):
        self.rig.close()

    def test_killed_mid_capture_then_the_next_login_works(self):
        for when in ("mid-capture", "after a no-match"):
            with self.subTest(when=when):
                pam = Pam(self.rig.env, self.rig.dir, "max-tries=3 timeout=30", bus=self.rig.bus.address)
                proc = pam.pamtester()
                self.rig.wait_capture(timeout=20)
                if when == "after a no-match":
                    self.rig.sim("SCAN", 9)
                    self.rig.wait_capture(timeout=20)
                proc.kill()
                proc.communicate()
                harness.wait_until(lambda: self.rig.client.get("State") == 1, 10, "the claim to be released")
                proc = pam.pamtester()
                self.rig.wait_capture(timeout=20)
                self.rig.sim("SCAN", 7)
                status, out, err = Pam.finish(proc)
                self.assertEqual(status, 0, (out, err))


if __name__ == "__main__":
    if os.environ.get("ZV_SANITIZE"):
        print("skipped: pam_wrapper cannot load libpam under the sanitizers (RTLD_DEEPBIND)")
        raise SystemExit(77)
    harness.main()
