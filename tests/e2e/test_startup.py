#!/usr/bin/python3
"""zv4471d's start-up as a process: its ways out, its output, its first log lines."""
import re
import time
import unittest

from gi.repository import Gio, GLib

import harness
from harness import NAME, Bus, Rig

# A formatted log line: colour, time, function, arrow, level, record number, reset, message.
LINE = re.compile(r"^(\x1b\[\d+m)?(\d\d):(\d\d):(\d\d)\.(\d{3}) (\S+) \u25b6 (\w{4}) ([0-9a-f]{3,})\x1b\[0m (.*)$")


def formatted(stderr):
    return [m for m in map(LINE.match, stderr.splitlines()) if m]


class StartUp(unittest.TestCase):
    def test_no_sensor_logs_the_stop_twice_and_exits_0(self):
        with Rig(sensor=False, wait=False) as rig:
            self.assertEqual(rig.wait_exit(), 0)
            self.assertEqual(rig.stdout(), "")
            lines = rig.stderr().splitlines()
            self.assertEqual(lines.count("System service stop export."), 1, lines)
            errors = [m for m in formatted(rig.stderr()) if m.group(9) == "System service stop export."]
            self.assertEqual(len(errors), 1, lines)
            self.assertEqual((errors[0].group(1), errors[0].group(7)), ("\x1b[31m", "ERRO"))
            self.assertFalse(rig.name_owned())

    def test_name_taken_is_reported_on_stdout(self):
        with Bus() as bus:
            holder = bus.connect()
            reply = holder.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "RequestName", GLib.Variant("(su)", (NAME, 4)), None,
                                     Gio.DBusCallFlags.NONE, 5000, None)
            self.assertEqual(reply.unpack(), (1,))  # primary owner
            holder_name = holder.get_unique_name()
            with Rig(bus=bus, wait=False) as rig:
                self.assertEqual(rig.wait_exit(), 0)
                self.assertEqual(rig.stdout(),
                                 "Failed to request name: name com.zezovavaro.fprint.zv4471 already taken\n")
                self.assertNotIn("System service stop export.", rig.stderr())
                owner = rig.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "GetNameOwner", GLib.Variant("(s)", (NAME,)), None,
                                           Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
                self.assertEqual(owner, holder_name)
            holder.close_sync(None)

    def test_no_bus_is_reported_on_stdout(self):
        with Rig(wait=False, connect=False, env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/zv-e2e"}) as rig:
            self.assertEqual(rig.wait_exit(), 0)
            out = rig.stdout()
            self.assertTrue(out.startswith("Failed to connect dbus: ") and out.endswith("\n"), out)
            self.assertEqual(out.count("\n"), 1, out)

    def test_log_lines_are_numbered_from_001(self):
        before = time.localtime()
        with Rig() as rig:
            self.assertIsNone(rig.client.error("StopEnroll"))
            rig.client.get("State")
            stderr = rig.stderr()
        after = time.localtime()
        lines = stderr.splitlines()
        first = LINE.match(lines[0])
        self.assertIsNotNone(first, lines[0])
        colour, hh, mm, ss, ms, func, level, number, message = first.groups()
        self.assertEqual((colour, func, level, number, message), ("\x1b[36m", "start", "DEBU", "001", "'start' enter."))
        self.assertIn((int(hh), int(mm)), {(before.tm_hour, before.tm_min), (after.tm_hour, after.tm_min)})
        # Every line is a formatted record here (no error was logged), numbered 1, 2, 3 ...
        records = formatted(stderr)
        self.assertEqual(len(records), len(lines))
        self.assertEqual([int(m.group(8), 16) for m in records], list(range(1, len(records) + 1)))
        warnings = [m.groups() for m in records if m.group(9) == "no enroll in process"]
        self.assertEqual(len(warnings), 1)
        self.assertEqual((warnings[0][0], warnings[0][5], warnings[0][6]), ("\x1b[33m", "StopEnroll", "WARN"))


if __name__ == "__main__":
    harness.main()
