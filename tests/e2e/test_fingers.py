#!/usr/bin/python3
"""The stored-finger methods through the bus, on the daemon's own template store."""
import os
import socket
import struct
import unittest

import harness
from harness import ALL_USERS, IFACE, NAME, PATH, STORE_IN_NS, Rig

BUSY = "Has a enroll or verify in process"


class StoredFingers(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client
        self.rig.sim("SET_ENROLL_STAGES", 1)

    def tearDown(self):
        self.rig.close()

    def enroll(self, uid, fingers):
        self.c.call("Claim", "sb", uid, True)
        for name, finger in fingers:
            self.rig.enroll(name, finger)
        self.c.call("Claim", "sb", "", False)

    def file(self, uid, name):
        with open(os.path.join(self.rig.store, uid, name), "rb") as f:
            return f.read()

    def test_enrollment_order_and_renames(self):
        self.enroll("alice", [("c", 1), ("a", 2), ("b", 3)])
        self.assertEqual(self.c.fingers("alice"), ["c", "a", "b"])
        # A rename keeps a finger's place; onto an existing name it replaces that finger.
        self.c.call("RenameFinger", "sss", "alice", "a", "z")
        self.assertEqual(self.c.fingers("alice"), ["c", "z", "b"])
        c = self.file("alice", "c")
        self.c.call("RenameFinger", "sss", "alice", "c", "b")
        self.assertEqual(self.c.fingers("alice"), ["b", "z"])
        self.assertEqual(self.file("alice", "b"), c)

    def test_delete_and_failing_file_operations(self):
        self.enroll("alice", [("thumb", 1), ("index", 2)])
        self.c.call("DeleteFinger", "ss", "alice", "thumb")
        self.assertEqual(self.c.fingers("alice"), ["index"])
        root = STORE_IN_NS
        cases = [
            (("DeleteFinger", "ss", "alice", "thumb"), "remove %s/alice/thumb: no such file or directory" % root),
            (("RenameFinger", "sss", "alice", "thumb", "x"),
             "rename %s/alice/thumb %s/alice/x: no such file or directory" % (root, root)),
            (("ListFingers", "s", "nobody"), "open %s/nobody: no such file or directory" % root),
            (("DeleteAllFingers", "s", "nobody"), None),
            (("DeleteAllFingers", "s", "alice"), None),
            (("DeleteAllFingers", "s", "alice"), None),
        ]
        for call, text in cases:
            with self.subTest(call=call):
                self.assertEqual(self.c.error(*call), text)
        self.assertEqual(os.listdir(self.rig.store), [])
        lines = self.rig.stderr().splitlines()
        self.assertEqual(lines.count("faild to rename file."), 1)
        self.assertIn("ReadDir null", self.rig.stderr())

    def test_all_users_listing(self):
        self.enroll("bob", [("b", 2)])
        self.enroll("alice", [("a", 1), ("c", 3)])
        expected = ["%s/alice/a" % STORE_IN_NS, "%s/alice/c" % STORE_IN_NS, "%s/bob/b" % STORE_IN_NS]
        listing = self.c.fingers(ALL_USERS)
        self.assertEqual(listing, [self.rig.cwd + p for p in expected])
        self.assertEqual(self.c.fingers(ALL_USERS), listing)

    def test_all_users_listing_separator_follows_goos(self):
        self.rig.close()
        self.rig = Rig(env={"GOOS": "windows"})
        self.c = self.rig.client
        self.rig.sim("SET_ENROLL_STAGES", 1)
        self.enroll("alice", [("a", 1)])
        self.assertEqual(self.c.fingers(ALL_USERS), [self.rig.cwd + "\\" + STORE_IN_NS + "/alice/a"])

    def test_busy_operations_are_refused(self):
        self.enroll("alice", [("thumb", 1)])
        self.c.call("Claim", "sb", "alice", True)
        before = self.file("alice", "thumb")
        calls = [("RenameFinger", "sss", "alice", "thumb", "x"), ("DeleteFinger", "ss", "alice", "thumb"),
                 ("DeleteAllFingers", "s", "alice")]
        for start, stop in [(("Enroll", "ss", "alice", "index"), "StopEnroll"), (("Verify", "s", "any"), "StopVerify")]:
            with self.subTest(running=start[0]):
                self.c.call(*start)
                self.rig.wait_capture()
                for call in calls:
                    self.assertEqual(self.c.error(*call), BUSY, call)
                self.assertEqual(self.c.fingers("alice"), ["thumb"])
                self.c.call(stop)
                self.rig.signals.take()
        self.assertEqual(self.file("alice", "thumb"), before)
        self.assertIsNone(self.c.error("DeleteFinger", "ss", "alice", "thumb"))

    def test_invalid_names_are_refused_by_all_four(self):
        self.enroll("alice", [("thumb", 1)])
        for bad in ["..", ".", "a/b", "", "../alice"]:
            calls = [("ListFingers", "s", bad), ("DeleteAllFingers", "s", bad),
                     ("DeleteFinger", "ss", bad, "thumb"), ("DeleteFinger", "ss", "alice", bad),
                     ("RenameFinger", "sss", bad, "thumb", "x"), ("RenameFinger", "sss", "alice", bad, "x"),
                     ("RenameFinger", "sss", "alice", "thumb", bad)]
            for call in calls:
                with self.subTest(call=call):
                    self.assertEqual(self.c.error(*call), "invalid arguments")
        self.assertEqual(os.listdir(self.rig.store), ["alice"])
        self.assertEqual(self.c.fingers("alice"), ["thumb"])

    def test_a_name_holding_a_nul_byte_is_refused(self):
        # A D-Bus string cannot carry a NUL byte, but an integer argument is taken as the
        # text of the one character it codes: 0 arrives as a name holding just NUL.
        self.enroll("alice", [("thumb", 1)])
        calls = [("ListFingers", "i", 0), ("DeleteAllFingers", "i", 0), ("DeleteFinger", "is", 0, "thumb"),
                 ("DeleteFinger", "si", "alice", 0), ("RenameFinger", "iss", 0, "thumb", "x"),
                 ("RenameFinger", "sis", "alice", 0, "x"), ("RenameFinger", "ssi", "alice", "thumb", 0),
                 ("Claim", "ib", 0, True), ("Enroll", "si", "alice", 0)]
        for call in calls:
            with self.subTest(call=call):
                self.assertEqual(self.c.error(*call), "invalid arguments")
        self.assertEqual(self.c.get("State"), 1)
        self.assertEqual(self.c.fingers("alice"), ["thumb"])
        self.assertEqual(self.rig.signals.settle(0.1), [])

    def test_a_nul_byte_in_a_string_never_reaches_the_service(self):
        # A string holding NUL is no valid message: the bus drops the client that sends
        # one, and the service sees no call at all.
        self.enroll("a", [("thumb", 1)])
        with RawPeer(self.rig.bus.socket) as peer:
            # Method returns: the framing is right, and any other control byte passes.
            self.assertEqual(peer.call("ListFingers", "a"), 2)
            self.assertEqual(peer.call("DeleteAllFingers", "a\x01b"), 2)
            peer.send("DeleteAllFingers", "a\0b")
            self.assertTrue(peer.closed_by_bus())
        self.assertEqual(self.c.fingers("a"), ["thumb"])
        self.assertEqual(self.rig.stderr().count("'Demo::DeleteAllFingers' enter."), 1)  # a\x01b's


class RawPeer:
    """A bare D-Bus client over the bus socket: it sends exactly the bytes it is told to."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.buf = b""
        self.serial = 0
        uid = str(os.geteuid()).encode().hex().encode()
        self.sock.sendall(b"\0AUTH EXTERNAL " + uid + b"\r\n")
        assert self.sock.recv(256).startswith(b"OK ")
        self.sock.sendall(b"BEGIN\r\n")
        self._send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello")
        assert self._reply() == 2

    def _send(self, dest, path, iface, member, arg=None):
        fields = b""

        def field(code, sig, value):
            nonlocal fields
            fields += b"\0" * (-len(fields) % 8) + bytes([code, 1]) + sig.encode() + b"\0"
            data = value.encode()
            if sig == "g":
                fields += bytes([len(data)]) + data + b"\0"
            else:
                fields += b"\0" * (-len(fields) % 4) + struct.pack("<I", len(data)) + data + b"\0"

        field(1, "o", path)
        field(2, "s", iface)
        field(3, "s", member)
        field(6, "s", dest)
        body = b""
        if arg is not None:
            field(8, "g", "s")
            data = arg.encode()
            body = struct.pack("<I", len(data)) + data + b"\0"
        self.serial += 1
        header = b"l\x01\x00\x01" + struct.pack("<III", len(body), self.serial, len(fields)) + fields
        self.sock.sendall(header + b"\0" * (-len(header) % 8) + body)

    def _message(self):
        """The type of the next whole message, None at the end of the stream."""
        while True:
            if len(self.buf) >= 16:
                body, fields = struct.unpack("<I4xI", self.buf[4:16])
                size = 16 + fields + (-fields % 8) + body
                if len(self.buf) >= size:
                    kind, self.buf = self.buf[1], self.buf[size:]
                    return kind
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk

    def _reply(self):
        """The type of the next method return (2) or error (3); signals are skipped."""
        while True:
            kind = self._message()
            if kind != 4:
                return kind

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, member, arg):
        self._send(NAME, PATH, IFACE, member, arg)

    def call(self, member, arg):
        self.send(member, arg)
        return self._reply()

    def closed_by_bus(self):
        try:
            return self._reply() is None
        except ConnectionResetError:
            return True


if __name__ == "__main__":
    harness.main()
