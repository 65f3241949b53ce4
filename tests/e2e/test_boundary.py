#!/usr/bin/python3
"""Where zv4471d meets other processes: descriptors that any local user may send it, a
descriptor table that runs full, and property changes that proxies rely on."""
import os
import resource
import shutil
import subprocess
import time
import unittest

from gi.repository import Gio, GLib

import harness
from harness import IFACE, NAME, PATH, Rig

NOBODY = 65534

# Runs as another user: COUNT calls that the policy allows anyone (Ping, Properties.Get),
# each carrying a descriptor in its body (one more argument than the method takes for Get).
# Prints how many were answered and how many refused.
CLIENT = r'''
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
address, NAME, PATH, IFACE, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
null = open("/dev/null")
fd = null.fileno()
answered = refused = 0
for i in range(count):
    fds = Gio.UnixFDList.new()
    fds.append(fd)
    if i % 2:
        iface, member, params = "org.freedesktop.DBus.Peer", "Ping", GLib.Variant("(h)", (0,))
    else:
        iface, member, params = "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ssh)", (IFACE, "State", 0))
    try:
        conn.call_with_unix_fd_list_sync(NAME, PATH, iface, member, params, None, Gio.DBusCallFlags.NONE, 5000,
                                         fds, None)
        answered += 1
    except GLib.Error:
        refused += 1
print(answered, refused)
'''


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# The futex system call's number, by machine: a thread that waits in the service's main
# loop sits in it.
FUTEX = {"x86_64": 202, "aarch64": 98}.get(os.uname().machine)


def started(pid):
    """Whether zv4471d is past its start (the USB search after taking the name, which
    keeps descriptors of its own) and waits in its main loop: its main thread waits (as it
    also does for a reply during the start) and its descriptors stay the same for a while."""
    def waiting():
        try:
            with open("/proc/%d/syscall" % pid) as f:
                return f.read().split()[0] == str(FUTEX)
        except OSError:
            return False
    fds = open_fds(pid)
    for _ in range(5):
        if not waiting() or open_fds(pid) != fds:
            return False
        time.sleep(0.05)
    return True


def call_with_fds(conn, member, count):
    """Peer.<member> with `count` descriptors: its outcome, "ok" or the error's name."""
    fds = Gio.UnixFDList.new()
    with open("/dev/null") as null:
        for _ in range(count):
            fds.append(null.fileno())
    params = GLib.Variant("(%s)" % ("h" * count), tuple(range(count))) if count else None
    try:
        conn.call_with_unix_fd_list_sync(NAME, PATH, "org.freedesktop.DBus.Peer", member, params, None,
                                         Gio.DBusCallFlags.NONE, 5000, fds, None)
        return "ok"
    except GLib.Error as e:
        return Gio.DBusError.get_remote_error(e)


class Boundary(unittest.TestCase):
    def test_descriptors_from_another_user_leave_none_behind(self):
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv (util-linux) is missing")
        with Rig() as rig:
            pid = rig.daemon_pid()
            idle = open_fds(pid)
            run = subprocess.run(
                ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "/usr/bin/python3",
                 "-c", CLIENT, rig.bus.address, NAME, PATH, IFACE, "1000"],
                capture_output=True, text=True, timeout=120, cwd="/", env={"PATH": "/usr/bin:/bin"})
            self.assertEqual(run.returncode, 0, run.stderr)
            # Every Ping answered, every Get refused for its extra argument.
            self.assertEqual(run.stdout.split(), ["500", "500"])
            harness.wait_until(lambda: open_fds(pid) <= idle + 3, 5, "the descriptors to be closed")
            self.assertEqual(rig.client.get("State"), 1)

    def test_a_full_descriptor_table_refuses_the_message_not_the_bus(self):
        if os.environ.get("ZV_SANITIZE"):
            # UBSan checks a pointer's memory by writing it into a pipe of its own: with the
            # table full it cannot make one and reports a false "invalid vptr".
            self.skipTest("the sanitizers need free descriptors of their own")
        if FUTEX is None:
            self.skipTest("no futex number known for this machine")
        with Rig() as rig:
            pid = rig.daemon_pid()
            harness.wait_until(lambda: started(pid), 10, "zv4471d to finish starting")
            # Room for a few more descriptors, not for the 12 the next call carries.
            limit = open_fds(pid) + 4
            old = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, old[1]))
            try:
                self.assertEqual(call_with_fds(rig.conn, "Ping", 12), "org.freedesktop.DBus.Error.LimitsExceeded",
                                 rig.stderr()[-3000:])
                # The connection read on: the next call is answered.
                self.assertEqual(call_with_fds(rig.conn, "Ping", 1), "ok", rig.stderr()[-3000:])
                self.assertLessEqual(open_fds(pid), limit)
            finally:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
            # With room again (the USB probe behind every property read opens a few), the
            # service still has its name and serves.
            self.assertTrue(rig.name_owned())
            self.assertEqual(rig.client.get("State"), 1)

    def test_state_changes_reach_a_caching_proxy(self):
        with Rig() as rig:
            proxy = Gio.DBusProxy.new_sync(rig.conn, Gio.DBusProxyFlags.NONE, None, NAME, PATH, IFACE, None)
            self.assertEqual(proxy.get_cached_property("State").unpack(), 1)
            ctx = GLib.MainContext.default()

            def cached_state(want):
                ctx.iteration(False)
                return proxy.get_cached_property("State").unpack() == want

            rig.client.call("Claim", "sb", "alice", True)
            harness.wait_until(lambda: cached_state(3), 5, "the proxy to see the claim")
            rig.client.call("Claim", "sb", "alice", False)
            harness.wait_until(lambda: cached_state(1), 5, "the proxy to see the release")
            # A refused claim changes nothing and announces nothing.
            self.assertIsNotNone(rig.client.error("Claim", "sb", "alice", False))


if __name__ == "__main__":
    harness.main()
