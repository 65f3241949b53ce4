#!/usr/bin/python3
"""The device object as a bus client sees it: properties, introspection, Claim and release."""
import os
import unittest

from gi.repository import Gio, GLib

import harness
from harness import IFACE, NAME, PATH, UNNAMED, BusError, Rig

PROPS = "org.freedesktop.DBus.Properties"
STANDARD = ["org.freedesktop.DBus.Introspectable", PROPS, "org.freedesktop.DBus.Peer"]

# Method: (in args, out args), each a list of (name, signature).
METHODS = {
    "Claim": ([("id", "s"), ("cliamed", "b")], []),
    "DeleteAllFingers": ([("id", "s")], []),
    "DeleteFinger": ([("id", "s"), ("fingerName", "s")], []),
    "Enroll": ([("id", "s"), ("fingerName", "s")], []),
    "ListFingers": ([("id", "s")], [("fingerNameList", "as")]),
    "RenameFinger": ([("id", "s"), ("fingerName", "s"), ("newName", "s")], []),
    "StopEnroll": ([], []),
    "StopVerify": ([], []),
    "Verify": ([("fingerName", "s")], []),
}
STATUS_ARGS = [("id", "s"), ("code", "i"), ("msg", "s")]
# The service's interface as its clients' code is generated from it: the daemon's whole
# Introspect answer for the device object.
INTERFACE_XML = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lib", "zv4471",
                             "com.zezovavaro.fprint.zv4471.xml")


def args(infos):
    return [(a.name, a.signature) for a in infos]


