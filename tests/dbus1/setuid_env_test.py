#!/usr/bin/python3
"""A real setuid host (AT_SECURE set, as su has it) does not take its bus from the caller.

The probe (setuid_probe.cpp) is installed setuid root on a tmpfs the test mounts in a
private mount namespace (without nosuid) and run as nobody with a hostile environment:
DBUS_SYSTEM_BUS_ADDRESS naming a fake bus the test listens on, or a nonce-tcp address
whose nonce file only root may read, and HOME elsewhere. The same probe installed without
the setuid bit is the control: there the environment counts, and the test sees the fake
bus reached and the nonce file read, so a privileged probe that did the same would be seen.

Needs root, runuser, a user "nobody" and a private mount namespace; exit 77 otherwise.
"""
import os
import pwd
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

PROBE = sys.argv[1] if len(sys.argv) > 1 else "build/bin/setuid-probe"
NOBODY = "nobody"
STANDARD = "unix:path=/var/run/dbus/system_bus_socket"


def usable():
    if os.geteuid() != 0 or not shutil.which("runuser") or not shutil.which("unshare"):
        return False
    try:
        pwd.getpwnam(NOBODY)
    except KeyError:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


class Listener:
    """A socket that only listens: whether anyone connected, and what they sent."""

    def __init__(self, family, where):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind(where)
        self.sock.listen(8)
        self.sock.setblocking(False)

    def reached(self):
        """The bytes each connection sent so far (one entry per connection)."""
        got = []
        while select.select([self.sock], [], [], 0)[0]:
            conn, _ = self.sock.accept()
            conn.settimeout(0.5)
            data = b""
            try:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except (socket.timeout, BlockingIOError):
                pass
            conn.close()
            got.append(data)
        return got

    def close(self):
        self.sock.close()


class SetuidHost(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zv-setuid-")
        os.chmod(self.dir, 0o755)
        self.mnt = os.path.join(self.dir, "mnt")
        os.mkdir(self.mnt)
        self.fake = Listener(socket.AF_UNIX, os.path.join(self.dir, "fake-bus"))
        os.chmod(os.path.join(self.dir, "fake-bus"), 0o777)
        self.tcp = Listener(socket.AF_INET, ("127.0.0.1", 0))
        self.port = self.tcp.sock.getsockname()[1]
        self.secret = os.path.join(self.dir, "secret")
        with open(self.secret, "w") as f:
            f.write("ROOT-ONLY-NONCE")
        os.chmod(self.secret, 0o600)
        self.readable = os.path.join(self.dir, "readable")
        with open(self.readable, "w") as f:
            f.write("READABLE-NONCE")
        os.chmod(self.readable, 0o644)

    def tearDown(self):
        self.fake.close()
        self.tcp.close()
        shutil.rmtree(self.dir)

    def probe(self, setuid, env):
        """Runs the probe as nobody, setuid root or not: its key=value lines."""
        mode = "4755" if setuid else "0755"
        envs = " ".join("%s='%s'" % kv for kv in env.items())
        script = (
            "set -e; mount -t tmpfs -o mode=755 zv-setuid %(mnt)s; "
            "install -m %(mode)s -o root -g root %(probe)s %(mnt)s/probe; "
            "runuser -u %(user)s -- env -i PATH=/usr/bin:/bin %(envs)s %(mnt)s/probe"
            % {"mnt": self.mnt, "mode": mode, "probe": PROBE, "user": NOBODY, "envs": envs})
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)

    def test_the_environment_chooses_nothing_in_a_setuid_process(self):
        fake = "unix:path=" + os.path.join(self.dir, "fake-bus")
        nonce = "nonce-tcp:host=127.0.0.1,port=%d,noncefile=%s" % (self.port, self.secret)
        cases = [
            ("fake bus", {"DBUS_SYSTEM_BUS_ADDRESS": fake, "HOME": self.dir}),
            ("nonce file read as root", {"DBUS_SYSTEM_BUS_ADDRESS": nonce, "DBUS_SESSION_BUS_ADDRESS": fake}),
        ]
        for what, env in cases:
            with self.subTest(what):
                out = self.probe(True, env)
                self.assertEqual(out["atsecure"], "1", "the rig must give AT_SECURE, as su has it")
                self.assertNotEqual(out["ruid"], out["euid"])
                self.assertEqual(out["privileged"], "1")
                self.assertEqual(out["system"], STANDARD)
                self.assertEqual(out["session"],
                                 "dbus: no session bus in a privileged process (DBUS_SESSION_BUS_ADDRESS is not read)")
                self.assertNotEqual(out["home"], self.dir)
                self.assertEqual(out["mechanisms"], "1", "EXTERNAL only: no keyring is read")
                self.assertEqual(self.fake.reached(), [], "the fake bus was reached")
                self.assertEqual(self.tcp.reached(), [], "the nonce-tcp address was followed")

    def test_control_the_same_probe_without_setuid_follows_the_environment(self):
        fake = "unix:path=" + os.path.join(self.dir, "fake-bus")
        out = self.probe(False, {"DBUS_SYSTEM_BUS_ADDRESS": fake, "HOME": self.dir})
        self.assertEqual(out["privileged"], "0")
        self.assertEqual(out["system"], fake)
        self.assertEqual(out["home"], self.dir)
        self.assertEqual(len(self.fake.reached()), 1)  # it connected (and timed out in authentication)
        self.assertIn("authentication timed out", out["connect"])

        nonce = "nonce-tcp:host=127.0.0.1,port=%d,noncefile=%s" % (self.port, self.readable)
        self.probe(False, {"DBUS_SYSTEM_BUS_ADDRESS": nonce})
        reached = self.tcp.reached()
        self.assertEqual(len(reached), 1)
        self.assertTrue(reached[0].startswith(b"READABLE-NONCE"), reached[0])


if __name__ == "__main__":
    if not usable():
        print("skipped: needs root, runuser, the user nobody and a private mount namespace")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
