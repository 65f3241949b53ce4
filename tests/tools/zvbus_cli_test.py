#!/usr/bin/env python3
"""zvbus encode/decode from the command line, checked against GLib's GDBusMessage."""
import subprocess
import sys
import unittest

from gi.repository import Gio, GLib

ZVBUS = sys.argv.pop(1)


def zvbus(*args, stdin=b""):
    return subprocess.run([ZVBUS, *args], input=stdin, capture_output=True, timeout=30)


class Encode(unittest.TestCase):
    def gdbus_parse(self, *args):
        r = zvbus("encode", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        msg = Gio.DBusMessage.new_from_blob(r.stdout, Gio.DBusCapabilityFlags.NONE)
        return msg

    def test_arguments_in_busctl_syntax_reach_gdbus(self):
        cases = [
            (["s", "hello"], "(s)", ("hello",)),
            (["ai", "3", "1", "2", "3"], "(ai)", ([1, 2, 3],)),
            (["a{sv}", "2", "a", "i", "7", "b", "s", "x"], "(a{sv})", ({"a": 7, "b": "x"},)),
            (["(sa{ss})", "k", "1", "x", "y"], "((sa{ss}))", (("k", {"x": "y"}),)),
            (["bynqiuxtd", "true", "255", "--", "-3", "4", "-5", "6", "-7", "8", "2.5"],
             "(bynqiuxtd)", (True, 255, -3, 4, -5, 6, -7, 8, 2.5)),
            (["ayog", "2", "1", "2", "/a/b", "a{sv}"], "(ayog)", (b"\x01\x02", "/a/b", "a{sv}")),
            (["vv", "as", "1", "q", "v", "u", "9"], "(vv)", (["q"], 9)),
        ]
        for args, sig, expected in cases:
            with self.subTest(args=args):
                msg = self.gdbus_parse("--path", "/p", "--member", "M", *args)
                body = msg.get_body()
                self.assertEqual(body.get_type_string(), sig)
                got = body.unpack()
                if sig == "(ayog)":
                    got = (bytes(got[0]), got[1], got[2])
                self.assertEqual(got, expected)

    def test_headers_type_and_byte_order(self):
        msg = self.gdbus_parse("--type", "signal", "--serial", "42", "--path", "/a", "--interface", "a.b",
                               "--member", "Changed", "--sender", ":1.2", "--destination", "x.y", "--big-endian")
        self.assertEqual(msg.get_message_type(), Gio.DBusMessageType.SIGNAL)
        self.assertEqual(msg.get_serial(), 42)
        self.assertEqual(msg.get_byte_order(), Gio.DBusMessageByteOrder.BIG_ENDIAN)
        self.assertEqual((msg.get_path(), msg.get_interface(), msg.get_member()), ("/a", "a.b", "Changed"))
        self.assertEqual((msg.get_sender(), msg.get_destination()), (":1.2", "x.y"))

        err = self.gdbus_parse("--type", "error", "--error-name", "a.b.Failed", "--reply-serial", "7",
                               "--flags", "1", "s", "boom")
        self.assertEqual(err.get_error_name(), "a.b.Failed")
        self.assertEqual(err.get_reply_serial(), 7)
        self.assertEqual(err.get_flags(), Gio.DBusMessageFlags.NO_REPLY_EXPECTED)

    def test_subnormal_and_extreme_doubles(self):
        for text, value in [("5e-324", 5e-324), ("-2.2250738585072e-308", -2.2250738585072e-308),
                            ("1.7976931348623157e308", 1.7976931348623157e308)]:
            with self.subTest(text=text):
                msg = self.gdbus_parse("--path", "/p", "--member", "M", "--", "d", text)
                self.assertEqual(msg.get_body().unpack(), (value,))

    def test_invalid_input_fails_with_a_message(self):
        cases = [
            (["--path", "/p", "y", "256"], "zvbus: argument 1 ('256'): invalid value for type 'y'"),
            (["--path", "/p", "si", "a", "x"], "zvbus: argument 2 ('x'): invalid value for type 'i'"),
            (["--path", "/p", "ai", "2", "1"], "too few arguments"),
            (["--path", "/p", "s", "a", "b"], "too many arguments for the signature: argument 2 ('b') is left over"),
            (["--path", "/p", "d", "1e999"], "argument 1 ('1e999'): value out of range for type 'd'"),
            (["--path", "/p", "d", "1e-999"], "argument 1 ('1e-999'): value out of range for type 'd'"),
            (["--path", "/p", "--member", "M", "a{bs}", "0"],
             "zvbus: signature 'a{bs}': type 'a{bs}' is not supported: dictionary keys of type 'b'"),
            (["--path", "/p", "--member", "M", "v", "a{gs}", "0"], "values of type 'a{gs}' cannot be sent"),
            (["--path", "/p", "--member", "M", "h", "0"],
             "argument 1 ('0'): a descriptor ('h') cannot travel in message bytes; send it with 'zvbus call'"),
            (["--path", "/p", "--member", "M", "()"], "dbus: invalid message: body value 1: empty structure"),
            (["--path", "/p", "--member", "M", "s", "caf\udcc3"], "body value 1: text is not valid UTF-8"),
            (["--path", "/p", "--member", "M", "--destination", "no name"], "dbus: invalid message: invalid destination"),
            (["--path", "/p", "a{", "1"], "dbus: invalid signature"),
            (["--member", "M", "s", "x"], "dbus: invalid message: missing required header"),
            (["--path", "bad", "--member", "M"], "dbus: invalid message: invalid path name"),
            (["--type", "bogus"], "--type must be"),
            (["--frobnicate"], "unknown option"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = zvbus("encode", *[a.encode("utf-8", "surrogateescape") for a in args])
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr.decode())
                self.assertEqual(r.stdout, b"")


class Help(unittest.TestCase):
    def test_help_lists_every_verb_and_option(self):
        for args in (["--help"], ["help"], ["-h"], ["call", "--help"], ["encode", "--help"]):
            with self.subTest(args=args):
                r = zvbus(*args)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                text = r.stdout.decode()
                for word in ["call", "get", "monitor", "decode", "encode", "--address", "--timeout", "--hex",
                             "--type", "--serial", "--flags", "--path", "--interface", "--member", "--error-name",
                             "--reply-serial", "--destination", "--sender", "--big-endian", "25 s", "'h'"]:
                    self.assertIn(word, text)
        r = zvbus()
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"usage: zvbus", r.stderr)
        r = zvbus("frobnicate")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"unknown verb frobnicate", r.stderr)


