#!/usr/bin/env python3
"""zvbus call, get and monitor against a private dbus-daemon, with a python3-dbus peer."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ZVBUS = sys.argv.pop(1)

PEER = r'''
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("com.zezovavaro.PyPeer", bus)

class Peer(dbus.service.Object):
    @dbus.service.method("com.zezovavaro.Py", in_signature="si", out_signature="s")
    def Concat(self, s, i):
        return "%s:%d" % (s, i)

    @dbus.service.method("com.zezovavaro.Py", in_signature="", out_signature="sai")
    def Many(self):
        return ("a", [1, 2])

    @dbus.service.method("com.zezovavaro.Py", in_signature="a{sv}", out_signature="s")
    def Keys(self, d):
        return ",".join("%s=%s" % (k, d[k]) for k in sorted(d))

    @dbus.service.method("com.zezovavaro.Py", in_signature="", out_signature="")
    def Fail(self):
        raise dbus.exceptions.DBusException("it broke", name="com.zezovavaro.Py.Boom")

    @dbus.service.method("com.zezovavaro.Py", in_signature="u", out_signature="",
                         async_callbacks=("ok", "err"))
    def Sleep(self, ms, ok, err):
        GLib.timeout_add(ms, lambda: ok() and False)

    @dbus.service.method("com.zezovavaro.Py", in_signature="h", out_signature="s")
    def ReadFd(self, fd):
        import os
        n = fd.take()
        try:
            return os.read(n, 100).decode()
        finally:
            os.close(n)

    @dbus.service.method("com.zezovavaro.Py", in_signature="", out_signature="s")
    def Alive(self):
        return "yes"

    @dbus.service.method("com.zezovavaro.Py", in_signature="s", out_signature="")
    def Emit(self, s):
        self.Pinged(s)

    @dbus.service.signal("com.zezovavaro.Py", signature="s")
    def Pinged(self, s):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface == "com.zezovavaro.Py" and prop == "Name":
            return "py-peer"
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")

Peer(bus, "/py")
print("ready", flush=True)
GLib.MainLoop().run()
'''

CONFIG = """<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

DEST, PATH = "com.zezovavaro.PyPeer", "/py"


def setUpModule():
    global TMP, DAEMON, PEER_PROC, ADDRESS
    TMP = tempfile.TemporaryDirectory(prefix="zv-zvbus-")
    conf = os.path.join(TMP.name, "bus.conf")
    with open(conf, "w") as f:
        f.write(CONFIG.format(dir=TMP.name))
    DAEMON = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ADDRESS = [a for a in DAEMON.stdout.readline().strip().split(";") if a.startswith("unix:path=")][0]
    PEER_PROC = subprocess.Popen(["/usr/bin/python3", "-c", PEER, ADDRESS], stdout=subprocess.PIPE, text=True)
    assert PEER_PROC.stdout.readline().strip() == "ready"


def tearDownModule():
    for p in (PEER_PROC, DAEMON):
        p.terminate()
        p.wait(timeout=10)
        p.stdout.close()
    TMP.cleanup()


def zvbus(*args, env=None, timeout=30):
    return subprocess.run([ZVBUS, *args], capture_output=True, text=True, timeout=timeout, env=env,
                          stdin=subprocess.DEVNULL)


