#!/usr/bin/python3
"""zv4471d as a process under pressure.

At its thread limit (a pids cgroup around the daemon) every call still gets an answer:
calls beyond the limit are refused with LimitsExceeded, an enrollment that gets no thread
is refused, and the service goes on once threads are free again (each incoming call runs
on a thread of its own; a failed thread start used to end the process). The reader of its
log output going away ends nothing either (a write to the closed pipe used to kill it)."""
import os
import time
import unittest

from gi.repository import Gio, GLib

import harness
from harness import IFACE, NAME, PATH, Rig
from load import reply_of

LIMITS_EXCEEDED = "org.freedesktop.DBus.Error.LimitsExceeded"


def outcome(conn, res):
    """"ok", LimitsExceeded, or the text of another answer."""
    r = reply_of(conn, res)
    return "ok" if r.ok else LIMITS_EXCEEDED if r.name == LIMITS_EXCEEDED else r.text or r.local


def read(path):
    with open(path) as f:
        return f.read()


class PidsLimit:
    """Puts a process into a pids cgroup of its own with room for `limit` tasks; moves it
    back and removes the cgroup on close. SkipTest where no pids cgroup can be made."""

    def __init__(self, pid, limit):
        for top in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup"):
            if os.path.exists(os.path.join(top, "cgroup.procs")) and (
                    top.endswith("pids") or "pids" in read(os.path.join(top, "cgroup.subtree_control"))):
                break
        else:
            raise unittest.SkipTest("no pids cgroup controller here")
        self.top, self.pid = top, pid
        self.dir = os.path.join(top, "zv-e2e-%d" % pid)
        try:
            os.mkdir(self.dir)
        except OSError as e:
            raise unittest.SkipTest("cannot make a pids cgroup: %s" % e)
        self.set(limit)
        self.write("cgroup.procs", pid)

    def write(self, name, value, directory=None):
        with open(os.path.join(directory or self.dir, name), "w") as f:
            f.write(str(value))

    def set(self, limit):
        self.write("pids.max", limit)

    def close(self):
        try:
            self.write("cgroup.procs", self.pid, self.top)
        except ProcessLookupError:
            pass
        harness.wait_until(lambda: not read(os.path.join(self.dir, "cgroup.procs")).strip(), 5,
                           "the cgroup to empty")
        os.rmdir(self.dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ThreadLimit(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client

    def tearDown(self):
        self.rig.close()

    def test_calls_beyond_the_limit_are_refused_and_the_service_goes_on(self):
        # The first Claim retries a failing open for seconds holding the state lock; the
        # other Claims wait for the lock, each on a thread of its own, until none is left.
        self.rig.sim("FAIL_NEXT", "open", 6)
        idle = self.rig.quiet_status()["Threads"]
        conn = self.rig.bus.connect()
        replies = []
        with PidsLimit(self.rig.daemon_pid(), idle + 4):
            for k in range(20):
                conn.call(NAME, PATH, IFACE, "Claim", GLib.Variant("(sb)", ("u%d" % k, True)), None,
                          Gio.DBusCallFlags.NONE, 30000, None, lambda c, res: replies.append(outcome(c, res)))
            ctx = GLib.MainContext.default()
            deadline = time.monotonic() + 30
            while len(replies) < 20 and time.monotonic() < deadline:
                ctx.iteration(False) or time.sleep(0.01)
            self.assertIsNone(self.rig.proc.poll(), self.rig.stderr()[-2000:])
            self.assertEqual(len(replies), 20, replies)
            refused = replies.count(LIMITS_EXCEEDED)
            self.assertGreaterEqual(refused, 10, replies)
            # The others waited their turn: one claim won (after the failed one), the rest
            # found the device claimed.
            self.assertEqual(sorted(set(replies) - {LIMITS_EXCEEDED}), ["device has been claimed", "ok"], replies)
            self.assertEqual(self.c.get("State"), 3)
        self.assertIsNone(self.c.error("Claim", "sb", "", False))

    def test_an_enrollment_or_verification_without_a_thread_is_refused(self):
        self.rig.sim("SET_ENROLL_STAGES", 2)
        self.c.call("Claim", "sb", "alice", True)
        self.rig.enroll("thumb", finger=1)
        idle = self.rig.quiet_status()["Threads"]
        # Room for the call's own thread only: no handler can start.
        with PidsLimit(self.rig.daemon_pid(), idle + 1) as limit:
            for call in [("Enroll", "ss", "alice", "index"), ("Verify", "s", "any")]:
                with self.subTest(method=call[0]):
                    # The thread that answered the last call may still be on its way back
                    # to wait for reading; once it has given up, the slot is this call's.
                    self.rig.quiet_status()
                    self.assertEqual(self.c.error(*call), "no thread for the operation")
                    self.assertFalse(self.rig.busy())
            limit.set("max")
            self.c.call("Verify", "s", "any")
            self.rig.wait_capture()
            self.rig.sim("SCAN", 1)
            self.assertEqual(self.rig.signals.take(1), [("VerifyStatus", "alice", 0, "")])
            self.rig.wait_idle()
            self.rig.enroll("index", finger=2)
        self.assertEqual(self.c.fingers("alice"), ["thumb", "index"])
        self.assertEqual(self.rig.signals.settle(0.1), [])


class LogReaderGone(unittest.TestCase):
    def test_the_service_outlives_the_reader_of_its_log(self):
        with Rig(log_pipe=True) as rig:
            rig.proc.stderr.close()
            c = rig.client
            self.assertEqual(c.error("ListFingers", "s", "alice"),
                             "open /var/lib/com.zezovavaro.fprint.zv4471/templates/alice: no such file or directory")
            c.call("Claim", "sb", "alice", True)
            rig.enroll("thumb", finger=3)
            self.assertEqual(c.fingers("alice"), ["thumb"])
            self.assertIsNone(rig.proc.poll())


if __name__ == "__main__":
    harness.main()
