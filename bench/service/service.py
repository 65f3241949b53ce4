#!/usr/bin/python3
"""Service benchmark: the real zv4471d with the simulated sensor on a private system bus.

Starts the daemon the way the end-to-end tests do (tests/e2e/harness.py: dbus-daemon with
tests/e2e/system-bus.conf, a private mount namespace with a tmpfs over /var/lib,
umockdev-run with the recorded sensor) and measures, with a GDBus client (Gio) from this
process:

  - Properties.Get of State, calls per second, against two references on the same bus in
    the same interleaved rounds: GetId answered by the bus daemon itself, and
    org.freedesktop.DBus.Peer.Ping answered by zv4471d's connection without the object
    framework;
  - Claim/Release cycles per second;
  - the delay from a SCAN command on the simulator to the EnrollStatus signal at the
    client (median over samples of one enrollment, each sent while a capture waits);
  - the delay from a SCAN to the VerifyStatus signal of a verification of one user;
  - resident memory (VmRSS) and thread count of the idle daemon (at start, and once each
    call of the mix has been served one at a time), and again after 100,000 calls (64 in
    flight) once the daemon has settled (its answering threads end after 2 s idle);
  - wake-ups of the idle daemon: the context switches of all its threads
    (/proc/PID/task/*/status) over 60 s in which nothing is asked of it;
  - verification against all users (the identify path of a greeter) with 10, 100 and
    1,000 users of 5 stored fingers each: from a SCAN sent just before Verify (the finger
    already on the sensor: the whole identification, gallery loading included) to the
    VerifyStatus, and from a SCAN sent while the capture waits;
  - the first answer after bus activation: a private bus that starts the daemon itself
    (a service file whose Exec runs it in the same rig) and a first call to it, the one a
    login makes first (ListFingers).

Prints a small table and marks a missed target with '!' (Get State at least half of Ping,
a Claim/Release cycle and the median SCAN delays within 1 ms, idle RSS <= 8 MiB, growth
<= 1 MiB, as many threads as when idle, no idle wake-ups, all users at 1,000 within
50 ms, the first answer within 100 ms). Exits 1 only when something failed; needs root
(mount namespace) and exits 77 otherwise.

    bench/service/service.py --bin build-bench/bin [--rounds N] [--batch N] [--calls N]
                             [--samples N] [--idle S] [--users N,N,..] [--quick]
"""
import argparse
import os
import shutil
import signal
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

MiB = 1024 * 1024


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--bin", default=os.path.join(SOURCE, "build-bench/bin"))
    p.add_argument("--rounds", type=int, default=11, help="interleaved rounds of the call rates")
    p.add_argument("--batch", type=int, default=1000, help="calls per batch in a round")
    p.add_argument("--cycles", type=int, default=100, help="Claim/Release cycles per round")
    p.add_argument("--samples", type=int, default=100, help="SCAN samples for the signal delay")
    p.add_argument("--calls", type=int, default=100000, help="calls before the second memory reading")
    p.add_argument("--idle", type=float, default=60, help="seconds the idle daemon is watched for wake-ups")
    p.add_argument("--users", default="10,100,1000", help="user counts of the all-users verification")
    p.add_argument("--verify-samples", type=int, default=20, help="samples per all-users verification row")
    p.add_argument("--activations", type=int, default=5, help="bus activations timed")
    p.add_argument("--quick", action="store_true",
                   help="3 rounds, smaller batches, 30 samples, 20k calls, 10 s idle, fewer verifications")
    a = p.parse_args()
    if a.quick:
        a.rounds, a.batch, a.cycles, a.samples, a.calls = 3, 300, 30, 30, 20000
        a.idle, a.verify_samples, a.activations = 10, 7, 3
    a.users = [int(n) for n in a.users.split(",") if n]
    return a


ARGS = parse_args()
if os.geteuid() != 0:
    print("service benchmark skipped: it needs root (mount namespace)")
    sys.exit(77)
for var, name in (("ZV4471D", "zv4471d"), ("ZV4471_SIM", "zv4471-sim")):
    os.environ[var] = os.path.join(os.path.abspath(ARGS.bin), name)
# The recorded sensor of the same build (its ids are the build's).
os.environ.setdefault("ZV_SENSOR_DEVICE",
                      os.path.join(os.path.dirname(os.path.abspath(ARGS.bin)), "sensor-data/sensor.umockdev"))
