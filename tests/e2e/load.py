"""Many bus clients calling the device object at once, every answer checked.

A Load holds N GDBus connections to the rig's bus. Each keeps a window of calls in flight
(asynchronous calls, one GLib main loop for all of them) and draws every next call from a
weighted table of cases; each case knows which answers the service may give to it, given
that the other clients claim, release, enroll and stop at the same time.

    load = Load(rig, clients=50)
    stats = load.mix(CASES, calls=2000, seed=1)     # -> Stats (failures, counts, claims)
    winners = load.round("Claim", "sb", lambda i: ("load-%d" % i, True))
"""
import random
import time

from gi.repository import Gio, GLib

from harness import IFACE, NAME, PATH, UNNAMED

PROPS = "org.freedesktop.DBus.Properties"
PEER = "org.freedesktop.DBus.Peer"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface"

CALL_TIMEOUT_MS = 60000


class Reply:
    """One answer: ok with its values, or a bus error (name, text); `local` is an error
    that never came from the service (a timeout, a closed connection)."""

    def __init__(self, values=None, name=None, text=None, local=None):
        self.values, self.name, self.text, self.local = values, name, text, local

    @property
    def ok(self):
        return self.name is None and self.local is None

    def __repr__(self):
        if self.local:
            return "local error %r" % self.local
        return "ok %r" % (self.values,) if self.ok else "%s %r" % (self.name, self.text)


def reply_of(conn, res):
    try:
        v = conn.call_finish(res)
        return Reply(values=v.unpack() if v is not None else ())
    except GLib.Error as e:
        name = Gio.DBusError.get_remote_error(e)
        if not name:
            return Reply(local=e.message)
        text = e.message
        prefix = "GDBus.Error:%s: " % name
        if text.startswith(prefix):
            text = text[len(prefix):]
        return Reply(name=name, text=text)


# Expectations: a function of a Reply giving None when the answer is allowed, else a text.

def ok(*values):
    def check(r):
        return None if r.ok and r.values == values else "expected ok %r" % (values,)
    return check


def ok_where(pred, what):
    def check(r):
        return None if r.ok and pred(r.values) else "expected ok with " + what
    return check


def error(name, text=None, prefix=None):
    def check(r):
        if r.ok or r.local or r.name != name:
            return "expected %s" % name
        if text is not None and r.text != text:
            return "expected %s %r" % (name, text)
        if prefix is not None and not r.text.startswith(prefix):
            return "expected %s %r..." % (name, prefix)
        return None
    return check


def refused(text):
    """The device service's own refusal: the unnamed error with its text."""
    return error(UNNAMED, text)


def either(*checks):
    def check(r):
        problems = [c(r) for c in checks]
        return None if None in problems else " or ".join(problems)
    return check


class Case:
    """One kind of call: weight in the draw, what to send, which answers are allowed.
    `args` is a tuple or a function of the client number giving one. `count` names a
    counter of allowed ok answers (Stats.oks). `noreply`: sent with NO_REPLY_EXPECTED."""

    def __init__(self, label, weight, iface, method, sig="", args=(), expect=ok(), path=PATH,
                 noreply=False, count=None):
        self.label, self.weight, self.iface, self.method = label, weight, iface, method
        self.sig, self.args, self.expect, self.path = sig, args, expect, path
        self.noreply, self.count = noreply, count
        self._fixed = None if callable(args) else self._variant(args)

    def _variant(self, args):
        return GLib.Variant("(%s)" % self.sig, args) if self.sig else None

    def body(self, client):
        return self._fixed if self._fixed is not None or not callable(self.args) else self._variant(self.args(client))


class Stats:
    def __init__(self):
        self.sent = {}       # label -> calls sent
        self.oks = {}        # counter name -> allowed ok answers
        self.failures = []   # (label, reply, problem), the first 50
        self.failed = 0

    def count_sent(self, label):
        self.sent[label] = self.sent.get(label, 0) + 1

    def total(self):
        return sum(self.sent.values())


class Load:
    def __init__(self, rig, clients):
        self.conns = [rig.bus.connect() for _ in range(clients)]
        self.ctx = GLib.MainContext.default()

    def close(self):
        for c in self.conns:
            c.close_sync(None)

    def _call(self, conn, case, client, done):
        body = case.body(client)
        if case.noreply:
            msg = Gio.DBusMessage.new_method_call(NAME, case.path, case.iface, case.method)
            if body is not None:
                msg.set_body(body)
            msg.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
            conn.send_message(msg, Gio.DBusSendMessageFlags.NONE)
            GLib.idle_add(lambda: done(None) and False)
            return
        conn.call(NAME, case.path, case.iface, case.method, body, None, Gio.DBusCallFlags.NONE,
                  CALL_TIMEOUT_MS, None, lambda c, res: done(reply_of(c, res)))

    def _run(self, pending, timeout):
        """Pumps the main context until pending() is 0; TimeoutError after `timeout` s."""
        deadline = time.monotonic() + timeout
        # A tick wakes the loop up while every call waits on the service.
        tick = GLib.timeout_add(200, lambda: True)
        try:
            while pending():
                if time.monotonic() > deadline:
                    raise TimeoutError("the load did not finish in %d s" % timeout)
                self.ctx.iteration(True)
        finally:
            GLib.source_remove(tick)

    def mix(self, cases, calls, seed, window=6, timeout=300):
        """Every client makes `calls` calls drawn from `cases`, `window` at a time."""
        stats = Stats()
        weights = [c.weight for c in cases]
        left = [calls] * len(self.conns)
        running = [0]

        def next_call(i, rng):
            if left[i] == 0:
                return
            left[i] -= 1
            running[0] += 1
            case = rng.choices(cases, weights)[0]
            stats.count_sent(case.label)

            def done(reply):
                running[0] -= 1
                if reply is not None:
                    problem = case.expect(reply)
                    if problem:
                        stats.failed += 1
                        if len(stats.failures) < 50:
                            stats.failures.append((case.label, reply, problem))
                    elif reply.ok and case.count:
                        stats.oks[case.count] = stats.oks.get(case.count, 0) + 1
                next_call(i, rng)
            self._call(self.conns[i], case, i, done)

        for i in range(len(self.conns)):
            rng = random.Random(seed * 1000 + i)
            for _ in range(window):
                next_call(i, rng)
        self._run(lambda: running[0], timeout)
        return stats

    def round(self, method, sig, args, timeout=60):
        """Every client calls the device's `method` with args(client) at the same moment;
        the replies in client order."""
        replies = [None] * len(self.conns)
        for i, conn in enumerate(self.conns):
            def done(c, res, i=i):
                replies[i] = reply_of(c, res)
            conn.call(NAME, PATH, IFACE, method, GLib.Variant("(%s)" % sig, args(i)), None,
                      Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None, done)
        self._run(lambda: None in replies, timeout)
        return replies
