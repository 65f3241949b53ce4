#!/usr/bin/python3
"""Faults around the template store: read-only and full file systems, readers racing
writers, and enrollments interrupted in every way up to the daemon killed while saving."""
import errno
import os
import select
import signal
import struct
import subprocess
import threading
import unittest

import harness
from harness import Rig

STORE_FS = "/var/lib"  # the rig's tmpfs, inside the daemon's mount namespace
SAVE_FAILED = (1, '{"subcode":3}')
STOPPED = (1, '{"subcode":1}')
COMPLETE = (0, "")


def parse_print(data):
    """(finger, generation) of a whole print of the simulated sensor; None otherwise."""
    if len(data) != 20 or data[:8] != b"ZVFP\x01\x00\x00\x00":
        return None
    finger, generation, check = struct.unpack("<III", data[8:])
    return (finger, generation) if check == harness.fnv1a(data[:16]) else None


def files_of(rig, uid):
    d = os.path.join(rig.store, uid)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


class StoreFixture(unittest.TestCase):
    """A rig with alice claimed and two fingers stored: thumb (finger 7), index (8)."""

    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client
        self.rig.sim("SET_ENROLL_STAGES", 3)
        self.c.call("Claim", "sb", "alice", True)
        self.rig.enroll("thumb", finger=7)
        self.rig.enroll("index", finger=8)
        self.rig.signals.take()
        self.stored = self.contents()

    def tearDown(self):
        self.rig.close()

    def contents(self):
        out = {}
        for name in files_of(self.rig, "alice"):
            with open(os.path.join(self.rig.store, "alice", name), "rb") as f:
                out[name] = f.read()
        return out

    def enroll_ends(self, name, finger):
        """An enrollment of `name` fed all its samples; its last status."""
        self.c.call("Enroll", "ss", "alice", name)
        for _ in range(3):
            self.rig.sim("SCAN", finger)
        got = self.rig.signals.take(3)
        self.rig.wait_idle()
        return got[-1][2:]


class UnwritableStore(StoreFixture):
    def test_read_only_store(self):
        self.rig.in_ns("mount", "-o", "remount,ro", STORE_FS)
        try:
            # A completed enrollment cannot be saved: a failure, no file, nothing else lost.
            self.assertEqual(self.enroll_ends("middle", 9), SAVE_FAILED)
            root = "/var/lib/com.zezovavaro.fprint.zv4471/templates/alice/"
            refusals = [
                (("RenameFinger", "sss", "alice", "thumb", "ring"),
                 "rename %sthumb %sring: read-only file system" % (root, root)),
                (("DeleteFinger", "ss", "alice", "thumb"), "remove %sthumb: read-only file system" % root),
                (("DeleteAllFingers", "s", "alice"), None),
            ]
            for call, text in refusals:
                with self.subTest(call=call[0]):
                    got = self.c.error(*call)
                    self.assertIsNotNone(got)
                    self.assertTrue(got.endswith(": read-only file system"), got)
                    if text is not None:
                        self.assertEqual(got, text)
            # Reading still works, and a match counts although its refresh cannot be saved.
            self.assertEqual(self.c.fingers("alice"), ["thumb", "index"])
            self.c.call("Verify", "s", "any")
            self.rig.sim("SCAN", 8)
            self.assertEqual(self.rig.signals.take(1), [("VerifyStatus", "alice", 0, "")])
            self.rig.wait_idle()
            self.assertEqual(self.contents(), self.stored)
        finally:
            self.rig.in_ns("mount", "-o", "remount,rw", STORE_FS)
        self.assertEqual(self.enroll_ends("middle", 9), COMPLETE)
        self.assertEqual(self.c.fingers("alice"), ["thumb", "index", "middle"])

    def test_full_store(self):
        # A small file system, filled up: the template's temporary file can be made, its
        # bytes cannot be written.
        self.rig.in_ns("mount", "-o", "remount,size=1m", STORE_FS)
        filler = "/proc/%d/root%s/filler" % (self.rig.proc.pid, STORE_FS)
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        try:
            self.assertEqual(self.enroll_ends("middle", 9), SAVE_FAILED)
            self.assertEqual(self.contents(), self.stored)
            self.assertEqual(self.c.fingers("alice"), ["thumb", "index"])
        finally:
            os.unlink(filler)
        self.assertEqual(self.enroll_ends("middle", 9), COMPLETE)
        self.assertEqual(files_of(self.rig, "alice"), ["index", "middle", "thumb"])
        self.assertEqual(os.listdir(os.path.dirname(self.rig.store)), ["templates"])


