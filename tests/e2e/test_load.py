#!/usr/bin/python3
"""zv4471d under load: 50 clients making 2,000 calls each, every answer checked; afterwards
the daemon is back at its idle memory and thread count and still works.

The calls are mixed: property reads, finger listings, Claim storms (exactly one claim wins
at a time), Enroll/StopEnroll storms (refused: an enrollment is the claim's owner's, for the
claimed id), verifications that find no finger or are not the caller's to start, refused
stored-finger changes, wrong arguments, unknown members, and calls sent with
NO_REPLY_EXPECTED. The clients are root, so polkit is never asked. No sample is ever
scanned, so no enrollment completes and the store must stay as it was.
"""
import os
import sys
import unittest

import harness
from harness import ALL_USERS, IFACE, Rig
from load import (INTROSPECTABLE, INVALID_ARGS, PEER, PROPS, UNKNOWN_INTERFACE, UNKNOWN_METHOD, Case, Load,
                  either, error, ok, ok_where, refused)

CLIENTS = 50
CALLS = 2000
WARM_CALLS = 200
CLAIM_ROUNDS = 20           # of the CALLS: two synchronized storms (claim, release) a round
RSS_MARGIN_KB = 2048
THREADS_MARGIN = 1

FINGERS = ["thumb", "index"]  # alice's, in enrollment order
BUSY = "Has a enroll or verify in process"
NO_FINGER = "no any finger has enrolled"
PROPERTY_NOT_FOUND = "org.freedesktop.DBus.Properties.Error.PropertyNotFound"
INTERFACE_NOT_FOUND = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound"
NOREPLY_RENAME = "id: noreply, fingerName: gone, newName: "
NOT_OWNER = "com.zezovavaro.fprint.zv4471.Error.NotClaimOwner"


