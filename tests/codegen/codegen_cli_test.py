#!/usr/bin/python3
"""dbus1-codegen as a program: stable output, escaped names, clashes and bad input named,
and declarations that must not compile.

usage: codegen_cli_test.py GENERATOR BUILD_DIR SOURCE_DIR
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

GENERATOR, BUILD_DIR, SOURCE_DIR = sys.argv[1:4]
HERE = os.path.join(SOURCE_DIR, "tests", "codegen")
XML_DIR = os.path.join(HERE, "xml")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def interface(body, name="com.example.T", extra=""):
    return f'<node><interface name="{name}">{body}</interface>{extra}</node>'


class Generator(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_on(self, xml_text, *opts, stem="t"):
        path = os.path.join(self.dir, stem + ".xml")
        with open(path, "w") as f:
            f.write(xml_text)
        out = os.path.join(self.dir, "out")
        r = subprocess.run([GENERATOR, *(opts or ["--client", "--server"]), "--output", out, path],
                           capture_output=True, text=True)
        return r, out

    def test_same_input_same_bytes(self):
        xmls = sorted(os.path.join(XML_DIR, f) for f in os.listdir(XML_DIR) if f.endswith(".xml"))
        outputs = []
        for n in range(2):
            out = os.path.join(self.dir, f"run{n}")
            subprocess.run([GENERATOR, "--server", "--client", "--output", out, *xmls], check=True)
            outputs.append({f: read(os.path.join(out, f), "rb") for f in sorted(os.listdir(out))})
        self.assertEqual(outputs[0], outputs[1])
        self.assertIn("everything_proxy.cpp", outputs[0])
        # No trace of where or when it ran.
        for text in outputs[0].values():
            self.assertNotIn(self.dir.encode(), text)
            self.assertNotIn(XML_DIR.encode(), text)

    def test_modes_write_their_files(self):
        cases = [(["--server"], {"t.h", "t_server.h"}),
                 (["--client"], {"t.h", "t_proxy.h", "t_proxy.cpp"}),
                 (["--client", "--server"], {"t.h", "t_server.h", "t_proxy.h", "t_proxy.cpp"})]
        for opts, files in cases:
            with self.subTest(opts=opts):
                r, out = self.run_on(interface('<method name="M"/>'), *opts)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(set(os.listdir(out)), files)
                for f in files:
                    os.unlink(os.path.join(out, f))

    def test_skip_standard_leaves_out_what_the_library_serves(self):
        # An object's whole Introspect answer: its own interface and the standard ones.
        standard = "".join(f'<interface name="org.freedesktop.DBus.{n}"><method name="{m}"/></interface>'
                           for n, m in [("Introspectable", "Introspect"), ("Properties", "GetAll"), ("Peer", "Ping")])
        xml = interface('<method name="M"/>', extra=standard + '<interface name="org.freedesktop.DBus.Monitoring"/>')
        for opts, present, absent in [
                ([], ["IntrospectableIface", "PropertiesIface", "PeerIface"], []),
                (["--skip-standard"], [], ["IntrospectableIface", "PropertiesIface", "PeerIface"])]:
            with self.subTest(opts=opts):
                r, out = self.run_on(xml, "--client", *opts)
                self.assertEqual(r.returncode, 0, r.stderr)
                decl = read(os.path.join(out, "t.h"))
                for name in ["TIface", "MonitoringIface", *present]:
                    self.assertIn(f"struct {name} :", decl)
                for name in absent:
                    self.assertNotIn(name, decl)
                    self.assertNotIn(name.replace("Iface", "Proxy"), read(os.path.join(out, "t_proxy.h")))

    def test_keywords_are_escaped(self):
        r, out = self.run_on(interface(
            '<method name="delete"><arg name="class" type="s" direction="in"/>'
            '<arg name="deadline" type="i" direction="in"/><arg name="new" type="s" direction="out"/></method>'
            '<property name="Members" type="i" access="read"/>', name="com.example.namespace"))
        self.assertEqual(r.returncode, 0, r.stderr)
        decl = read(os.path.join(out, "t.h"))
        proxy = read(os.path.join(out, "t_proxy.h"))
        self.assertIn("delete_(::std::string class_, ::std::int32_t deadline_)", decl)
        self.assertIn('method("delete", &::t::namespace_::delete_, ::dbus1::iface::in("class", "deadline")', decl)
        self.assertIn("class namespace_ {", decl)
        self.assertIn('static constexpr auto Members_ = property', decl)
        self.assertIn("delete_(const ::std::string& class_, ::std::int32_t deadline_, ::dbus1::Deadline deadline", proxy)

    def test_clashes_are_named(self):
        cases = [
            (interface('<method name="Frob"/><property name="Frob" type="i" access="read"/>'),
             'struct t::TIface: method Frob and property Frob both become "Frob"'),
            (interface('<method name="Frob"/><method name="FrobAsync"/>'),
             'class t::TProxy: method Frob (asynchronous) and method FrobAsync both become "FrobAsync"'),
            (interface('<method name="M"><arg name="class" type="s"/><arg name="class_" type="s"/></method>'),
             'com.example.T.M: argument class and argument class_ both become "class_"'),
            (interface('<signal name="S"><arg name="a" type="s"/><arg name="a" type="i"/></signal>'),
             'com.example.T.S: argument a and argument a both become "a"'),
            (interface('<signal name="Level"/><property name="Level" type="i" access="read"/>'),
             'struct t::TIface: signal Level and property Level both become "Level"'),
            (interface('', name="com.a.Thing", extra='<interface name="com.b.Thing"/>'),
             'namespace t: interface com.a.Thing and interface com.b.Thing both become "Thing"'),
        ]
        for xml, message in cases:
            with self.subTest(message=message):
                r, _ = self.run_on(xml)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)

    def test_bad_input_is_named(self):
        cases = [
            (interface('<method name="M"><arg name="a" type="a{vs}"/></method>'), 'argument a has the invalid type "a{vs}"'),
            (interface('<property name="P" type="i" access="readonly"/>'), 'access "readonly" is none of'),
            (interface('<property name="P" type="i" access="read">'
                       '<annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="sometimes"/>'
                       '</property>'), 'EmitsChangedSignal "sometimes" is none of'),
            (interface('<method name="2M"/>'), '"2M" is not a method name'),
            (interface('', name="nodots"), '"nodots" is not an interface name'),
            ('<node><interface', 'at byte'),
        ]
        for xml, message in cases:
            with self.subTest(message=message):
                r, _ = self.run_on(xml)
                self.assertEqual(r.returncode, 1)
                self.assertIn("t.xml", r.stderr)
                self.assertIn(message, r.stderr)

    def test_usage(self):
        r = subprocess.run([GENERATOR, "--output", self.dir, os.path.join(XML_DIR, "greeter.xml")], capture_output=True)
        self.assertEqual(r.returncode, 2)
        r = subprocess.run([GENERATOR, "--client", "--namespace", "a::1b", "--output", self.dir,
                            os.path.join(XML_DIR, "greeter.xml")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn('"a::1b" is not a C++ namespace name', r.stderr)


class DeclarationFaults(unittest.TestCase):
    """Each fault of declaration_faults.cpp is refused by the compiler; the sound form is not."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD_DIR, "compile_commands.json")) as f:
            entries = json.load(f)
        entry = next(e for e in entries if e["file"].endswith("tests/codegen/declaration_test.cpp"))
        args = entry.get("arguments") or shlex.split(entry["command"])
        cls.cwd = entry["directory"]
        keep, skip = [], False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ("-o", "-c"):
                skip = a == "-o"
                continue
            if a.endswith("declaration_test.cpp") or a in ("ccache",) or a.endswith("/ccache"):
                continue
            keep.append(a)
        cls.compiler = keep

    def compiles(self, fault):
        r = subprocess.run([*self.compiler, "-fsyntax-only", f"-DFAULT={fault}",
                            os.path.join(HERE, "declaration_faults.cpp")],
                           cwd=self.cwd, capture_output=True, text=True)
        return r.returncode == 0, r.stderr

    def test_sound_form_compiles(self):
        ok, err = self.compiles(0)
        self.assertTrue(ok, err)

    def test_faults_do_not_compile(self):
        for fault in range(1, 11):
            with self.subTest(fault=fault):
                ok, _ = self.compiles(fault)
                self.assertFalse(ok)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