sys.path.insert(0, os.path.join(SOURCE, "tests/e2e"))

import harness  # noqa: E402
from harness import ALL_USERS, IFACE, NAME, PATH, Gio, GLib, Rig  # noqa: E402


def daemon_pid(rig):
    """zv4471d: the child of umockdev-run (the rig's process)."""
    children = open("/proc/%d/task/%d/children" % (rig.proc.pid, rig.proc.pid)).read().split()
    return int(children[0])


def proc_status(pid):
    """VmRSS in bytes and the thread count."""
    fields = {}
    for line in open("/proc/%d/status" % pid):
        k, _, v = line.partition(":")
        fields[k] = v.strip()
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["Threads"])


class Calls:
    """Sequential and pipelined calls on one GDBus connection."""

    def __init__(self, conn):
        self.conn = conn
        self.ctx = GLib.MainContext.default()

    def sync(self, dest, path, iface, method, params=None):
        return self.conn.call_sync(dest, path, iface, method, params, None, Gio.DBusCallFlags.NONE, 20000, None)

    def get_state(self):
        return self.sync(NAME, PATH, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (IFACE, "State")))

    def get_id(self):
        return self.sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId")

    def ping(self):
        return self.sync(NAME, PATH, "org.freedesktop.DBus.Peer", "Ping")

    # The mix of the memory run: reads, an introspection, an error reply, a peer call.
    MIX = [
        (NAME, PATH, "org.freedesktop.DBus.Properties", "Get", ("(ss)", (IFACE, "State"))),
        (NAME, PATH, "org.freedesktop.DBus.Properties", "GetAll", ("(s)", (IFACE,))),
        (NAME, PATH, IFACE, "ListFingers", ("(s)", ("nobody",))),
        (NAME, PATH, "org.freedesktop.DBus.Introspectable", "Introspect", None),
        (NAME, PATH, "org.freedesktop.DBus.Peer", "Ping", None),
    ]

    def pipelined(self, n, in_flight=64):
        """n calls of the mix, in_flight of them outstanding; the count of error replies."""
        state = {"sent": 0, "done": 0, "errors": 0}

        def send():
            dest, path, iface, method, params = self.MIX[state["sent"] % len(self.MIX)]
            v = GLib.Variant(*params) if params else None
            self.conn.call(dest, path, iface, method, v, None, Gio.DBusCallFlags.NONE, 20000, None, done)
            state["sent"] += 1

        def done(conn, res):
            try:
                conn.call_finish(res)
            except GLib.Error:
                state["errors"] += 1
            state["done"] += 1
            if state["sent"] < n:
                send()

        while state["sent"] < min(n, in_flight):
            send()
        while state["done"] < n:
            self.ctx.iteration(True)
        return state["errors"]


def interleaved(runners, rounds, batch):
    """Rates (calls/s) of each runner, batches in rotating order; per-round rates."""
    rates = {name: [] for name, _ in runners}
    for r in range(rounds):
        order = runners[r % len(runners):] + runners[:r % len(runners)]
        for name, fn in order:
            t0 = time.monotonic()
            for _ in range(batch):
                fn()
            rates[name].append(batch / (time.monotonic() - t0))
    return rates


