"""End-to-end rig: the real zv4471d on a private system bus, with the simulated sensor.

Runs with /usr/bin/python3 (it needs gi, with Gio from gir1.2-glib-2.0). As root: the
daemon runs in a private mount namespace.

    from harness import Rig, BusError, IFACE

    with Rig() as rig:                          # bus + daemon, ready to serve
        c = rig.client                          # a GDBus connection (Gio) as root
        c.call("Claim", "sb", "alice", True)    # -> tuple of out values, () for none
        c.error("Claim", "sb", "alice", True)   # -> error text ("device has been
                                                #    claimed"), None on success
        c.get("State")                          # -> property value (Properties.Get)
        rig.sim("SCAN", 7)                      # simulated sensor command -> "OK ..."
        rig.signals.wait(3)                     # -> first 3 signals (pumps, 10 s max)
        rig.signals.take()                      # -> collected signals, cleared
        rig.signals.now()                       # -> what has come so far, no waiting
        rig.wait_capture()                      # until a capture blocks in the library
        rig.unplug(), rig.replug()              # the sensor off / back on the USB bus (each
                                                #    returns once the daemon can see it)
        rig.enroll("thumb", finger=7)           # a whole enrollment for the claimed user
        rig.busy(), rig.wait_idle()             # enrollment/verification running?
        rig.store                               # the daemon's template store, as
                                                #    seen from outside
        rig.stderr(), rig.stdout()              # the daemon's output so far
        rig.run(ZVBUS, "get", ...)              # another client program with rig.env
                                                #    -> subprocess.CompletedProcess (text)
        rig.in_ns("mount", ...)                 # a command in the daemon's mount namespace
        rig.keep_store()                        # its store, kept past its end (StoreKeeper)
        rig.daemon_pid()                        # zv4471d's own process id
        rig.status()                            # its /proc status: {"VmRSS": kB, "Threads": n}
        rig.quiet_status()                      #    the same once the thread count holds still
        rig.stop()                              # -> exit status (SIGTERM, then KILL)

What runs:
  - Bus: dbus-daemon with tests/e2e/system-bus.conf (the system bus's default policy
    plus packaging/com.zezovavaro.fprint.zv4471.conf), listening on a socket in a
    temporary directory (mode 0755, so other users can connect). One bus per Rig, or
    share one: Rig(bus=Bus()) (close it yourself).
  - Daemon: unshare -m --propagation private, a tmpfs mounted over /var/lib, then
    umockdev-run with the recorded sensor (the build's sensor-data/sensor.umockdev, written
    with the configured USB ids, and tests/sensor/data's ioctl script) around zv4471d, in its own
    process group. Environment: DBUS_SYSTEM_BUS_ADDRESS, ZV4471_SIM_SOCKET (a path in the
    temporary directory), plus Rig(env={...}); working directory rig.cwd (temporary).
    Rig(sensor=False): an empty umockdev testbed (no sensor). Rig(wait=False): start and
    return at once (for start-up tests: rig.wait_exit()). Rig(connect=False): no client.
    Rig(store=rig.keep_store()): the daemon in the mount namespace of an earlier one, which
    a StoreKeeper holds open after that one has ended (a restart on the same store).
    Rig(log_pipe=True): the daemon's standard error is a pipe, rig.proc.stderr (then
    rig.stderr() is empty).
  - Rig.env: the environment for other client programs (zvbus, zv4471-sim, zv4471ctl):
    DBUS_SYSTEM_BUS_ADDRESS and ZV4471_SIM_SOCKET set.

Signals: rig.signals collects every signal of the device interface from the moment the
client connects, as Signal(member, id, code, msg) tuples, in arrival order. They are
delivered while the collector pumps GLib's default main context (wait, take, settle).

Programs, from the environment (CTest sets them) or else the build tree build/bin:
ZV4471D, ZVBUS, ZV4471_SIM, ZV4471CTL; the recorded sensor likewise: ZV_SENSOR_DEVICE.

A test file: tests/e2e/test_NAME.py with unittest cases, ending in harness.main() (exit 77,
skipped, when not root or where no private mount namespace can be made, as in a chroot);
registered in tests/e2e/CMakeLists.txt with zv_add_e2e(NAME), which passes the programs
above in the environment (add more to ZV_E2E_ENV).

Teardown (stop/close, also when a test fails): the daemon's process group gets SIGTERM,
then SIGKILL after 5 s; the bus is terminated; the temporary directory is removed.
"""
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "com.zezovavaro.fprint.zv4471"
PATH = "/com/zezovavaro/fprint/zv4471"
IFACE = "com.zezovavaro.fprint.zv4471"
ALL_USERS = "00000000-0000-0000-0000-000000000000"
STORE_IN_NS = "/var/lib/com.zezovavaro.fprint.zv4471/templates"
UNNAMED = "com.tarnex.DBus.Error.Unnamed"

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUS_CONF = os.path.join(HERE, "system-bus.conf")
# Written by CMake with the build's USB ids (cmake/usb_ids.cmake).
SENSOR_DEVICE = os.environ.get("ZV_SENSOR_DEVICE") or os.path.join(SOURCE, "build/sensor-data/sensor.umockdev")
SENSOR_IOCTL = os.path.join(SOURCE, "tests/sensor/data/reply-success.ioctl")
SENSOR_NODE = "/dev/bus/usb/001/004"
# How long the daemon answers from one USB probe's result (service/probe_cache.h).
PROBE_REUSE = 0.25


