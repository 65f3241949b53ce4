#!/usr/bin/python3
"""zv4471d at its thread limit (a pids cgroup around the daemon): every call still gets an
answer, calls beyond the limit are refused with LimitsExceeded, an enrollment that gets no
thread is refused, and the service goes on once threads are free again. (Each incoming
call runs on a thread of its own; a failed thread start used to end the process.)"""
import os
import time
import unittest

from gi.repository import Gio, GLib

import harness
from harness import IFACE, NAME, PATH, Rig

LIMITS_EXCEEDED = "org.freedesktop.DBus.Error.LimitsExceeded"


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


def quiet_threads(rig):
    """The daemon's thread count once it holds still."""
    def steady():
        before = rig.status()["Threads"]
        time.sleep(0.3)
        return before if rig.status()["Threads"] == before else None
    return harness.wait_until(steady, 10, "a steady thread count")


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
        idle = quiet_threads(self.rig)
        conn = self.rig.bus.connect()
        replies = []
        with PidsLimit(self.rig.daemon_pid(), idle + 4):
            for k in range(20):
                conn.call(NAME, PATH, IFACE, "Claim", GLib.Variant("(sb)", ("u%d" % k, True)), None,
                          Gio.DBusCallFlags.NONE, 30000, None, lambda c, res: replies.append(self.outcome(c, res)))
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
        idle = quiet_threads(self.rig)
        # Room for the call's own thread only: no handler can start.
        with PidsLimit(self.rig.daemon_pid(), idle + 1) as limit:
            for call in [("Enroll", "ss", "alice", "index"), ("Verify", "s", "any")]:
                with self.subTest(method=call[0]):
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

    @staticmethod
    def outcome(conn, res):
        try:
            conn.call_finish(res)
            return "ok"
        except GLib.Error as e:
            name = Gio.DBusError.get_remote_error(e)
            if name == LIMITS_EXCEEDED:
                return name
            return e.message.split(": ", 1)[-1] if name else "local: " + e.message


if __name__ == "__main__":
    harness.main()