def cases(all_users_listing):
    props = {"Name": "Norvanta ZV4471", "Type": 2, "Capability": 0}

    def props_ok(values):
        (table,) = values
        return table.pop("State", None) in (1, 3) and table == props

    invalid = refused("invalid arguments")
    return [
        # Stored fingers: alice's never change; refusals come before any file is touched.
        Case("list alice", 14, IFACE, "ListFingers", "s", ("alice",), ok(FINGERS)),
        Case("list nobody", 4, IFACE, "ListFingers", "s", ("nobody",),
             refused("open /var/lib/com.zezovavaro.fprint.zv4471/templates/nobody: no such file or directory")),
        Case("list ..", 2, IFACE, "ListFingers", "s", ("..",), invalid),
        Case("list all users", 3, IFACE, "ListFingers", "s", (ALL_USERS,), ok(all_users_listing)),
        # An integer where a text is declared is stored as the character it codes: "/".
        Case("list int 47", 2, IFACE, "ListFingers", "i", (47,), invalid),
        Case("rename refused", 2, IFACE, "RenameFinger", "sss", ("alice", "thumb", "a/b"),
             either(invalid, refused(BUSY))),
        Case("delete refused", 2, IFACE, "DeleteFinger", "ss", ("alice", ".."), either(invalid, refused(BUSY))),
        # Properties and the standard interfaces.
        Case("get Name", 2, PROPS, "Get", "ss", (IFACE, "Name"), ok("Norvanta ZV4471")),
        Case("get Type", 1, PROPS, "Get", "ss", (IFACE, "Type"), ok(2)),
        Case("get State", 3, PROPS, "Get", "ss", (IFACE, "State"), either(ok(1), ok(3))),
        Case("get all", 2, PROPS, "GetAll", "s", (IFACE,), ok_where(props_ok, "the four properties")),
        Case("get missing", 1, PROPS, "Get", "ss", (IFACE, "Missing"), error(PROPERTY_NOT_FOUND)),
        Case("get other interface", 1, PROPS, "Get", "ss", ("com.example.Nope", "X"), error(INTERFACE_NOT_FOUND)),
        Case("ping", 5, PEER, "Ping"),
        Case("introspect", 1, INTROSPECTABLE, "Introspect", expect=ok_where(lambda v: IFACE in v[0], "the interface")),
        # Claim storms: any client claims or releases; the successes must alternate.
        Case("claim", 5, IFACE, "Claim", "sb", lambda i: ("load-%d" % i, True),
             either(ok(), refused("device has been claimed")), count="claim"),
        Case("release", 5, IFACE, "Claim", "sb", ("", False), either(ok(), refused("device not claimed")),
             count="release"),
        Case("claim invalid id", 1, IFACE, "Claim", "sb", ("a/b", True),
             either(invalid, refused("device has been claimed"))),
        # Enroll/StopEnroll storms: the claim is another client's, for another id, or none.
        Case("enroll", 5, IFACE, "Enroll", "ss", lambda i: ("x", "finger-%d" % i),
             either(refused("device not claimed"), error(NOT_OWNER, "the device is claimed by another caller"),
                    error(NOT_OWNER, "the device is claimed for another id"))),
        Case("enroll invalid", 1, IFACE, "Enroll", "ss", ("x", ""), invalid),
        Case("stop enroll", 5, IFACE, "StopEnroll"),
        # No load user has a finger, so no verification starts (nor one on another's claim).
        Case("verify", 2, IFACE, "Verify", "s", ("any",),
             either(refused(NO_FINGER), refused("device not claimed"),
                    error(NOT_OWNER, "the device is claimed by another caller"))),
        Case("stop verify", 2, IFACE, "StopVerify", expect=either(ok(), refused("device not claimed"))),
        # Wrong arguments and unknown members.
        Case("claim one arg", 2, IFACE, "Claim", "s", ("x",), error(INVALID_ARGS)),
        Case("list no arg", 2, IFACE, "ListFingers", expect=error(INVALID_ARGS)),
        Case("stop enroll with arg", 1, IFACE, "StopEnroll", "s", ("x",), error(INVALID_ARGS)),
        Case("enroll three args", 1, IFACE, "Enroll", "sss", ("x", "y", "z"), error(INVALID_ARGS)),
        Case("get one arg", 1, PROPS, "Get", "s", (IFACE,), error(INVALID_ARGS)),
        Case("unknown method", 3, IFACE, "Format", "s", ("alice",), error(UNKNOWN_METHOD)),
        Case("unknown interface", 2, "com.example.Nope", "Foo", expect=error(UNKNOWN_INTERFACE)),
        Case("unknown path", 1, IFACE, "ListFingers", "s", ("alice",), error(UNKNOWN_INTERFACE), path="/nope"),
        Case("unknown peer method", 1, PEER, "Nope", expect=error(UNKNOWN_METHOD)),
        # NO_REPLY_EXPECTED: nothing to check on the wire; the renames are counted in the log.
        Case("noreply rename", 4, IFACE, "RenameFinger", "sss", lambda i: ("noreply", "gone", "n-%d" % i),
             noreply=True),
        Case("noreply list", 2, IFACE, "ListFingers", "s", ("alice",), noreply=True),
        Case("noreply ping", 2, PEER, "Ping", noreply=True),
        Case("noreply wrong args", 2, IFACE, "Claim", "s", ("x",), noreply=True),
        Case("noreply unknown", 2, IFACE, "Format", noreply=True),
    ]