class WholeFiles(StoreFixture):
    def test_a_reader_racing_the_writers_sees_whole_files(self):
        """A reader reads alice's thumb in a loop while it is replaced: by the refresh after
        each match, by a rename onto it, by a new enrollment under its name. Every read is
        a whole print, old or new, and the file is never missing; the directory never shows
        a name but the fingers' (no temporary file)."""
        path = os.path.join(self.rig.store, "alice", "thumb")
        stop = threading.Event()
        seen, bad = [], []

        def reader():
            while not stop.is_set():
                names = set(os.listdir(os.path.dirname(path))) - {"thumb", "index", "spare"}
                if names:
                    bad.append(names)
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError as e:
                    bad.append(repr(e))
                    continue
                p = parse_print(data)
                if p is None:
                    bad.append(data)
                elif not seen or seen[-1] != p:
                    seen.append(p)

        t = threading.Thread(target=reader)
        t.start()
        try:
            writes = []
            for cycle in range(4):
                finger = 20 + cycle
                # A new finger under another name, renamed onto thumb ...
                self.assertEqual(self.enroll_ends("spare", finger), COMPLETE)
                self.c.call("RenameFinger", "sss", "alice", "spare", "thumb")
                writes.append((finger, 0))
                # ... refreshed by each match ...
                for generation in range(1, 6):
                    self.c.call("Verify", "s", "any")
                    self.rig.sim("SCAN", finger)
                    self.assertEqual(self.rig.signals.take(1), [("VerifyStatus", "alice", 0, "")])
                    self.rig.wait_idle()
                    writes.append((finger, generation))
                # ... and replaced by an enrollment of a new finger under its own name.
                self.assertEqual(self.enroll_ends("thumb", finger + 100), COMPLETE)
                writes.append((finger + 100, 0))
        finally:
            stop.set()
            t.join()
        self.assertEqual(bad[:5], [])
        # What the reader saw happened in the order written.
        it = iter([(7, 0)] + writes)
        self.assertTrue(all(p in it for p in seen), seen)
        self.assertGreater(len(seen), 8)  # the reader did race the writers

    def assertNoPartialFiles(self):
        self.assertEqual(self.contents(), self.stored)
        self.assertEqual(self.c.fingers("alice"), ["thumb", "index"])

    def test_interrupted_enrollments_leave_nothing(self):
        for how in ["stop", "error", "release"]:
            with self.subTest(how=how):
                self.c.call("Enroll", "ss", "alice", "middle")
                self.rig.sim("SCAN", 9)
                self.rig.sim("SCAN", 9)
                self.rig.signals.take(2)
                self.rig.wait_capture()
                if how == "stop":
                    self.c.call("StopEnroll")
                elif how == "error":
                    self.rig.sim("ERROR", -5)
                else:
                    self.c.call("Claim", "sb", "", False)
                self.assertEqual(self.rig.signals.take(1)[0][2:], STOPPED)
                self.rig.wait_idle()
                self.assertNoPartialFiles()
                if how == "release":
                    self.c.call("Claim", "sb", "alice", True)

    def test_daemon_killed_mid_enrollment_and_restarted(self):
        keeper = self.rig.keep_store()
        try:
            self.c.call("Enroll", "ss", "alice", "middle")
            self.rig.sim("SCAN", 9)
            self.rig.signals.take(1)
            self.rig.wait_capture()
            os.kill(self.rig.daemon_pid(), signal.SIGKILL)
            self.rig.wait_exit()
            with Rig(bus=self.rig.bus, store=keeper) as again:
                self.assertEqual(again.client.fingers("alice"), ["thumb", "index"])
                self.assertEqual(sorted(os.listdir(os.path.join(keeper.store, "alice"))), ["index", "thumb"])
        finally:
            keeper.close()

    def test_daemon_killed_while_saving(self):
        """The daemon killed at the worst moment: its completed template written, the
        rename into place not yet done. After a restart no trace of it is a finger: the
        listing, the loaded templates and the files of the user are as before."""
        keeper = self.rig.keep_store()
        try:
            self.c.call("Enroll", "ss", "alice", "middle")
            self.rig.sim("SCAN", 9)
            self.rig.sim("SCAN", 9)
            self.rig.signals.take(2)
            self.rig.wait_capture()
            # Every rename of the daemon's threads (and of threads started later) kills it.
            tracer = subprocess.Popen(
                ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                 "-e", "inject=rename,renameat,renameat2:signal=SIGKILL", "-p", str(self.rig.daemon_pid())],
                stderr=subprocess.PIPE, text=True)
            try:
                ready, _, _ = select.select([tracer.stderr], [], [], 10)
                self.assertTrue(ready, "strace did not attach")
                line = tracer.stderr.readline()
                if "attached" not in line:
                    self.skipTest("strace cannot trace here: " + line.strip())
                self.rig.sim("SCAN", 9)
                self.rig.wait_exit()
            finally:
                tracer.kill()
                tracer.communicate()
            self.assertEqual(self.rig.signals.settle(0.2), [])
            # The completed template is staged beside the store, never inside it.
            state = os.path.dirname(keeper.store)
            self.assertEqual(sorted(os.listdir(os.path.join(keeper.store, "alice"))), ["index", "thumb"])
            self.assertEqual(len(os.listdir(state)), 2)
            with Rig(bus=self.rig.bus, store=keeper) as again:
                self.assertEqual(again.client.fingers("alice"), ["thumb", "index"])
                self.assertEqual(sorted(os.listdir(os.path.join(keeper.store, "alice"))), ["index", "thumb"])
                # The restarted daemon removed the staged file.
                self.assertEqual(os.listdir(state), ["templates"])
                self.assertIn("removed 1 unfinished template(s)", again.stderr())
                again.client.call("Claim", "sb", "alice", True)
                again.sim("SET_ENROLL_STAGES", 3)
                again.enroll("middle", finger=9)
                self.assertEqual(again.client.fingers("alice"), ["thumb", "index", "middle"])
        finally:
            keeper.close()


if __name__ == "__main__":
    harness.main()
