#!/usr/bin/python3
"""zv4471ctl status, list, rename, delete and delete-all against the real service, in both
output forms; the service's refusals, an unreachable service, and usage errors."""
import subprocess
import unittest

import harness
from ctl_support import Ctl, json_lines
from harness import STORE_IN_NS, ZV4471CTL, Bus, Rig

BUSY = "Has a enroll or verify in process"


class Status(unittest.TestCase):
    def test_properties_and_state_words(self):
        with Rig() as rig:
            ctl = Ctl(rig)
            status, out, err = ctl.run("status")
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.splitlines(), [
                "service:    com.zezovavaro.fprint.zv4471 (reachable)",
                "name:       Norvanta ZV4471",
                "type:       2",
                "state:      normal, not claimed (1)",
                "capability: 0",
            ])
            rig.client.call("Claim", "sb", "alice", True)
            status, out, err = ctl.run("--json", "status")
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(json_lines(out), [{
                "event": "status", "service": "com.zezovavaro.fprint.zv4471", "reachable": True,
                "name": "Norvanta ZV4471", "type": 2, "state": 3, "normal": True, "claimed": True,
                "capability": 0}])
            self.assertIn("state:      normal, claimed (3)\n", ctl.run("status")[1])

    def test_unreachable_service(self):
        # A bus without the service, and no bus at all.
        with Bus() as bus:
            for address in [bus.address, "unix:path=/nonexistent/zv4471-bus"]:
                with self.subTest(address=address):
                    run = lambda *a: subprocess.run([ZV4471CTL, "--address", address, *a],  # noqa: E731
                                                    capture_output=True, text=True, timeout=30)
                    r = run("status")
                    self.assertEqual(r.returncode, 4)
                    self.assertRegex(r.stdout, r"^service:    com\.zezovavaro\.fprint\.zv4471 \(not reachable: .+\)\n$")
                    r = run("status", "--json")
                    self.assertEqual(r.returncode, 4)
                    [line] = json_lines(r.stdout)
                    self.assertEqual((line["event"], line["reachable"]), ("status", False))
                    for args in [("list", "alice"), ("delete-all", "alice"), ("enroll", "alice", "thumb"),
                                 ("verify", "--all-users")]:
                        r = run(*args)
                        self.assertEqual(r.returncode, 4, args)
                        self.assertTrue(r.stderr.startswith("zv4471ctl: service not reachable: "), r.stderr)
                        r = run("--json", *args)
                        self.assertEqual(r.returncode, 4, args)
                        [line] = json_lines(r.stdout)
                        self.assertEqual((line["event"], line["reachable"]), ("error", False))