def program(var, name):
    return os.environ.get(var) or os.path.join(SOURCE, "build/bin", name)


ZV4471D = program("ZV4471D", "zv4471d")
ZVBUS = program("ZVBUS", "zvbus")
ZV4471_SIM = program("ZV4471_SIM", "zv4471-sim")
ZV4471CTL = program("ZV4471CTL", "zv4471ctl")

Signal = collections.namedtuple("Signal", "member id code msg")


class BusError(Exception):
    """An error reply: its D-Bus error name and its text."""

    def __init__(self, name, text):
        super().__init__("%s: %s" % (name, text))
        self.name, self.text = name, text


class SimError(Exception):
    pass


def fnv1a(data):
    """The 32-bit FNV-1a hash the simulated sensor's prints carry (docs/simulator.md)."""
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def wait_until(pred, timeout, what, step=0.01):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(step)


def with_users(directory, users):
    """A shell prefix that bind-mounts the system's user and group databases plus `users`
    ({name: uid}, each with a group of its own) over /etc/passwd and /etc/group, for a
    process started in a mount namespace of its own: test users that the host never sees."""
    for db, line in (("passwd", "%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"), ("group", "%s:x:%d:\n")):
        path = os.path.join(directory, db)
        with open("/etc/" + db) as src, open(path, "w") as f:
            f.write(src.read())
            f.writelines(line % ((n, u, u) if db == "passwd" else (n, u)) for n, u in users.items())
        os.chmod(path, 0o644)
    return "mount --bind %s/passwd /etc/passwd && mount --bind %s/group /etc/group && " % (directory, directory)


class Bus:
    """A private dbus-daemon with the system bus's policy and the packaged one. With
    `users` ({name: uid}), the bus knows those users too (with_users): a bus refuses a
    connection whose uid it cannot find."""

    def __init__(self, config=BUS_CONF, users=None):
        self.dir = tempfile.mkdtemp(prefix="zv-e2e-")
        os.chmod(self.dir, 0o755)
        self.socket = os.path.join(self.dir, "system_bus_socket")
        self.address = "unix:path=" + self.socket
        argv = ["dbus-daemon", "--config-file=" + config, "--address=" + self.address, "--nofork",
                "--nopidfile", "--print-address=1"]
        if users:
            argv = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                    with_users(self.dir, users) + 'exec "$@"', "sh", *argv]
        # The address is printed once the bus listens.
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            printed = self.proc.stdout.readline()
            self.proc.stdout.close()
            if not printed:
                raise RuntimeError("dbus-daemon did not start (config %s)" % config)
        except BaseException:
            self.close()
            raise

    def connect(self):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        return Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Client:
    """Calls on the device object through one GDBus connection."""

    def __init__(self, conn, timeout_ms=20000):
        self.conn, self.timeout_ms = conn, timeout_ms

    def raw_call(self, iface, method, sig="", *args, path=PATH, dest=NAME):
        params = GLib.Variant("(%s)" % sig, args) if sig else None
        try:
            reply = self.conn.call_sync(dest, path, iface, method, params, None,
                                        Gio.DBusCallFlags.NONE, self.timeout_ms, None)
        except GLib.Error as e:
            name = Gio.DBusError.get_remote_error(e) or ""
            text = e.message
            prefix = "GDBus.Error:%s: " % name
            if name and text.startswith(prefix):
                text = text[len(prefix):]
            raise BusError(name, text) from None
        return reply.unpack() if reply is not None else ()

    def call(self, method, sig="", *args):
        """A device method; its out values as a tuple. Raises BusError. A successful claim's
        id is kept (self.claimed): Enroll is for the claimed id."""
        out = self.raw_call(IFACE, method, sig, *args)
        if method == "Claim":
            self.claimed = args[0] if args[1] else None
        return out

    def error(self, method, sig="", *args):
        """The error text of a device method's call, or None when it succeeds."""
        try:
            self.call(method, sig, *args)
        except BusError as e:
            return e.text
        return None

    def get(self, prop):
        return self.raw_call("org.freedesktop.DBus.Properties", "Get", "ss", IFACE, prop)[0]

    def get_all(self):
        return self.raw_call("org.freedesktop.DBus.Properties", "GetAll", "s", IFACE)[0]

    def introspect(self):
        return self.raw_call("org.freedesktop.DBus.Introspectable", "Introspect")[0]

    def fingers(self, uid):
        return self.call("ListFingers", "s", uid)[0]