def median_ratio(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def claim_cycles(calls, rounds, cycles):
    """Cycles per second, one rate per round: calls made as the other rows make theirs
    (call_sync with their arguments built beforehand)."""
    claim, release = GLib.Variant("(sb)", ("bench", True)), GLib.Variant("(sb)", ("bench", False))
    rates = []
    for _ in range(rounds):
        t0 = time.monotonic()
        for _ in range(cycles):
            calls.sync(NAME, PATH, IFACE, "Claim", claim)
            calls.sync(NAME, PATH, IFACE, "Claim", release)
        rates.append(cycles / (time.monotonic() - t0))
    return rates


def wait_capture(rig):
    harness.wait_until(lambda: rig.sim_status()["waiting"] == "1", 10, "a blocked capture", step=0.001)


def next_signal(rig, member, t0, *send):
    """Runs the `send` steps (functions) after t0, then pumps until the next signal; the
    seconds from t0 to it. It must be `member`."""
    ctx = GLib.MainContext.default()
    rig.signals.take()
    before = len(rig.signals.got)
    for step in send:
        step()
    deadline = t0 + 10
    while len(rig.signals.got) == before:
        if not ctx.iteration(False):
            if time.monotonic() > deadline:
                raise TimeoutError("no %s after SCAN" % member)
            ctx.iteration(True)
    took = time.monotonic() - t0
    if rig.signals.got[-1].member != member:
        raise AssertionError("unexpected signal %r" % (rig.signals.got[-1],))
    return took


def scan_delays(rig, samples):
    """Seconds from a SCAN (sent while a capture waits) to its EnrollStatus at the client."""
    rig.sim("SET_ENROLL_STAGES", 255)
    rig.client.call("Claim", "sb", "bench", True)
    rig.client.call("Enroll", "ss", "bench", "thumb")
    delays = []
    try:
        for _ in range(min(samples, 254)):  # the 255th would complete the enrollment
            wait_capture(rig)
            delays.append(next_signal(rig, "EnrollStatus", time.monotonic(), lambda: rig.sim("SCAN", 7)))
    finally:
        rig.client.call("StopEnroll")
        rig.client.call("Claim", "sb", "bench", False)
        rig.wait_idle()
        rig.signals.take()
    return delays


def print_bytes(finger):
    """A stored print of the simulated sensor for `finger` (docs/simulator.md)."""
    head = b"ZVFP\x01\x00\x00\x00" + struct.pack("<II", finger, 0)
    return head + struct.pack("<I", harness.fnv1a(head))


def store_users(rig, first, last):
    """Users u0001.. with 5 fingers each (f1..f5: finger numbers 10*n+1..10*n+5), written
    into the daemon's store from outside."""
    for n in range(first, last + 1):
        d = os.path.join(rig.store, "u%04d" % n)
        os.makedirs(d, mode=0o700, exist_ok=True)
        for f in range(1, 6):
            with open(os.path.join(d, "f%d" % f), "wb") as out:
                out.write(print_bytes(10 * n + f))


def verify_delays(rig, uid, finger, samples, queued):
    """Seconds from a SCAN of `finger` to the VerifyStatus of a verification of `uid`
    (each a match, which ends the verification): the SCAN sent just before Verify when
    `queued`, else while the capture waits."""
    delays = []
    for _ in range(samples):
        rig.client.call("Claim", "sb", uid, True)
        try:
            if queued:
                delays.append(next_signal(rig, "VerifyStatus", time.monotonic(), lambda: rig.sim("SCAN", finger),
                                          lambda: rig.client.call("Verify", "s", "any")))
            else:
                rig.client.call("Verify", "s", "any")
                wait_capture(rig)
                delays.append(next_signal(rig, "VerifyStatus", time.monotonic(), lambda: rig.sim("SCAN", finger)))
            got = rig.signals.got[-1]
            if got.code != 0:  # VERIFY_STATUS_CODE_MATCH
                raise AssertionError("no match: %r" % (got,))
        finally:
            rig.client.call("Claim", "sb", uid, False)
            rig.wait_idle()
    return delays


def switches(pid):
    """Voluntary and involuntary context switches of all the process's threads, and how
    many threads there are."""
    total, threads = 0, 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
            threads += 1
        except FileNotFoundError:
            pass
    return total, threads


ACTIVATION_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>%(conf)s</include>
  <servicedir>%(dir)s</servicedir>
</busconfig>
"""
ACTIVATION_SERVICE = """[D-BUS Service]
Name=%(name)s
Exec=%(wrapper)s
User=root
"""
# The daemon as the rig runs it (harness.Rig._start), started by the bus.
ACTIVATION_WRAPPER = """#!/bin/sh
export DBUS_SYSTEM_BUS_ADDRESS='%(address)s' ZV4471_SIM_SOCKET='%(dir)s/sim.sock'
exec unshare -m --propagation private -- sh -c 'mount -t tmpfs -o mode=0755 zv-bench-store /var/lib && exec "$@"' \
  sh umockdev-run -d '%(device)s' -i '%(node)s=%(ioctl)s' -- \
  sh -c 'date +%%s.%%N >"$0"; exec "$@"' '%(dir)s/exec-time' '%(program)s'
"""


def activation_time():
    """Seconds from the first call to the service on a bus that has to start it, to its
    answer (ListFingers, a login's first call: an error answer here, the store is empty);
    and the seconds from the daemon's start (the exec of zv4471d, after the rig has set
    up its namespace and umockdev) to that answer."""
    d = tempfile.mkdtemp(prefix="zv-bench-activation-")
    try:
        os.chmod(d, 0o755)
        conf = os.path.join(d, "bus.conf")
        with open(conf, "w") as f:
            f.write(ACTIVATION_CONF % {"conf": harness.BUS_CONF, "dir": d})
        with harness.Bus(config=conf) as bus:
            wrapper = os.path.join(d, "start")
            with open(wrapper, "w") as f:
                f.write(ACTIVATION_WRAPPER % {"address": bus.address, "dir": d, "device": harness.SENSOR_DEVICE,
                                              "node": harness.SENSOR_NODE, "ioctl": harness.SENSOR_IOCTL,
                                              "program": harness.ZV4471D})
            os.chmod(wrapper, 0o755)
            with open(os.path.join(d, NAME + ".service"), "w") as f:
                f.write(ACTIVATION_SERVICE % {"name": NAME, "wrapper": wrapper})
            conn = bus.connect()
            t0 = time.monotonic()
            try:
                conn.call_sync(NAME, PATH, IFACE, "ListFingers", GLib.Variant("(s)", ("bench",)), None,
                               Gio.DBusCallFlags.NONE, 20000, None)
            except GLib.Error as e:
                if not Gio.DBusError.get_remote_error(e):  # not the service's answer
                    raise
            took = time.monotonic() - t0
            answered = time.time()
            with open(os.path.join(d, "exec-time")) as f:
                own = answered - float(f.read())
            pid = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", GLib.Variant("(s)", (NAME,)), None,
                                 Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
            conn.close_sync(None)
            os.kill(pid, signal.SIGTERM)
            harness.wait_until(lambda: not os.path.exists("/proc/%d" % pid), 10, "the activated daemon to end")
        return took, own
    finally:
        shutil.rmtree(d, ignore_errors=True)


def settle(pid, want_threads, timeout=15):
    """Waits until the daemon has at most `want_threads` threads and its RSS stops moving."""
    deadline = time.monotonic() + timeout
    while proc_status(pid)[1] > want_threads and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1)
    return proc_status(pid)


def human(v, unit=""):
    for div, suffix in ((1e6, "M"), (1e3, "k")):
        if v >= div:
            return "%.3g%s%s" % (v / div, suffix, unit)
    return "%.3g%s" % (v, unit)


def main():
    rows, missed = [], []

    def row(name, value, ref="", ratio="", target="", ok=True):
        rows.append((name, value, ref, ratio, target + ("" if ok else " !")))
        if not ok:
            missed.append(name)

    with Rig() as rig:
        pid = daemon_pid(rig)
        time.sleep(1)
        fresh_rss, idle_threads = proc_status(pid)
        # Idle after each call of the mix has been served once, one at a time: code pages
        # and caches used on a call's first run are resident from then on.
        calls = Calls(rig.conn)
        calls.pipelined(2 * len(Calls.MIX), in_flight=1)
        idle_rss, _ = settle(pid, idle_threads)
        for fn in (calls.get_state, calls.get_id, calls.ping):
            fn()
        print("service: call rates (%d rounds of %d)" % (ARGS.rounds, ARGS.batch), file=sys.stderr)
        rates = interleaved([("get", calls.get_state), ("getid", calls.get_id), ("ping", calls.ping)],
                            ARGS.rounds, ARGS.batch)
        get, getid, ping = (statistics.median(rates[k]) for k in ("get", "getid", "ping"))
        get_ping = median_ratio(rates["get"], rates["ping"])
        row("Properties.Get State", human(get, "/s"), "Peer.Ping (zv4471d) " + human(ping, "/s"),
            "%.2fx" % get_ping, ">= 0.5x", get_ping >= 0.5)
        row("Peer.Ping (zv4471d)", human(ping, "/s"), "GetId (bus) " + human(getid, "/s"),
            "%.2fx" % median_ratio(rates["ping"], rates["getid"]))

        print("service: Claim/Release cycles", file=sys.stderr)
        cyc = statistics.median(claim_cycles(calls, ARGS.rounds, ARGS.cycles))
        row("Claim/Release cycle", "%.2f ms" % (1000 / cyc), human(cyc, "/s"), "", "<= 1 ms", 1000 / cyc <= 1)

        def delay_row(name, d, target_ms=None, ref=""):
            q = statistics.quantiles(d, n=10)
            med = 1000 * statistics.median(d)
            spread = "p10 %.2f ms, p90 %.2f ms" % (1000 * q[0], 1000 * q[-1])
            row(name, "%.2f ms" % med, ref + spread, "", "<= %g ms" % target_ms if target_ms else "",
                target_ms is None or med <= target_ms)

        print("service: SCAN -> EnrollStatus (%d samples)" % ARGS.samples, file=sys.stderr)
        delay_row("SCAN -> EnrollStatus", scan_delays(rig, ARGS.samples), 1)

        print("service: SCAN -> VerifyStatus (%d samples)" % ARGS.samples, file=sys.stderr)
        store_users(rig, 1, 1)
        delay_row("SCAN -> VerifyStatus", verify_delays(rig, "u0001", 15, ARGS.samples, queued=False), 1)

        print("service: %d calls, 64 in flight" % ARGS.calls, file=sys.stderr)
        t0 = time.monotonic()
        errors = calls.pipelined(ARGS.calls)
        took = time.monotonic() - t0
        expected_errors = ARGS.calls // len(Calls.MIX) + (1 if ARGS.calls % len(Calls.MIX) > 2 else 0)
        # (ListFingers of an unknown user is the third call of the mix: an error reply.)
        if errors != expected_errors:
            raise AssertionError("%d error replies, expected %d (ListFingers)" % (errors, expected_errors))
        after_rss, after_threads = settle(pid, idle_threads)

        row("idle VmRSS, fresh start", "%.2f MiB" % (fresh_rss / MiB), "%d threads" % idle_threads, "",
            "<= 8 MiB", fresh_rss <= 8 * MiB)
        row("idle VmRSS, each call served once", "%.2f MiB" % (idle_rss / MiB), "", "", "<= 8 MiB",
            idle_rss <= 8 * MiB)
        row("VmRSS after %dk calls" % (ARGS.calls // 1000), "%.2f MiB" % (after_rss / MiB),
            "growth %+.2f MiB" % ((after_rss - idle_rss) / MiB), "", "growth <= 1 MiB",
            after_rss - idle_rss <= MiB)
        row("threads after the calls", str(after_threads), "idle %d" % idle_threads, "",
            "= idle", after_threads == idle_threads)
        row("mixed calls, 64 in flight", human(ARGS.calls / took, "/s"), "Get, GetAll, ListFingers (error), "
            "Introspect, Ping")

        print("service: idle for %g s" % ARGS.idle, file=sys.stderr)
        before, _ = switches(pid)
        time.sleep(ARGS.idle)
        after, threads = switches(pid)
        row("idle wake-ups over %g s" % ARGS.idle, str(after - before),
            "context switches of %d threads" % threads, "", "= 0", after == before)

        # All users: a gallery of the first 50 prints in the store's order (u0001 to
        # u0010); the finger is the last of them, u0010's f5 (or the last user's).
        stored = 1
        for users in ARGS.users:
            print("service: all users, %d x 5 fingers" % users, file=sys.stderr)
            store_users(rig, stored + 1, users)
            stored = max(stored, users)
            finger = 10 * min(users, 10) + 5
            waiting = verify_delays(rig, ALL_USERS, finger, ARGS.verify_samples, queued=False)
            whole = verify_delays(rig, ALL_USERS, finger, ARGS.verify_samples, queued=True)
            delay_row("all users, %d x 5: SCAN -> VerifyStatus" % users, whole, 50 if users == 1000 else None,
                      "capture waiting %.2f ms; " % (1000 * statistics.median(waiting)))

    print("service: first answers after bus activation (%d)" % ARGS.activations, file=sys.stderr)
    times = [activation_time() for _ in range(ARGS.activations)]
    first = statistics.median(t for t, _ in times)
    own = statistics.median(o for _, o in times)
    row("first answer after bus activation", "%.1f ms" % (1000 * own),
        "from the call %.1f ms (with the rig's umockdev-run)" % (1000 * first), "", "<= 100 ms", own <= 0.1)

    header = ("service (zv4471d)", "value", "reference", "ratio", "target")
    table = [header] + rows
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for n, r in enumerate(table):
        print("  ".join(c.ljust(w) if i in (0, 2, 4) else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
        if n == 0:
            print("  ".join("-" * w for w in widths))
    print()
    print("Rates: median over interleaved rounds of wall-clock time, one GDBus client (Python).")
    if missed:
        print("service targets missed: " + ", ".join(missed))
    else:
        print("service targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
