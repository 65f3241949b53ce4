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
  - resident memory (VmRSS) and thread count of the idle daemon (at start, and once each
    call of the mix has been served one at a time), and again after 100,000 calls (64 in
    flight) once the daemon has settled (its answering threads end after 2 s idle).

Prints a small table and marks a missed target with '!' (idle RSS <= 8 MiB, growth
<= 1 MiB, as many threads as when idle). Exits 1 only when something failed; needs root
(mount namespace) and exits 77 otherwise.

    bench/service/service.py --bin build-bench/bin [--rounds N] [--batch N] [--calls N]
                             [--samples N] [--quick]
"""
import argparse
import os
import statistics
import sys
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
    p.add_argument("--quick", action="store_true", help="3 rounds, smaller batches, 30 samples, 20k calls")
    a = p.parse_args()
    if a.quick:
        a.rounds, a.batch, a.cycles, a.samples, a.calls = 3, 300, 30, 30, 20000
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
from harness import IFACE, NAME, PATH, Gio, GLib, Rig  # noqa: E402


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


def claim_cycles(rig, rounds, cycles):
    rates = []
    for _ in range(rounds):
        t0 = time.monotonic()
        for _ in range(cycles):
            rig.client.call("Claim", "sb", "bench", True)
            rig.client.call("Claim", "sb", "bench", False)
        rates.append(cycles / (time.monotonic() - t0))
    return rates


def scan_delays(rig, samples):
    """Seconds from a SCAN (sent while a capture waits) to its EnrollStatus at the client."""
    rig.sim("SET_ENROLL_STAGES", 255)
    rig.client.call("Claim", "sb", "bench", True)
    rig.client.call("Enroll", "ss", "bench", "thumb")
    ctx = GLib.MainContext.default()
    delays = []
    try:
        for _ in range(min(samples, 254)):  # the 255th would complete the enrollment
            harness.wait_until(lambda: rig.sim_status()["waiting"] == "1", 10, "a blocked capture", step=0.001)
            rig.signals.take()
            before = len(rig.signals.got)
            t0 = time.monotonic()
            rig.sim("SCAN", 7)
            deadline = t0 + 10
            while len(rig.signals.got) == before:
                if not ctx.iteration(False):
                    if time.monotonic() > deadline:
                        raise TimeoutError("no EnrollStatus after SCAN")
                    ctx.iteration(True)
            delays.append(time.monotonic() - t0)
            if rig.signals.got[-1].member != "EnrollStatus":
                raise AssertionError("unexpected signal %r" % (rig.signals.got[-1],))
    finally:
        rig.client.call("StopEnroll")
        rig.client.call("Claim", "sb", "bench", False)
        rig.wait_idle()
        rig.signals.take()
    return delays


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
        row("Properties.Get State", human(get, "/s"), "GetId (bus) " + human(getid, "/s"),
            "%.2fx" % median_ratio(rates["get"], rates["getid"]))
        row("Peer.Ping (zv4471d)", human(ping, "/s"), "GetId (bus) " + human(getid, "/s"),
            "%.2fx" % median_ratio(rates["ping"], rates["getid"]))

        print("service: Claim/Release cycles", file=sys.stderr)
        cyc = statistics.median(claim_cycles(rig, ARGS.rounds, ARGS.cycles))
        row("Claim/Release cycle", human(cyc, "/s"), "%.2f ms a cycle" % (1000 / cyc))

        print("service: SCAN -> EnrollStatus (%d samples)" % ARGS.samples, file=sys.stderr)
        d = scan_delays(rig, ARGS.samples)
        q = statistics.quantiles(d, n=10)
        row("SCAN -> EnrollStatus", "%.2f ms" % (1000 * statistics.median(d)),
            "p10 %.2f ms, p90 %.2f ms" % (1000 * q[0], 1000 * q[-1]))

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