class Signals:
    """Every EnrollStatus and VerifyStatus on the connection, in arrival order."""

    def __init__(self, conn):
        self.got = []
        self.ctx = GLib.MainContext.default()
        self.conn = conn
        self.sub = conn.signal_subscribe(None, IFACE, None, PATH, None, Gio.DBusSignalFlags.NONE,
                                         self._on_signal)

    def _on_signal(self, conn, sender, path, iface, member, params):
        self.got.append(Signal(member, *params.unpack()))

    def pump(self):
        while self.ctx.iteration(False):
            pass

    def now(self):
        """What has come in so far, without waiting (not removed)."""
        self.pump()
        return list(self.got)

    def wait(self, count, timeout=10):
        """The first `count` collected signals (not removed); TimeoutError if fewer come."""
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            if len(self.got) >= count:
                return self.got[:count]
            if time.monotonic() > deadline:
                raise TimeoutError("%d signal(s) expected, got %r" % (count, self.got))
            time.sleep(0.005)

    def take(self, count=None, timeout=10):
        """Removes and returns the first `count` signals (waiting for them), or all so far."""
        if count is None:
            self.pump()
            count = len(self.got)
        out = self.wait(count, timeout)
        del self.got[:count]
        return out

    def settle(self, seconds=0.3):
        """Everything that arrives within `seconds`, removed."""
        time.sleep(seconds)
        return self.take()

    def close(self):
        self.conn.signal_unsubscribe(self.sub)