class DeviceObject(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.c = cls.rig.client

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def test_properties_and_their_types(self):
        reply = self.c.conn.call_sync(NAME, PATH, PROPS, "GetAll", GLib.Variant("(s)", (IFACE,)), None,
                                      Gio.DBusCallFlags.NONE, 5000, None)
        table = reply.get_child_value(0)
        typed = {}
        for i in range(table.n_children()):
            entry = table.get_child_value(i)
            value = entry.get_child_value(1).get_variant()
            typed[entry.get_child_value(0).get_string()] = (value.get_type_string(), value.unpack())
        self.assertEqual(typed, {"Name": ("s", "Norvanta ZV4471"), "Type": ("i", 2), "State": ("i", 1),
                                 "Capability": ("i", 0)})
        for name, (_, value) in typed.items():
            self.assertEqual(self.c.get(name), value)

    def test_set_is_refused_and_changes_nothing(self):
        cases = [
            ("State", GLib.Variant("i", 3), "org.freedesktop.DBus.Error.Failed", "property can not be written"),
            ("Name", GLib.Variant("s", "x"), "org.freedesktop.DBus.Error.Failed", "property can not be written"),
            ("Missing", GLib.Variant("i", 1), "org.freedesktop.DBus.Properties.Error.PropertyNotFound", None),
        ]
        for prop, value, name, text in cases:
            with self.subTest(prop=prop):
                with self.assertRaises(BusError) as cm:
                    self.c.raw_call(PROPS, "Set", "ssv", IFACE, prop, value)
                self.assertEqual(cm.exception.name, name)
                if text is not None:
                    self.assertEqual(cm.exception.text, text)
        self.assertEqual((self.c.get("State"), self.c.get("Name")), (1, "Norvanta ZV4471"))

    def test_introspection(self):
        xml = self.c.introspect()
        node = Gio.DBusNodeInfo.new_for_xml(xml)
        self.assertEqual([i.name for i in node.interfaces], [IFACE] + STANDARD)
        self.assertEqual(list(node.nodes), [])
        dev = node.lookup_interface(IFACE)
        # Methods in name order, with the annotated argument names.
        self.assertEqual([m.name for m in dev.methods], sorted(METHODS))
        for m in dev.methods:
            with self.subTest(method=m.name):
                self.assertEqual((args(m.in_args), args(m.out_args)), METHODS[m.name])
        self.assertEqual([(s.name, args(s.args)) for s in dev.signals],
                         [("EnrollStatus", STATUS_ARGS), ("VerifyStatus", STATUS_ARGS)])
        self.assertEqual(sorted((p.name, p.signature, p.flags) for p in dev.properties),
                         sorted((n, s, Gio.DBusPropertyInfoFlags.READABLE)
                                for n, s in [("Name", "s"), ("Type", "i"), ("State", "i"), ("Capability", "i")]))
        self.assertEqual([m.name for m in node.lookup_interface(PROPS).methods], ["Get", "GetAll", "Set"])
        # The parent path lists the object as a child.
        parent = Gio.DBusNodeInfo.new_for_xml(self.c.raw_call(STANDARD[0], "Introspect", path="/com/zezovavaro/fprint")[0])
        self.assertEqual([n.path for n in parent.nodes], ["zv4471"])

    def test_introspection_is_the_interface_file(self):
        with open(INTERFACE_XML, "rb") as f:
            source = f.read().decode("utf-8")
        self.assertEqual(self.c.introspect(), source)

    def test_peer(self):
        self.assertEqual(self.c.raw_call("org.freedesktop.DBus.Peer", "Ping"), ())
        (machine,) = self.c.raw_call("org.freedesktop.DBus.Peer", "GetMachineId")
        self.assertRegex(machine, "^[0-9a-f]{32}$")

    def test_unknown_method_is_an_error(self):
        with self.assertRaises(BusError) as cm:
            self.c.call("Format", "s", "alice")
        self.assertEqual(cm.exception.name, "org.freedesktop.DBus.Error.UnknownMethod")


class Unplugged(unittest.TestCase):
    def test_sensor_unplugged_while_serving(self):
        with Rig() as rig:
            c = rig.client
            c.call("Claim", "sb", "alice", True)
            c.call("Enroll", "ss", "alice", "thumb")
            rig.wait_capture()
            rig.unplug()
            # The device's interface is gone from properties and introspection ...
            with self.assertRaises(BusError) as cm:
                c.get("State")
            self.assertEqual(cm.exception.name, "org.freedesktop.DBus.Properties.Error.InterfaceNotFound")
            node = Gio.DBusNodeInfo.new_for_xml(c.introspect())
            self.assertEqual([i.name for i in node.interfaces], STANDARD)
            # ... its signals are lost (with a warning), its methods still answer.
            rig.sim("SCAN", 1)
            harness.wait_until(lambda: 'emit EnrollStatus: ' in rig.stderr(), 10, "the lost signal's warning")
            self.assertEqual(rig.signals.settle(0.2), [])
            self.assertTrue(c.error("ListFingers", "s", "alice").startswith("open "))
            # Back on the bus, the enrollment goes on where it was.
            rig.replug()
            rig.sim("SCAN", 1)
            self.assertEqual(rig.signals.take(1), [("EnrollStatus", "alice", 2, '{"progress":20}')])
            self.assertEqual((c.get("State"), rig.proc.poll()), (3, None))


class Claiming(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.c = self.rig.client

    def tearDown(self):
        self.rig.close()

    def test_claim_and_release_guards(self):
        # (id, claim, error text or None, State afterwards)
        steps = [
            ("alice", False, "device not claimed", 1),
            ("..", True, "invalid arguments", 1),
            (".", True, "invalid arguments", 1),
            ("a/b", True, "invalid arguments", 1),
            ("", True, "invalid arguments", 1),
            ("alice", True, None, 3),
            ("alice", True, "device has been claimed", 3),
            ("bob", True, "device has been claimed", 3),
            ("anyone", False, None, 1),  # a release ignores the id
            ("alice", False, "device not claimed", 1),
            ("bob", True, None, 3),
            ("", False, None, 1),
        ]
        for uid, claim, text, state in steps:
            with self.subTest(id=uid, claim=claim):
                try:
                    self.c.call("Claim", "sb", uid, claim)
                    got = None
                except BusError as e:
                    self.assertEqual(e.name, UNNAMED)
                    got = e.text
                self.assertEqual((got, self.c.get("State")), (text, state))
        self.assertEqual(self.rig.signals.settle(0.1), [])

    def test_a_failed_open_is_no_error_and_changes_nothing(self):
        self.rig.sim("FAIL_NEXT", "init")
        self.assertIsNone(self.c.error("Claim", "sb", "alice", True))
        self.assertEqual(self.c.get("State"), 1)
        self.assertIn("cliamed ret='-1' .", self.rig.stderr())
        # One failed open: the retry line on standard output, then the claim holds.
        self.rig.sim("FAIL_NEXT", "open")
        self.assertIsNone(self.c.error("Claim", "sb", "alice", True))
        self.assertEqual(self.c.get("State"), 3)
        self.assertEqual(self.rig.stdout(), "retry claied=5")

    def test_claim_during_an_enrollment_stops_it(self):
        self.c.call("Claim", "sb", "alice", True)
        self.c.call("Enroll", "ss", "alice", "right-thumb")
        self.rig.wait_capture()
        self.assertEqual(self.c.error("Claim", "sb", "bob", True), "device has been claimed")
        self.assertEqual(self.rig.signals.take(1), [("EnrollStatus", "alice", 1, '{"subcode":1}')])
        self.assertEqual(self.c.get("State"), 3)

    def test_release_during_a_verification_ends_it(self):
        self.c.call("Claim", "sb", "alice", True)
        self.rig.enroll("right-thumb", finger=7)
        self.c.call("Verify", "s", "any")
        self.rig.wait_capture()
        self.c.call("Claim", "sb", "alice", False)
        # The verification ended before the release answered.
        self.assertEqual(self.rig.signals.take(), [("VerifyStatus", "alice", 2, '{"subcode":1}')])
        self.assertEqual((self.c.get("State"), self.rig.sim_status()["waiting"]), (1, "0"))


if __name__ == "__main__":
    harness.main()