class Fingers(unittest.TestCase):
    def setUp(self):
        self.rig = Rig()
        self.ctl = Ctl(self.rig)
        self.rig.sim("SET_ENROLL_STAGES", 1)

    def tearDown(self):
        self.rig.close()

    def store(self, uid, fingers):
        c = self.rig.client
        c.call("Claim", "sb", uid, True)
        for name, finger in fingers:
            self.rig.enroll(name, finger)
        c.call("Claim", "sb", uid, False)

    def test_list_in_enrollment_order(self):
        self.store("alice", [("c", 1), ("a", 2), ("b", 3)])
        self.store("bob", [("thumb", 4)])
        self.assertEqual(self.ctl.run("list", "alice"), (0, "c\na\nb\n", ""))
        status, out, err = self.ctl.run("list", "--json", "alice")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json_lines(out), [{"event": "fingers", "user": "alice", "fingers": ["c", "a", "b"]}])
        # A user who never enrolled has none.
        self.assertEqual(self.ctl.run("list", "carol"), (0, "", ""))
        self.assertEqual(json_lines(self.ctl.run("list", "--json", "carol")[1]),
                         [{"event": "fingers", "user": "carol", "fingers": []}])

    def test_list_all_users(self):
        self.store("alice", [("c", 1), ("a", 2)])
        self.store("bob", [("thumb", 4)])
        # Every template file, in the store's walk order (by name at each level).
        self.assertEqual(self.ctl.run("list", "--all-users"), (0, "alice\ta\nalice\tc\nbob\tthumb\n", ""))
        status, out, _ = self.ctl.run("list", "--all-users", "--json")
        self.assertEqual(status, 0)
        self.assertEqual(json_lines(out), [{"event": "fingers", "all_users": True, "fingers": [
            {"user": "alice", "finger": "a"}, {"user": "alice", "finger": "c"}, {"user": "bob", "finger": "thumb"}]}])

    def test_rename_delete_and_delete_all(self):
        self.store("alice", [("thumb", 1), ("index", 2), ("ring", 3)])
        self.assertEqual(self.ctl.run("rename", "alice", "thumb", "left-thumb"),
                         (0, "renamed thumb of alice to left-thumb\n", ""))
        self.assertEqual(json_lines(self.ctl.run("rename", "--json", "alice", "ring", "little")[1]),
                         [{"event": "renamed", "user": "alice", "finger": "ring", "new_name": "little"}])
        self.assertEqual(self.rig.client.fingers("alice"), ["left-thumb", "index", "little"])
        self.assertEqual(self.ctl.run("delete", "alice", "index"), (0, "deleted index of alice\n", ""))
        self.assertEqual(json_lines(self.ctl.run("delete", "--json", "alice", "little")[1]),
                         [{"event": "deleted", "user": "alice", "finger": "little"}])
        self.assertEqual(self.rig.client.fingers("alice"), ["left-thumb"])
        self.assertEqual(self.ctl.run("delete-all", "alice"), (0, "deleted every finger of alice\n", ""))
        self.assertEqual(self.ctl.run("list", "alice"), (0, "", ""))
        self.assertEqual(json_lines(self.ctl.run("delete-all", "--json", "alice")[1]),
                         [{"event": "deleted-all", "user": "alice"}])

    def test_service_refusals_print_its_text(self):
        self.store("alice", [("thumb", 1)])
        root = STORE_IN_NS
        cases = [
            (("rename", "alice", "index", "x"), "rename %s/alice/index %s/alice/x: no such file or directory" % (root, root)),
            (("delete", "alice", "index"), "remove %s/alice/index: no such file or directory" % root),
            (("delete", "alice", ".."), "invalid arguments"),
            (("list", ".."), "invalid arguments"),
            (("delete-all", "a/b"), "invalid arguments"),
            (("rename", "alice", "thumb", ""), "invalid arguments"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(self.ctl.run(*args), (3, "", "zv4471ctl: %s\n" % text))
                self.assertEqual(self.ctl.run("--json", *args), (3, '{"event":"error","message":"%s"}\n' % text, ""))
        # While an enrollment runs the stored fingers stay as they are.
        self.rig.client.call("Claim", "sb", "alice", True)
        self.rig.client.call("Enroll", "ss", "alice", "index")
        self.rig.wait_capture()
        for args in [("rename", "alice", "thumb", "x"), ("delete", "alice", "thumb"), ("delete-all", "alice")]:
            self.assertEqual(self.ctl.run(*args), (3, "", "zv4471ctl: %s\n" % BUSY))
        self.rig.client.call("StopEnroll")
        self.assertEqual(self.rig.client.fingers("alice"), ["thumb"])


class Usage(unittest.TestCase):
    """Refused before anything is sent: no service is needed."""

    def run_ctl(self, *args):
        r = subprocess.run([ZV4471CTL, *args], capture_output=True, text=True, timeout=10,
                           env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
        return r.returncode, r.stdout, r.stderr

    def test_usage_errors(self):
        for args, text in [((), "no command given"), (("frob",), "unknown command frob"),
                           (("enroll", "alice"), "enroll takes 2 arguments"),
                           (("verify", "alice", "--all-users"), "not both"),
                           (("enroll", "a", "f", "--timeout", "x"), "invalid timeout: x")]:
            with self.subTest(args=args):
                status, out, err = self.run_ctl(*args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("zv4471ctl: " + text) or ("\n" in err and text in err), err)
                self.assertTrue(err.endswith("Try 'zv4471ctl --help'.\n"), err)

    def test_help_for_every_command(self):
        status, out, _ = self.run_ctl("--help")
        self.assertEqual(status, 0)
        self.assertIn("Exit status:", out)
        for cmd in ["status", "enroll", "verify", "list", "rename", "delete", "delete-all"]:
            with self.subTest(cmd=cmd):
                status, out, err = self.run_ctl(cmd, "--help")
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith("usage: zv4471ctl %s " % cmd), out)
                self.assertEqual(self.run_ctl("help", cmd)[1], out)


if __name__ == "__main__":
    harness.main()
