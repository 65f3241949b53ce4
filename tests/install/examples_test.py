#!/usr/bin/python3
"""The library as another project uses it: installed alone (component dbus1-dev) into a
prefix, examples/ built against it with find_package(dbus1) (the greeter declared by hand,
and the one generated from XML with dbus1_generate) and with pkg-config (the hand-written
one), and every example service with every example client on a private dbus-daemon.

Arguments: the cmake program, the build directory, the source directory, the C++ compiler.
Exits 77 (skipped) when a tool it needs is missing.
"""
import os
import shutil
import signal
import subprocess
import sys
import unittest

CMAKE, BUILD, SOURCE, CXX = sys.argv[1:5]
del sys.argv[1:5]
EXAMPLES = os.path.join(SOURCE, "examples")
# A fixed place under the build directory (not a new temporary one), so that ccache sees the
# same paths on every run.
WORK = os.path.join(BUILD, "install-test")
PREFIX = os.path.join(WORK, "prefix")
PARTS = ["base", "sync", "wire", "transport", "export", "introspect", "prop", "conn"]
CLIENT_OUTPUT = "Greet: Hello, newcomer!\nCount: 1\nGreeted: newcomer\n"


def run(args, timeout=600, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if r.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def launcher():
    return ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"] if shutil.which("ccache") else []


class PrivateBus:
    """A session dbus-daemon of its own; `address` is where it listens."""

    def __enter__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon gave no address")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(PREFIX, ignore_errors=True)
        run([CMAKE, "--install", BUILD, "--prefix", PREFIX, "--component", "dbus1-dev"])
        cls.files = sorted(os.path.relpath(os.path.join(d, f), PREFIX) for d, _, fs in os.walk(PREFIX) for f in fs)
        pcs = [f for f in cls.files if f.endswith("/pkgconfig/dbus1.pc")]
        if len(pcs) != 1:
            raise AssertionError("no dbus1.pc installed: %s" % cls.files)
        cls.libdir = os.path.dirname(os.path.dirname(pcs[0]))

    def test_headers_libraries_and_package_files_only(self):
        def headers(root):
            return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)

        expected = set()
        for part in PARTS:
            expected |= {"include/" + h for h in headers(os.path.join(SOURCE, "lib/dbus1", part, "include"))}
        expected |= {"include/" + h for h in headers(os.path.join(SOURCE, "lib/dbusutil/include"))}
        expected |= {"include/" + h for h in headers(os.path.join(SOURCE, "lib/iface/include"))}
        expected |= {"bin/dbus1-codegen", "share/man/man1/dbus1-codegen.1"}
        archives = ["dbus1_" + p for p in PARTS] + ["dbus1_dbusutil", "dbus1_iface", "dbus1_strv"]
        expected |= {"%s/lib%s.a" % (self.libdir, a) for a in archives}
        expected |= {"%s/pkgconfig/%s.pc" % (self.libdir, pc) for pc in ("dbus1", "dbusutil", "dbus1-iface")}
        cmake = {f for f in self.files if f.startswith(self.libdir + "/cmake/dbus1/")}
        self.assertTrue({self.libdir + "/cmake/dbus1/" + f for f in
                         ("dbus1Config.cmake", "dbus1ConfigVersion.cmake", "dbus1Targets.cmake",
                          "dbus1_generate.cmake")} <= cmake, cmake)
        self.assertEqual(set(self.files) - cmake, expected)
        # The private parts stay private: strv's header, the parts' own headers.
        self.assertFalse([f for f in self.files if f.startswith("include/strv")])

    def test_connection_internals_stay_out(self):
        # The connection's state and parts, and the threads, timers and queues under it, are
        # the library's own: no installed header declares or includes them. A queue is a
        # handle (Chan, sync/chan.h) whose waiting parties and values no header shows.
        internals = ["readerPool", "callTracker", "nameTracker", "signalRoutes", "outputHandler",
                     "threadGroup", "AfterFunc", "futexWait", "conn_impl.h", "conn_parts.h",
                     "Parker", "Waiter", "Wakes", "postLocked", "chan_state.h"]
        for f in self.files:
            if not f.startswith("include/"):
                continue
            self.assertNotIn("/detail/conn", f)
            self.assertNotIn(os.path.basename(f), ("thread_group.h", "timer.h", "futex.h", "reader_pool.h",
                                                   "signal_routes.h", "conn_parts.h", "conn_impl.h",
                                                   "parker.h", "chan_state.h"))
            with open(os.path.join(PREFIX, f), encoding="utf-8") as h:
                text = h.read()
            for name in internals:
                self.assertNotIn(name, text, f)

    def test_cmake_package_gives_the_targets_and_its_version(self):
        with open(os.path.join(PREFIX, self.libdir, "cmake/dbus1/dbus1ConfigVersion.cmake")) as f:
            self.assertIn('set(PACKAGE_VERSION "0.1")', f.read())
        with open(os.path.join(PREFIX, self.libdir, "cmake/dbus1/dbus1Targets.cmake")) as f:
            text = f.read()
        for target in ["dbus1::dbus1", "dbus1::dbusutil", "dbus1::iface"] + ["dbus1::" + p for p in PARTS]:
            self.assertIn("add_library(%s " % target, text)
        self.assertIn("add_executable(dbus1::codegen ", text)

    def test_generated_from_xml_with_the_installed_generator(self):
        build = os.path.join(WORK, "generated-cmake")
        shutil.rmtree(build, ignore_errors=True)
        os.makedirs(build)
        xml = os.path.join(build, "greeter.xml")  # a copy: the test touches it
        shutil.copyfile(os.path.join(SOURCE, "tests/codegen/xml/greeter.xml"), xml)
        run([CMAKE, "-S", os.path.join(SOURCE, "tests/install/generated"), "-B", build, "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + PREFIX, "-DCMAKE_CXX_COMPILER=" + CXX, "-DGREETER_XML=" + xml] + launcher())
        run([CMAKE, "--build", build])
        # The XML is a dependency: touched, it is generated again; untouched, nothing is.
        os.utime(xml)
        self.assertIn("dbus1-codegen", run([CMAKE, "--build", build, "--verbose"]).stdout)
        self.assertNotIn("dbus1-codegen", run([CMAKE, "--build", build, "--verbose"]).stdout)
        with PrivateBus() as bus:
            r = run([os.path.join(build, "greeter-generated"), bus.address], timeout=60)
            self.assertEqual(r.stdout, "Hello, generated! 1\n")

    def test_examples_built_both_ways_talk_over_a_bus(self):
        # find_package(dbus1 CONFIG) with CMAKE_PREFIX_PATH: every example, the XML ones
        # generated by the installed dbus1-codegen.
        build = os.path.join(WORK, "examples-cmake")
        shutil.rmtree(build, ignore_errors=True)
        run([CMAKE, "-S", EXAMPLES, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + PREFIX,
             "-DCMAKE_CXX_COMPILER=" + CXX] + launcher())
        run([CMAKE, "--build", build])
        # pkg-config through the Makefile: the hand-written pair (dbus1-iface.pc, which
        # requires dbusutil.pc and dbus1.pc).
        plain = os.path.join(WORK, "examples-pkgconfig")
        shutil.rmtree(plain, ignore_errors=True)
        os.makedirs(plain)
        cxx = "ccache " + CXX if shutil.which("ccache") else CXX
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(PREFIX, self.libdir, "pkgconfig"))
        run(["make", "-C", plain, "-f", os.path.join(EXAMPLES, "Makefile"), "VPATH=" + EXAMPLES,
             "CXX=" + cxx, "CXXFLAGS=-O0", "greeter-service", "greeter-client"], env=env)

        # Both pairs serve and call one interface: each service answers each client alike.
        services = [os.path.join(build, "greeter-service"), os.path.join(plain, "greeter-service"),
                    os.path.join(build, "greeter-xml-service")]
        clients = [os.path.join(build, "greeter-client"), os.path.join(plain, "greeter-client"),
                   os.path.join(build, "greeter-xml-client")]
        for service in services:
            with self.subTest(service=service), PrivateBus() as bus:
                self.serve_and_call(service, clients, bus.address)

    def serve_and_call(self, service, clients, address):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        srv = subprocess.Popen([service], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(srv.stdout.readline(),
                             "%s: serving com.example.Greeter\n" % os.path.basename(service))
            # The session bus from the environment, then the address given: the count goes on.
            count = 0
            for client in clients:
                for args in ([client], [client, address]):
                    count += 1
                    r = subprocess.run(args, env=env if len(args) == 1 else None, capture_output=True,
                                       text=True, timeout=60)
                    self.assertEqual((r.returncode, r.stdout, r.stderr),
                                     (0, CLIENT_OUTPUT.replace("Count: 1", "Count: %d" % count), ""), args)
        finally:
            srv.send_signal(signal.SIGTERM)
            out, err = srv.communicate(timeout=30)
        self.assertEqual((srv.returncode, err), (0, ""))


if __name__ == "__main__":
    missing = [t for t in ("dbus-daemon", "pkg-config", "make", "ninja") if not shutil.which(t)]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        sys.exit(77)
    unittest.main(verbosity=2)