class StoreKeeper:
    """Keeps a daemon's mount namespace, with its store, after the daemon has ended: a
    process waiting inside it. Rig(store=keeper) starts a daemon on the same store.
    keeper.store is the store as seen from outside; close() ends the waiting process."""

    def __init__(self, pid):
        self.proc = subprocess.Popen(["nsenter", "--mount=/proc/%d/ns/mnt" % pid, "--", "sleep", "3600"],
                                     start_new_session=True)
        self.ns = "/proc/%d/ns/mnt" % self.proc.pid
        self.store = "/proc/%d/root%s" % (self.proc.pid, STORE_IN_NS)
        # Until nsenter has entered the namespace and become sleep.
        wait_until(lambda: os.readlink(self.ns) == os.readlink("/proc/%d/ns/mnt" % pid), 5, "the keeper")

    def close(self):
        self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Authority:
    """The test authority (test_authority.py) on `bus`, standing in for polkitd: answers as
    set (`set(answer=..., actions={...}, uids={...})`); `calls()` are its records."""

    def __init__(self, bus, answer="yes"):
        self.dir = tempfile.mkdtemp(prefix="zv-e2e-authority-")
        self.control = os.path.join(self.dir, "control.json")
        self.set(answer=answer)
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "test_authority.py"), bus.address,
                                      self.control], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.proc.stdout.readline().strip() != b"ready":
            self.close()
            raise RuntimeError("the test authority did not start")

    def set(self, answer="yes", actions=None, uids=None):
        with open(self.control + ".new", "w") as f:
            json.dump({"answer": answer, "actions": actions or {}, "uids": {str(k): v for k, v in (uids or {}).items()}}, f)
        os.rename(self.control + ".new", self.control)

    def calls(self):
        try:
            with open(self.control + ".log") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def checks(self):
        """(uid, action, flags) of each CheckAuthorization, in order."""
        return [(c["uid"], c["action"], c["flags"]) for c in self.calls() if c["call"] == "check"]

    def clear(self):
        with open(self.control + ".log", "w"):
            pass

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class UserCaller:
    """A client of the device as user `uid` (setpriv; no user database entry needed) on
    one bus connection of its own (bus_caller.py), for as long as it runs."""

    def __init__(self, bus, uid):
        self.uid = uid
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "/usr/bin/python3",
             os.path.join(HERE, "bus_caller.py"), bus.address],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/", env={"PATH": "/usr/bin:/bin"})
        self.unique = self._ask(["unique"])["ok"]

    def _ask(self, req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the caller (uid %d) ended" % self.uid)
        return json.loads(line)

    def send(self, method, sig="", *args, interactive=False):
        """Sends a call without waiting for its answer (take it with answer())."""
        self.proc.stdin.write(json.dumps([method, sig, list(args), interactive]) + "\n")
        self.proc.stdin.flush()

    def answer(self):
        return json.loads(self.proc.stdout.readline())

    def call(self, method, sig="", *args, interactive=False):
        """{"ok": [values]} or {"error": name, "text": text}."""
        return self._ask([method, sig, list(args), interactive])

    def error(self, method, sig="", *args, interactive=False):
        """(error name, text) of the call, or None when it succeeds."""
        got = self.call(method, sig, *args, interactive=interactive)
        return (got["error"], got["text"]) if "error" in got else None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass


class Rig:
    """A private bus (or a given one), zv4471d on it, and a client. See the module doc."""

    def __init__(self, bus=None, sensor=True, env=None, wait=True, connect=True, store=None, log_pipe=False,
                 users=None):
        self.own_bus = bus is None
        self.bus = None
        self.proc = None
        self.conn = None
        self.signals = None
        try:
            self.bus = bus or Bus()
            self.dir = tempfile.mkdtemp(prefix="zv-e2e-daemon-")
            self.log_pipe = log_pipe
            self.sim_socket = os.path.join(self.dir, "sim.sock")
            self.cwd = self.dir
            self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address,
                            ZV4471_SIM_SOCKET=self.sim_socket)
            self.env.pop("DEBUG_DBUSUTIL", None)
            if connect:
                self.conn = self.bus.connect()
                self.client = Client(self.conn)
                self.signals = Signals(self.conn)
            self._start(sensor, env or {}, store, users)
            if wait:
                self.wait_ready()
        except BaseException:
            self.close()
            raise

    def _start(self, sensor, extra_env, store, users):
        env = dict(self.env, **extra_env)
        device = ["-d", SENSOR_DEVICE, "-i", SENSOR_NODE + "=" + SENSOR_IOCTL] if sensor else []
        if store is None:
            mount = 'mount -t tmpfs -o mode=0755 zv-e2e-store /var/lib && exec "$@"'
            if users:
                mount = with_users(self.dir, users) + mount
            enter = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", mount, "sh"]
        else:
            enter = ["nsenter", "--mount=" + store.ns, "--"]
        argv = [*enter, "umockdev-run", *device, "--", ZV4471D]
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.PIPE if self.log_pipe else err, env=env,
                                         cwd=self.cwd, start_new_session=True)
        # unshare, sh and nsenter exec their successors: this process lives in the daemon's
        # mount namespace for as long as the daemon runs.
        self.store = "/proc/%d/root%s" % (self.proc.pid, STORE_IN_NS)

    def wait_ready(self, timeout=15):
        """Until the daemon owns its name and the simulated sensor listens."""
        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError("zv4471d ended (status %s)\nstdout: %s\nstderr: %s"
                                   % (self.proc.returncode, self.stdout(), self.stderr()))
            return self.name_owned() and os.path.exists(self.sim_socket)
        wait_until(ready, timeout, "zv4471d to serve")

    def name_owned(self, name=NAME):
        conn = self.conn or self.bus.connect()
        reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", GLib.Variant("(s)", (name,)), None,
                               Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def wait_exit(self, timeout=15):
        """The daemon's exit status, waiting for it to end by itself."""
        return self.proc.wait(timeout)

    def sim(self, *command):
        """Sends one command to the simulated sensor; its "OK..." reply. SimError otherwise."""
        line = " ".join(str(c) for c in command)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            # The socket file may show up just before it accepts connections.
            deadline = time.monotonic() + 5
            while True:
                try:
                    s.connect(self.sim_socket)
                    break
                except ConnectionRefusedError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.01)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                reply += chunk
        reply = reply.decode().strip()
        if reply != "OK" and not reply.startswith("OK "):
            raise SimError("%s: %s" % (line, reply))
        return reply

    def sim_status(self):
        """STATUS as a dict: module, stages, queued, waiting, chip."""
        return dict(kv.split("=", 1) for kv in self.sim("STATUS").split()[1:])

    def wait_capture(self, timeout=10):
        """Until a capture is blocked in the simulated library."""
        wait_until(lambda: self.sim_status()["waiting"] == "1", timeout, "a blocked capture")

    def daemon_pid(self):
        """zv4471d's process id: umockdev-run's child (rig.proc is umockdev-run)."""
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            return int(f.read().split()[0])

    def status(self):
        """The daemon's resident memory and thread count: {"VmRSS": kB, "Threads": n}."""
        out = {}
        with open("/proc/%d/status" % self.daemon_pid()) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "Threads"):
                    out[key] = int(value.split()[0])
        return out

    def keep_store(self):
        """A StoreKeeper holding the daemon's mount namespace (and so its store) open."""
        return StoreKeeper(self.proc.pid)

    def quiet_status(self, timeout=15):
        """status() once the thread count holds still for 2.5 s: longer than a connection's
        spare reading threads wait for work (2 s) before they end."""
        def steady():
            before = self.status()
            time.sleep(2.5)
            now = self.status()
            return now if now["Threads"] == before["Threads"] else None
        return wait_until(steady, timeout, "a steady thread count")

    def in_ns(self, *argv):
        """Runs a command in the daemon's mount namespace (where its store is); raises
        CalledProcessError when it fails."""
        return subprocess.run(["nsenter", "--mount=/proc/%d/ns/mnt" % self.proc.pid, "--", *map(str, argv)],
                              check=True, capture_output=True, text=True, timeout=30)

    def _testbed_device_link(self):
        # umockdev-run's child (the daemon) has the testbed directory in its environment;
        # the sensor is the sysfs entry libusb enumerates.
        with open("/proc/%d/environ" % self.daemon_pid(), "rb") as f:
            env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        return os.path.join(env[b"UMOCKDEV_DIR"].decode(), "sys/bus/usb/devices/1-3")

    def unplug(self):
        """Takes the sensor off the (virtual) USB bus: later probes find no sensor. Returns
        once every probe result the daemon may still answer from is younger than that."""
        link = self._testbed_device_link()
        os.rename(link, link + ".unplugged")
        time.sleep(PROBE_REUSE + 0.05)

    def replug(self):
        """Puts the sensor back; returns once the daemon can see it (as unplug)."""
        link = self._testbed_device_link()
        os.rename(link + ".unplugged", link)
        time.sleep(PROBE_REUSE + 0.05)

    def run(self, *argv, timeout=30, **kwargs):
        """Runs a client program on this bus and sensor (rig.env); its completed process."""
        return subprocess.run([str(a) for a in argv], env=self.env, capture_output=True, text=True,
                              timeout=timeout, **kwargs)

    def busy(self):
        """Whether an enrollment or a verification runs (asked without side effects: the
        busy refusal comes before the argument check)."""
        return self.client.error("RenameFinger", "sss", "", "", "") == "Has a enroll or verify in process"

    def wait_idle(self, timeout=10):
        """Until no enrollment or verification runs."""
        wait_until(lambda: not self.busy(), timeout, "the handlers to end")

    def enroll(self, finger_name, finger, uid=None):
        """Enrolls `finger_name` for the claimed user (the id of the client's last claim,
        unless given) with samples of finger number `finger` (one per stage), waits until
        the handler has ended; its EnrollStatus signals."""
        stages = int(self.sim_status()["stages"])
        self.client.call("Enroll", "ss", uid or getattr(self.client, "claimed", None) or "-", finger_name)
        for _ in range(stages):
            self.sim("SCAN", finger)
        got = self.signals.take(stages)
        if got[-1][2:] != (0, ""):
            raise AssertionError("enrollment did not complete: %r" % got)
        self.wait_idle()
        return got

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """Ends the daemon (its whole process group); its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            for sig, grace in ((signal.SIGTERM, 5), (signal.SIGKILL, 10)):
                try:
                    os.killpg(self.proc.pid, sig)
                except ProcessLookupError:
                    pass
                try:
                    self.proc.wait(grace)
                    break
                except subprocess.TimeoutExpired:
                    continue
        # Whatever is left of the group (umockdev-run's child after its parent died).
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return self.proc.returncode

    def close(self):
        try:
            self.stop()
        finally:
            if self.proc is not None and self.proc.stderr is not None:
                self.proc.stderr.close()
            if self.signals is not None:
                self.signals.close()
            if self.conn is not None and not self.conn.is_closed():
                self.conn.close_sync(None)
            if self.own_bus and self.bus is not None:
                self.bus.close()
            if hasattr(self, "dir"):
                shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    """Runs the calling test module with unittest; exit 77 (skipped) when not root, or where
    no private mount namespace can be made (in a chroot, whose root is no mount point)."""
    import sys
    import unittest
    if os.geteuid() != 0:
        print("skipped: the end-to-end tests need root (mount namespaces)")
        sys.exit(77)
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("skipped: no private mount namespace here: " + probe.stderr.strip())
        sys.exit(77)
    unittest.main(module="__main__", verbosity=2)