class Decode(unittest.TestCase):
    def test_gdbus_blob_decodes_to_text_form(self):
        msg = Gio.DBusMessage.new_method_call("x.y", "/a", "b.c", "M")
        msg.set_body(GLib.Variant("(isuay)", (5, "hi", 7, b"\x00\xff")))
        msg.set_serial(3)
        msg.set_sender(":1.5")
        blob = msg.to_blob(Gio.DBusCapabilityFlags.NONE)
        r = zvbus("decode", stdin=blob)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "method call from :1.5 to x.y serial 3 path /a interface b.c member M\n"
                         "  5\n  \"hi\"\n  @u 7\n  @ay [0x0, 0xff]\n")

    def test_empty_dictionary_with_boolean_keys(self):
        # GDBus writes an empty a{bs}; the library declares no map with boolean keys, but
        # the text form shows the decoded one.
        msg = Gio.DBusMessage.new_method_call("x.y", "/a", "b.c", "M")
        msg.set_body(GLib.Variant("(a{bs}s)", ({}, "x")))
        msg.set_serial(3)
        r = zvbus("decode", stdin=msg.to_blob(Gio.DBusCapabilityFlags.NONE))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "method call to x.y serial 3 path /a interface b.c member M\n"
                                            "  @a{bs} {}\n  \"x\"\n")

    def test_hex_round_trip_and_failures(self):
        enc = zvbus("encode", "--hex", "--path", "/a", "--member", "M", "a{sv}", "1", "k", "i", "7")
        self.assertEqual(enc.returncode, 0, enc.stderr)
        r = zvbus("decode", "--hex", stdin=enc.stdout)
        self.assertEqual(r.stdout.decode(), "method call serial 1 path /a member M\n  {\"k\": <7>}\n")

        for hex_text, text in [(b"zz", "not hexadecimal"), (b"", "EOF"), (b"78" * 16, "invalid byte order"),
                               (enc.stdout[:40], "EOF")]:
            with self.subTest(input=hex_text):
                r = zvbus("decode", "--hex", stdin=hex_text)
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