class UnderLoad(unittest.TestCase):
    def test_fifty_clients_two_thousand_calls_each(self):
        with Rig() as rig:
            c = rig.client
            c.call("Claim", "sb", "alice", True)
            for i, name in enumerate(FINGERS):
                rig.enroll(name, finger=i + 1)
            c.call("Claim", "sb", "alice", False)
            rig.signals.take()
            store = self.store_files(rig)
            listing = c.fingers(ALL_USERS)
            self.assertEqual(len(listing), 2)
            table = cases(listing)
            idle = rig.quiet_status()

            load = Load(rig, CLIENTS)
            try:
                sent_renames = 0
                # Warm-up: the same mix on a smaller scale, then the level to return to.
                warm = load.mix(table, WARM_CALLS, seed=1)
                self.assertEqual((warm.failed, warm.failures), (0, []))
                sent_renames += warm.sent.get("noreply rename", 0)
                self.settle(rig)
                warmed = self.settled_status(rig, idle["Threads"])

                winners = []
                for _ in range(CLAIM_ROUNDS):
                    for args, text in [(lambda i: ("load-%d" % i, True), "device has been claimed"),
                                       (lambda i: ("", False), "device not claimed")]:
                        replies = load.round("Claim", "sb", args)
                        won = [i for i, r in enumerate(replies) if r.ok]
                        self.assertEqual(len(won), 1, replies)
                        losers = {(r.name, r.text) for r in replies if not r.ok}
                        self.assertEqual(losers, {(harness.UNNAMED, text)})
                        winners.append(won[0])

                stats = load.mix(table, CALLS - 2 * CLAIM_ROUNDS, seed=2)
                sent_renames += stats.sent.get("noreply rename", 0)
                self.assertEqual(stats.failures, [])
                self.assertEqual(stats.failed, 0)
                self.assertEqual(stats.total() + 2 * CLAIM_ROUNDS * CLIENTS, CLIENTS * CALLS)
                # Claims and releases alternate: at most one claim ahead, as State says.
                claimed = stats.oks.get("claim", 0) - stats.oks.get("release", 0)
                self.assertEqual(claimed, (c.get("State") >> 1) & 1, stats.oks)
                self.settle(rig)
                after = self.settled_status(rig, idle["Threads"])
            finally:
                load.close()

            # Every call sent without expecting a reply ran all the same.
            harness.wait_until(lambda: rig.stderr().count(NOREPLY_RENAME) == sent_renames, 30,
                               "%d renames sent without a reply" % sent_renames)
            report = ("idle %(VmRSS)d kB %(Threads)d threads; " % idle
                      + "after warm-up %(VmRSS)d kB %(Threads)d threads; " % warmed
                      + "after %d calls %d kB %d threads" % (CLIENTS * CALLS, after["VmRSS"], after["Threads"]))
            print(report, file=sys.stderr)
            self.assertLessEqual(after["Threads"], idle["Threads"] + THREADS_MARGIN, report)
            # AddressSanitizer holds freed memory back (its quarantine): no measure there.
            if not self.address_sanitized(rig):
                self.assertLessEqual(after["VmRSS"], warmed["VmRSS"] + RSS_MARGIN_KB, report)

            # Nothing crashed, nothing was stored, the sensor was never opened twice (an
            # open's retry line), and the service still works.
            self.assertIsNone(rig.proc.poll())
            self.assertEqual(rig.stdout(), "")
            self.assertEqual(self.store_files(rig), store)
            c.call("Claim", "sb", "alice", True)
            rig.signals.take()
            rig.enroll("middle", finger=9)
            self.assertEqual(c.fingers("alice"), FINGERS + ["middle"])

    @staticmethod
    def settle(rig):
        """No claim, no enrollment, no verification left."""
        if rig.client.get("State") == 3:
            rig.client.call("Claim", "sb", "", False)
        rig.client.call("StopEnroll")
        rig.wait_idle(30)

    @staticmethod
    def settled_status(rig, idle_threads):
        """The daemon's status once every call's thread has ended."""
        harness.wait_until(lambda: rig.status()["Threads"] <= idle_threads + THREADS_MARGIN, 30,
                           "the call threads to end", step=0.2)
        return rig.status()

    @staticmethod
    def address_sanitized(rig):
        with open("/proc/%d/maps" % rig.daemon_pid()) as f:
            return "libasan" in f.read()

    @staticmethod
    def store_files(rig):
        files = {}
        for top, _, names in os.walk(rig.store):
            for n in names:
                with open(os.path.join(top, n), "rb") as f:
                    files[os.path.relpath(os.path.join(top, n), rig.store)] = f.read()
        return files


if __name__ == "__main__":
    harness.main()
