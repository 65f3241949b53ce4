#!/usr/bin/python3
"""cmake --install: the daemon, its bus policy, polkit actions, activation file and unit, its system
user and udev rule, zv4471ctl and the manual pages, where they belong.

Arguments: the cmake program, the build directory, and ZV_INSTALL_SIMULATOR (ON/OFF).
"""
import configparser
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

CMAKE, BUILD, SIMULATOR = sys.argv[1:4]
del sys.argv[1:4]
PREFIX = "/opt/zv4471-test"
NAME = "com.zezovavaro.fprint.zv4471"


def library_file(rel):
    """A file of the D-Bus library's own install component (dbus1-dev; tests/install checks them)."""
    return bool(rel.startswith("include/") or "/cmake/dbus1/" in rel or
                rel in ("bin/dbus1-codegen", "share/man/man1/dbus1-codegen.1") or
                re.search(r"/pkgconfig/(dbus1|dbusutil|dbus1-iface)\.pc$|/libdbus1_\w+\.a$", rel))


def cache_value(key):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    raise KeyError(key)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zv-install-")
        cls.root = cls.tmp.name
        run = subprocess.run([CMAKE, "--install", BUILD, "--prefix", PREFIX], capture_output=True, text=True,
                             env=dict(os.environ, DESTDIR=cls.root), timeout=120)
        if run.returncode != 0:
            raise AssertionError(run.stdout + run.stderr)
        cls.files = sorted(os.path.relpath(os.path.join(d, f), cls.root + PREFIX)
                           for d, _, fs in os.walk(cls.root) for f in fs)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.root + PREFIX, rel)

    def pam_module(self):
        """The PAM module's path: the library directory's security/ (multiarch for /usr)."""
        found = [f for f in self.files if f.endswith("/security/pam_zv4471.so")]
        self.assertEqual(len(found), 1, self.files)
        self.assertRegex(found[0], r"^lib(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?/security/pam_zv4471\.so$")
        return found[0]

    def test_files_and_no_simulator_unless_asked(self):
        expected = {"libexec/zv4471d", "share/dbus-1/system.d/%s.conf" % NAME,
                    "share/dbus-1/system-services/%s.service" % NAME, "lib/systemd/system/zv4471d.service",
                    "lib/sysusers.d/zv4471.conf", "lib/udev/rules.d/70-zv4471.rules", "bin/zv4471ctl",
                    "share/metainfo/%s.metainfo.xml" % NAME, "share/polkit-1/actions/%s.policy" % NAME,
                    "share/dbus-1/interfaces/%s.xml" % NAME,
                    "share/man/man1/zv4471ctl.1", "share/man/man8/zv4471d.8",
                    "share/doc/zv4471/deployment.md", "share/doc/zv4471/simulator.md",
                    self.pam_module(), "share/pam-configs/zv4471", "share/man/man8/pam_zv4471.8"}
        self.assertTrue(expected <= set(self.files), self.files)
        libs = [f for f in self.files if f.endswith("libzv4471-extra.so")]
        if SIMULATOR == "ON":
            self.assertTrue({"bin/zv4471-sim", "share/man/man1/zv4471-sim.1", "share/zv4471-sim/sensor.umockdev",
                             "share/zv4471-sim/reply-success.ioctl"} <= set(self.files), self.files)
            self.assertEqual(len(libs), 1)
            self.assertEqual(os.path.basename(os.path.dirname(libs[0])), "simulator")
        else:
            self.assertEqual(libs, [])
            self.assertEqual({f for f in self.files if not library_file(f)}, expected)
        self.assertTrue(any(library_file(f) for f in self.files), self.files)

    def test_daemon_uses_the_loader_search_path(self):
        daemon = self.path("libexec/zv4471d")
        self.assertTrue(os.access(daemon, os.X_OK))
        dyn = subprocess.run(["readelf", "-d", daemon], capture_output=True, text=True, check=True).stdout
        self.assertIn("[libzv4471-extra.so]", dyn)
        self.assertNotIn("RPATH", dyn)
        self.assertNotIn("RUNPATH", dyn)

    def test_pam_module_exports_only_its_entry_points_and_stays_loaded(self):
        module = self.path(self.pam_module())
        nm = subprocess.run(["nm", "-D", "--defined-only", module], capture_output=True, text=True, check=True)
        self.assertEqual(sorted(line.split()[-1] for line in nm.stdout.splitlines()),
                         ["pam_sm_acct_mgmt", "pam_sm_authenticate", "pam_sm_chauthtok", "pam_sm_close_session",
                          "pam_sm_open_session", "pam_sm_setcred"])
        dyn = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
        self.assertIn("NODELETE", dyn)
        self.assertIn("[libpam.so.0]", dyn)

    def test_pam_auth_update_profile_is_off_by_default(self):
        with open(self.path("share/pam-configs/zv4471")) as f:
            text = f.read()
        fields = dict(line.split(": ", 1) for line in text.splitlines() if ": " in line and not line[0].isspace())
        self.assertEqual((fields["Default"], fields["Auth-Type"]), ("no", "Primary"))
        body = [line.split() for line in text.splitlines() if line.startswith("\t")]
        self.assertEqual([b[:2] for b in body], [["[success=end", "default=ignore]"]] * 2)
        self.assertEqual({b[2] for b in body}, {"pam_zv4471.so"})

    def read_ini(self, rel):
        ini = configparser.ConfigParser(strict=False, interpolation=None)
        ini.optionxform = str
        ini.read(self.path(rel))
        return ini

    def test_unit_and_activation_name_the_installed_daemon(self):
        unit = self.read_ini("lib/systemd/system/zv4471d.service")["Service"]
        self.assertEqual((unit["Type"], unit["BusName"], unit["ExecStart"], unit["StateDirectory"]),
                         ("dbus", NAME, PREFIX + "/libexec/zv4471d", NAME))
        self.assertIn("char-usb_device rw", unit["DeviceAllow"])
        act = self.read_ini("share/dbus-1/system-services/%s.service" % NAME)["D-BUS Service"]
        self.assertEqual(dict(act), {"Name": NAME, "Exec": PREFIX + "/libexec/zv4471d", "User": "zv4471",
                                     "SystemdService": "zv4471d.service"})

    def test_unit_runs_as_the_packaged_user_and_comes_back(self):
        unit = self.read_ini("lib/systemd/system/zv4471d.service")
        service = unit["Service"]
        self.assertEqual((service["User"], service["Group"], service["Restart"]), ("zv4471", "zv4471", "on-failure"))
        self.assertIn("StartLimitBurst", unit["Unit"])
        with open(self.path("lib/sysusers.d/zv4471.conf")) as f:
            users = [line.split() for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(users[0][:2], ["u", "zv4471"])

    def test_unit_exposure_at_most_2(self):
        run = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                              self.path("lib/systemd/system/zv4471d.service")],
                             capture_output=True, text=True, timeout=60)
        m = re.search(r"Overall exposure level for zv4471d.service: ([0-9.]+)", run.stdout + run.stderr)
        self.assertIsNotNone(m, run.stdout + run.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, run.stdout)

    def test_polkit_actions(self):
        """Valid for polkit, the three actions with their defaults, each owned by the daemon's user."""
        rel = "share/polkit-1/actions/%s.policy" % NAME
        dtd = "/usr/share/polkit-1/policyconfig-1.dtd"
        if os.path.exists(dtd):  # polkitd's (scripts/setup installs it)
            run = subprocess.run(["xmllint", "--noout", "--nonet", "--dtdvalid", dtd, self.path(rel)],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.path("lib/sysusers.d/zv4471.conf")) as f:
            user = next(line.split()[1] for line in f if line.startswith("u "))
        want = {  # action: allow_any, allow_inactive, allow_active
            NAME + ".verify": ("no", "no", "yes"),
            NAME + ".enroll": ("no", "no", "auth_self_keep"),
            NAME + ".manage": ("auth_admin_keep", "auth_admin_keep", "auth_admin_keep"),
        }
        got = {}
        for action in ET.parse(self.path(rel)).getroot().iter("action"):
            name = action.get("id")
            defaults = action.find("defaults")
            got[name] = tuple(defaults.findtext(k) for k in ("allow_any", "allow_inactive", "allow_active"))
            with self.subTest(action=name):
                # polkit answers a caller that is not root only about actions naming it as an owner.
                owners = [a.text for a in action.iter("annotate") if a.get("key") == "org.freedesktop.policykit.owner"]
                self.assertEqual(owners, ["unix-user:" + user])
                self.assertTrue(action.findtext("description", "").strip())
                self.assertTrue(action.findtext("message", "").strip())
        self.assertEqual(got, want)

    def test_udev_rule_names_the_configured_ids(self):
        vendor = cache_value("ZV_USB_VENDOR_ID")[2:].lower()
        products = {cache_value("ZV_USB_PRODUCT_ID_1")[2:].lower(), cache_value("ZV_USB_PRODUCT_ID_2")[2:].lower()}
        with open(self.path("lib/udev/rules.d/70-zv4471.rules")) as f:
            rules = [line for line in f if line.strip() and not line.startswith("#")]
        got = set()
        for rule in rules:
            self.assertIn('ATTR{idVendor}=="%s"' % vendor, rule)
            self.assertIn('GROUP="zv4471", MODE="0660"', rule)
            got.add(re.search(r'ATTR\{idProduct\}=="([0-9a-f]{4})"', rule).group(1))
        self.assertEqual(got, products)

    def test_policy(self):
        root = ET.parse(self.path("share/dbus-1/system.d/%s.conf" % NAME)).getroot()
        rules = {}
        for policy in root.iter("policy"):
            who = policy.get("user") or policy.get("context")
            rules[who] = [(r.tag, dict(r.attrib)) for r in policy]
        self.assertEqual(rules["root"], [("allow", {"own": NAME}), ("allow", {"send_destination": NAME})])
        self.assertEqual(rules["zv4471"], [("allow", {"own": NAME})])
        default = rules["default"]
        self.assertTrue(all(tag == "allow" and a["send_destination"] == NAME for tag, a in default))
        self.assertNotIn(("allow", {"send_destination": NAME}), default)
        self.assertEqual(sorted((a["send_interface"], a.get("send_member")) for _, a in default),
                         [("com.zezovavaro.fprint.zv4471", None),  # the daemon decides per caller
                          ("org.freedesktop.DBus.Introspectable", None), ("org.freedesktop.DBus.Peer", None),
                          ("org.freedesktop.DBus.Properties", "Get"), ("org.freedesktop.DBus.Properties", "GetAll")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