class Call(unittest.TestCase):
    def call(self, *args):
        return zvbus("call", "--address", ADDRESS, DEST, PATH, *args)

    def test_reply_values_one_per_line(self):
        cases = [
            (["com.zezovavaro.Py.Concat", "si", "ab", "7"], '"ab:7"\n'),
            (["com.zezovavaro.Py.Many"], '"a"\n[1, 2]\n'),
            (["com.zezovavaro.Py.Keys", "a{sv}", "2", "b", "s", "x", "a", "i", "5"], '"a=5,b=x"\n'),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = self.call(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, ""))

    def test_error_replies_go_to_stderr(self):
        r = self.call("com.zezovavaro.Py.Fail")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "com.zezovavaro.Py.Boom: it broke\n"))
        r = zvbus("call", "--address", ADDRESS, "com.zezovavaro.Nobody", PATH, "a.b.C")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("org.freedesktop.DBus.Error.ServiceUnknown: "), r.stderr)

    def test_timeout_cancels_the_call(self):
        start = time.monotonic()
        r = zvbus("call", "--address", ADDRESS, "--timeout", "0.3", DEST, PATH, "com.zezovavaro.Py.Sleep",
                  "u", "10000")
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual((r.returncode, r.stderr), (1, "zvbus: no reply within 0.3 s (--timeout)\n"))
        r = zvbus("call", "--address", ADDRESS, "--timeout", "soon", DEST, PATH, "com.zezovavaro.Py.Alive")
        self.assertEqual((r.returncode, r.stderr), (1, "zvbus: invalid timeout: soon (a positive number of seconds)\n"))

    def test_descriptors_travel_with_the_call(self):
        # A path is opened and passed; a number is zvbus's own descriptor (0: its input).
        with tempfile.NamedTemporaryFile("w") as f:
            f.write("from a file")
            f.flush()
            r = self.call("com.zezovavaro.Py.ReadFd", "h", f.name)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '"from a file"\n', ""))
            with open(f.name) as stdin:
                r = subprocess.run([ZVBUS, "call", "--address", ADDRESS, DEST, PATH, "com.zezovavaro.Py.ReadFd",
                                    "h", "0"], stdin=stdin, capture_output=True, text=True, timeout=30)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '"from a file"\n', ""))
        for arg, text in [("/nonexistent/x", "zvbus: argument 1 ('/nonexistent/x'): cannot open it for reading"),
                          ("97", "zvbus: argument 1 ('97'): descriptor 97 is not open in zvbus")]:
            r = self.call("com.zezovavaro.Py.ReadFd", "h", arg)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith(text), r.stderr)

    def test_messages_a_bus_would_refuse_are_not_sent(self):
        # dbus-daemon would drop the connection; zvbus refuses before sending and says why.
        for args, text in [(["com.zezovavaro.Py.Concat", "()"], "body value 1: empty structure"),
                           (["com.zezovavaro.Py.Concat", "si", "caf\udcc3", "1"],
                            "body value 1: text is not valid UTF-8")]:
            r = self.call(*[a.encode("utf-8", "surrogateescape") for a in args])
            self.assertEqual((r.returncode, r.stdout), (1, ""))
            self.assertEqual(r.stderr, "zvbus: message not sent: dbus: invalid message: " + text + "\n")
        r = zvbus("call", "--address", ADDRESS, "no..name", PATH, "com.zezovavaro.Py.Alive")
        self.assertEqual(r.stderr, "zvbus: message not sent: dbus: invalid message: invalid destination\n")
        self.assertEqual(self.call("com.zezovavaro.Py.Alive").stdout, '"yes"\n')

    def test_system_bus_by_default(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=ADDRESS)
        r = zvbus("call", DEST, PATH, "com.zezovavaro.Py.Concat", "si", "sys", "1", env=env)
        self.assertEqual((r.returncode, r.stdout), (0, '"sys:1"\n'), r.stderr)

    def test_usage_errors(self):
        self.assertEqual(zvbus("call", "--address", ADDRESS, DEST).returncode, 2)
        r = self.call("com.zezovavaro.Py.Concat", "si", "onlyone")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr)


class Get(unittest.TestCase):
    def test_property_value(self):
        r = zvbus("get", "--address", ADDRESS, DEST, PATH, "com.zezovavaro.Py.Name")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '"py-peer"\n', ""))
        r = zvbus("get", "--address", ADDRESS, DEST, PATH, "com.zezovavaro.Py.Other")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "org.freedesktop.DBus.Error.UnknownProperty: no such property\n")
        r = zvbus("get", "--address", ADDRESS, DEST, PATH, "Name")
        self.assertEqual((r.returncode, r.stderr), (1, "dbus: invalid property Name\n"))


class Monitor(unittest.TestCase):
    def run_monitor(self, stop_signal, *rules):
        mon = subprocess.Popen([ZVBUS, "monitor", "--address", ADDRESS, *rules], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        os.set_blocking(mon.stdout.fileno(), False)
        out = b""
        deadline = time.monotonic() + 10
        # Emit until the monitor, once subscribed, shows the signal.
        while b"Pinged" not in out and time.monotonic() < deadline:
            zvbus("call", "--address", ADDRESS, DEST, PATH, "com.zezovavaro.Py.Emit", "s", "hello")
            time.sleep(0.1)
            try:
                out += os.read(mon.stdout.fileno(), 65536)
            except BlockingIOError:
                pass
        mon.send_signal(stop_signal)
        os.set_blocking(mon.stdout.fileno(), True)
        rest, err = mon.communicate(timeout=10)
        return mon.returncode, (out + rest).decode(), err.decode()

    def test_prints_signals_and_stops_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                rc, out, err = self.run_monitor(sig, "type='signal',interface='com.zezovavaro.Py'")
                self.assertEqual((rc, err), (0, ""))
                first = out.split("\n")
                i = next(n for n, line in enumerate(first) if "member Pinged" in line)
                self.assertRegex(first[i], r"^signal from :1\.\d+ serial \d+ path /py interface "
                                           r"com\.zezovavaro\.Py member Pinged$")
                self.assertEqual(first[i + 1], '  "hello"')

    def test_default_rule_takes_every_signal(self):
        rc, out, err = self.run_monitor(signal.SIGINT)
        self.assertEqual(rc, 0)
        self.assertIn("member Pinged", out)


if __name__ == "__main__":
    unittest.main()
