// The code dbus1-codegen writes for xml/everything.xml, both sides against each other on a
// private dbus-daemon, and the generated server against real peers (gdbus, python3-dbus).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <thread>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"
#include "everything_impl.h"
#include "everything_proxy.h"
#include "everything_server.h"
#include "introspection_form.h"

namespace {

using namespace std::chrono_literals;
using dbus1::DeadlineIn;
using dbus1::Err;
using dbus1::MakeVariantOf;
using dbus1::Variant;
using everything_test::Impl;
using everything_test::kDivideByZero;
using everything_test::kPath;
using everything_test::pipeWith;
using everything_test::readAll;

constexpr char kName[] = "com.example.Everything";

// A private bus with the generated server on it under kName, and a client connection.
class GeneratedOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
    serverConn = testbus::connectHello(bus.address());
    clientConn = testbus::connectHello(bus.address());
    ASSERT_TRUE(serverConn && clientConn);
    Err err;
    std::tie(server, err) = dbus1::iface::Server::At(serverConn, kPath);
    ASSERT_NO_ERR(err);
    ASSERT_NO_ERR(server->Add<everything::EverythingIface>(impl));
    ASSERT_NO_ERR(server->Add<everything::QuietIface>(impl));
    auto [reply, rerr] = serverConn->RequestName(kName, 0);
    ASSERT_NO_ERR(rerr);
    proxy.emplace(clientConn, kName, kPath);
    quiet.emplace(clientConn, kName, kPath);
  }
  void TearDown() override {
    server.reset();
    for (auto& c : {clientConn, serverConn})
      if (c) (void)c->Close();  // teardown
  }

  // The output of a command (standard output and error), its status in `status`.
  static std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = st;
    return out;
  }
  // A python3-dbus script on this bus, with `o` the object at `path` under kName (typed by
  // its introspection, unless the object has none): its output, standard error included (a
  // script that fails fails the test).
  std::string python(const std::string& path, const std::string& body, bool introspect = true) {
    std::string py = "import dbus, os\n"
                     "b = dbus.bus.BusConnection('" + bus.address() + "')\n"
                     "o = b.get_object('" + kName + "', '" + path + "', introspect=" + (introspect ? "True" : "False") +
                     ")\n" + body;
    int status = 0;
    std::string out = run("/usr/bin/python3 -c \"$(cat <<'PYEOF'\n" + py + "PYEOF\n)\"", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  std::string gdbusCall(const std::string& method, const std::string& args = "") {
    return run("gdbus call --address '" + bus.address() + "' --dest " + kName + " --object-path " + kPath +
               " --method " + method + " " + args);
  }

  testbus::PrivateBus bus;
  dbus1::ConnPtr serverConn, clientConn;
  Impl impl;
  std::unique_ptr<dbus1::iface::Server> server;
  std::optional<everything::EverythingProxy> proxy;
  std::optional<everything::QuietProxy> quiet;
};

TEST_F(GeneratedOnBus, EveryBasicTypeGoesThereAndBack) {
  Variant v = MakeVariantOf(std::vector<std::string>{"in", "a", "variant"});
  auto [all, err] = proxy->Scalars(uint8_t{200}, true, int16_t{-300}, uint16_t{60000}, -70000, 4000000000u,
                                   int64_t{-5000000000}, uint64_t{10000000000}, 2.5, "text", dbus1::ObjectPath("/a/b"),
                                   dbus1::Signature::Unchecked("a{sv}"), v, DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(std::get<0>(all), 200);
  EXPECT_TRUE(std::get<1>(all));
  EXPECT_EQ(std::get<2>(all), -300);
  EXPECT_EQ(std::get<3>(all), 60000);
  EXPECT_EQ(std::get<4>(all), -70000);
  EXPECT_EQ(std::get<5>(all), 4000000000u);
  EXPECT_EQ(std::get<6>(all), -5000000000);
  EXPECT_EQ(std::get<7>(all), 10000000000u);
  EXPECT_EQ(std::get<8>(all), 2.5);
  EXPECT_EQ(std::get<9>(all), "text");
  EXPECT_EQ(std::get<10>(all).String(), "/a/b");
  EXPECT_EQ(std::get<11>(all).String(), "a{sv}");
  EXPECT_EQ(std::get<12>(all).String(), v.String());
}

TEST_F(GeneratedOnBus, EveryContainerGoesThereAndBack) {
  std::vector<uint8_t> bytes{0, 1, 255};
  std::vector<std::string> strings{"a", "", "c"};
  std::map<std::string, Variant> props{{"n", MakeVariantOf(int32_t{5})}, {"s", MakeVariantOf(std::string("x"))}};
  std::map<std::string, std::map<std::string, std::string>> nested{{"outer", {{"k", "v"}}}, {"empty", {}}};
  std::vector<std::tuple<int32_t, std::string>> pairs{{1, "one"}, {2, "two"}};
  std::vector<std::vector<uint8_t>> blobs{{1, 2}, {}, {3}};
  std::tuple<int32_t, std::tuple<std::string, std::map<dbus1::ObjectPath, std::vector<Variant>>>> deep{
      7, {"deep", {{dbus1::ObjectPath("/p"), {MakeVariantOf(true), MakeVariantOf(2.0)}}}}};
  auto [b, s, p, n, pr, bl, d, err] = proxy->Containers(bytes, strings, props, nested, pairs, blobs, deep, DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(b, bytes);
  EXPECT_EQ(s, strings);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p["n"].String(), "5");
  EXPECT_EQ(p["s"].String(), "\"x\"");
  EXPECT_EQ(n, nested);
  EXPECT_EQ(pr, pairs);
  EXPECT_EQ(bl, blobs);
  EXPECT_EQ(std::get<0>(d), 7);
  EXPECT_EQ(std::get<0>(std::get<1>(d)), "deep");
  const auto& m = std::get<1>(std::get<1>(d));
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m.begin()->second.size(), 2u);
  EXPECT_EQ(m.begin()->second[0].String(), "true");
}

TEST_F(GeneratedOnBus, DescriptorsAreOwnedOnBothSides) {
  auto [content, err] = proxy->ReadFd(pipeWith("sent along"), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(content, "sent along");

  auto [fd, merr] = proxy->MakeFd("made by the server", DeadlineIn(5s));
  ASSERT_NO_ERR(merr);
  ASSERT_TRUE(fd);
  EXPECT_EQ(readAll(fd.get()), "made by the server");
}

// The descriptors open in this process.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A returned descriptor belongs to the reply: it reaches a real peer open, and is closed in
// the server once the reply has gone, whichever thread ran the method. Both ways of serving
// a method: the generated server, and a function exported by the connection itself.
TEST_F(GeneratedOnBus, ReturnedDescriptorsCloseOnceTheReplyIsSent) {
  constexpr char kPlainPath[] = "/com/example/Plain";
  dbus1::MethodTable plain{{"MakeFd", dbus1::MakeMethod([](std::string content) -> std::pair<dbus1::UniqueFD, dbus1::Err> {
                              return {pipeWith(content), dbus1::Err()};
                            })}};
  ASSERT_NO_ERR(serverConn->ExportMethodTable(plain, dbus1::ObjectPath(kPlainPath), "com.example.Plain"));
  struct Case {
    const char* path;
    const char* iface;
  };
  for (const Case& c : {Case{kPath, "com.example.Everything"}, Case{kPlainPath, "com.example.Plain"}}) {
    SCOPED_TRACE(c.iface);
    constexpr int kCalls = 200;
    size_t before = openDescriptors();
    std::string out = python(c.path,
                             "seen = set()\n"
                             "for i in range(" + std::to_string(kCalls) + "):\n"
                             "    fd = o.MakeFd('n%d' % i, dbus_interface='" + c.iface + "').take()\n"
                             "    seen.add(os.read(fd, 64) == b'n%d' % i)\n"
                             "    os.close(fd)\n"
                             "print(seen)\n",
                             /*introspect=*/false);
    EXPECT_EQ(out, "{True}\n");
    // The last reply's descriptor closes right after its write, which the peer may outrun.
    for (int i = 0; i < 100 && openDescriptors() != before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(GeneratedOnBus, ResultsAndErrorsByName) {
  auto [q, r, err] = proxy->Divide(7, 2, DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(q, 3);
  EXPECT_EQ(r, 1);

  // A declared error goes out under its name and is recognised by it, not by its text.
  auto [q0, r0, zerr] = proxy->Divide(1, 0, DeadlineIn(5s));
  EXPECT_TRUE(kDivideByZero.Is(zerr)) << zerr.message();
  EXPECT_EQ(zerr.message(), "division by zero");
  // A plain error is the library's unnamed one.
  auto [qn, rn, nerr] = proxy->Divide(1, -1, DeadlineIn(5s));
  ASSERT_TRUE(nerr);
  EXPECT_FALSE(kDivideByZero.Is(nerr));
  EXPECT_TRUE((dbus1::iface::ErrorDecl{"com.tarnex.DBus.Error.Unnamed"}.Is(nerr))) << nerr.message();

  ASSERT_NO_ERR(proxy->Nothing(DeadlineIn(5s)));
  std::lock_guard lk(impl.mu);
  EXPECT_EQ(impl.nothings, 1);
}

TEST_F(GeneratedOnBus, KeywordAndUnnamedArgumentsWork) {
  auto [text, err] = proxy->register_("klass", 9, DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(text, "klass:9");
  auto [u, uerr] = proxy->Unnamed("n", 3, DeadlineIn(5s));
  ASSERT_NO_ERR(uerr);
  EXPECT_EQ(u, "n3");
}

TEST_F(GeneratedOnBus, AsynchronousCallsCompleteInAnyOrderOfWaiting) {
  auto first = proxy->DivideAsync(9, 4);
  auto second = proxy->DivideAsync(100, 7);
  auto third = proxy->DivideAsync(1, 0);
  auto [q2, r2, e2] = second.Wait(DeadlineIn(5s));
  auto [q1, r1, e1] = first.Wait(DeadlineIn(5s));
  ASSERT_NO_ERR(e1);
  ASSERT_NO_ERR(e2);
  EXPECT_EQ(std::make_pair(q1, r1), std::make_pair(2, 1));
  EXPECT_EQ(std::make_pair(q2, r2), std::make_pair(14, 2));
  EXPECT_TRUE(kDivideByZero.Is(std::get<2>(third.Wait(DeadlineIn(5s)))));
  // One dropped unwaited is given up without holding anything.
  { auto dropped = proxy->NothingAsync(); }
}

TEST_F(GeneratedOnBus, SignalsArriveTypedFromTheOwnerOnly) {
  auto [pings, err] = proxy->SubscribePing(DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  auto [bares, berr] = proxy->SubscribeBare(DeadlineIn(5s));
  ASSERT_NO_ERR(berr);
  auto [blobs, blerr] = proxy->SubscribeBlob(DeadlineIn(5s));
  ASSERT_NO_ERR(blerr);

  // Another connection forges the signal at the same path: it never arrives.
  auto forger = testbus::connectHello(bus.address());
  ASSERT_TRUE(forger);
  ASSERT_NO_ERR(forger->Emit(kPath, "com.example.Everything.Ping", dbus1::Args(std::string("forged"), int32_t{0})));

  everything::EverythingSignals signals(*server);
  ASSERT_NO_ERR(signals.Ping("real", 3));
  ASSERT_NO_ERR(signals.Bare());
  ASSERT_NO_ERR(signals.Blob({9, 8}, {{"why", MakeVariantOf(std::string("test"))}}));

  auto [ping, perr] = pings.Next(DeadlineIn(5s));
  ASSERT_NO_ERR(perr);
  EXPECT_EQ(ping, std::make_tuple(std::string("real"), int32_t{3}));
  ASSERT_NO_ERR(bares.Next(DeadlineIn(5s)).second);
  auto [blob, blerr2] = blobs.Next(DeadlineIn(5s));
  ASSERT_NO_ERR(blerr2);
  EXPECT_EQ(std::get<0>(blob), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(std::get<1>(blob).at("why").String(), "\"test\"");
  // Nothing else came: the forged one was dropped.
  auto [none, nerr] = pings.Next(DeadlineIn(200ms));
  EXPECT_TRUE(nerr.as<dbus1::TimeoutError>()) << nerr.message();
  (void)forger->Close();  // teardown
}

TEST_F(GeneratedOnBus, PropertiesFollowTheirChangeRules) {
  auto [level, err] = proxy->Level(DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(level, 1);
  auto [levels, werr] = proxy->WatchLevel(DeadlineIn(5s));
  ASSERT_NO_ERR(werr);
  auto [modes, merr] = proxy->WatchMode(DeadlineIn(5s));
  ASSERT_NO_ERR(merr);
  auto [louds, lerr] = quiet->WatchLoud(DeadlineIn(5s));
  ASSERT_NO_ERR(lerr);

  // "true": the new value comes along.
  ASSERT_NO_ERR(proxy->Level(5, DeadlineIn(5s)));
  auto [changed, cerr] = levels.Next(DeadlineIn(5s));
  ASSERT_NO_ERR(cerr);
  EXPECT_EQ(changed, std::optional<int32_t>(5));
  // A refused value changes nothing and announces nothing.
  EXPECT_TRUE(proxy->Level(-1, DeadlineIn(5s)));
  EXPECT_EQ(proxy->Level(DeadlineIn(5s)).first, 5);

  // "invalidates": only that it changed.
  ASSERT_NO_ERR(proxy->Mode("slow", DeadlineIn(5s)));
  auto [mode, moerr] = modes.Next(DeadlineIn(5s));
  ASSERT_NO_ERR(moerr);
  EXPECT_FALSE(mode.has_value());
  EXPECT_EQ(proxy->Mode(DeadlineIn(5s)).first, "slow");

  // The interface's "false" is overridden by the property's "true".
  ASSERT_NO_ERR(quiet->Loud(true, DeadlineIn(5s)));
  auto [loud, loerr] = louds.Next(DeadlineIn(5s));
  ASSERT_NO_ERR(loerr);
  EXPECT_EQ(loud, std::optional<bool>(true));

  // A change the server announces itself, read through the getter.
  {
    std::lock_guard lk(impl.mu);
    impl.level = 11;
  }
  ASSERT_NO_ERR(everything::EverythingSignals(*server).LevelChanged());
  EXPECT_EQ(levels.Next(DeadlineIn(5s)).first, std::optional<int32_t>(11));
  // Nothing more: the Level watch saw neither Mode nor Loud.
  EXPECT_TRUE(levels.Next(DeadlineIn(200ms)).second.as<dbus1::TimeoutError>());

  // Write-only and read-only.
  ASSERT_NO_ERR(proxy->Secret("hush", DeadlineIn(5s)));
  {
    std::lock_guard lk(impl.mu);
    EXPECT_EQ(impl.secret, "hush");
  }
  EXPECT_EQ(proxy->Version(DeadlineIn(5s)).first, "1.0");
  EXPECT_EQ(proxy->Counter(DeadlineIn(5s)).first, 42u);
  EXPECT_EQ(proxy->Name(DeadlineIn(5s)).first.at("k").String(), "\"v\"");
  EXPECT_EQ(quiet->Silent(DeadlineIn(5s)).first, true);
}

// What the generated proxy offers follows the rules: no watch where nothing is announced,
// no getter of a write-only property, no setter of a read-only one.
template <class P>
concept watchesVersion = requires(P p) { p.WatchVersion(); };
template <class P>
concept watchesCounter = requires(P p) { p.WatchCounter(); };
template <class P>
concept watchesSilent = requires(P p) { p.WatchSilent(); };
template <class P>
concept readsSecret = requires(P p) { p.Secret(); };
template <class P>
concept writesVersion = requires(P p) { p.Version(std::string()); };
static_assert(!watchesVersion<everything::EverythingProxy> && !watchesCounter<everything::EverythingProxy>);
static_assert(!watchesSilent<everything::QuietProxy>);
static_assert(!readsSecret<everything::EverythingProxy> && !writesVersion<everything::EverythingProxy>);

TEST_F(GeneratedOnBus, IntrospectionIsTheSourceXml) {
  auto call = proxy->Typed().Remote().CallUntil(DeadlineIn(5s), "org.freedesktop.DBus.Introspectable.Introspect", 0);
  std::string xml;
  ASSERT_NO_ERR(call->Store(xml));
  std::string source = codegen_test::ReadText(CODEGEN_XML_DIR "/everything.xml");
  for (const char* iface : {"com.example.Everything", "com.example.Quiet"}) {
    std::string want = codegen_test::InterfaceForm(source, iface);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(codegen_test::InterfaceForm(xml, iface), want) << iface;
  }
  EXPECT_NE(codegen_test::InterfaceForm(xml, "org.freedesktop.DBus.Properties"), "");
}

TEST_F(GeneratedOnBus, RealPeersCallTheGeneratedServer) {
  EXPECT_EQ(gdbusCall("com.example.Everything.Divide", "7 2"), "(3, 1)\n");
  EXPECT_EQ(gdbusCall("com.example.Everything.register", "cls 4"), "('cls:4',)\n");
  std::string zero = gdbusCall("com.example.Everything.Divide", "1 0");
  EXPECT_NE(zero.find("com.example.Everything.Error.DivideByZero"), std::string::npos) << zero;
  EXPECT_EQ(gdbusCall("org.freedesktop.DBus.Properties.Get", "com.example.Everything Level"), "(<1>,)\n");
  std::string bad = gdbusCall("org.freedesktop.DBus.Properties.Set", "com.example.Everything Level \"<'text'>\"");
  EXPECT_NE(bad.find("InvalidArg"), std::string::npos) << bad;
  std::string ro = gdbusCall("org.freedesktop.DBus.Properties.Set", "com.example.Everything Version \"<'2'>\"");
  EXPECT_NE(ro.find("can not be written"), std::string::npos) << ro;

  // python3-dbus: containers and a dictionary of variants.
  std::string out = python(kPath,
      "r = o.Containers(dbus.ByteArray(b'ab'), ['x'], {'k': dbus.Int32(3, variant_level=1)}, {'o': {'a': 'b'}},\n"
      "                 [(1, 's')], [dbus.ByteArray(b'z')], (5, ('t', {dbus.ObjectPath('/q'): [dbus.String('w', variant_level=1)]})),\n"
      "                 dbus_interface='com.example.Everything', byte_arrays=True)\n"
      "print(bytes(r[0]), [str(x) for x in r[1]], int(r[2]['k']), {str(k): str(v) for k, v in r[3]['o'].items()}, int(r[6][0]))\n"
      "a = o.GetAll('com.example.Everything', dbus_interface='org.freedesktop.DBus.Properties')\n"
      "print(sorted(str(k) for k in a))\n");
  EXPECT_EQ(out, "b'ab' ['x'] 3 {'a': 'b'} 5\n['Counter', 'Level', 'Mode', 'Name', 'Version']\n");
}

TEST_F(GeneratedOnBus, CallsOfAnotherShapeAreRefusedAndServingGoesOn) {
  // Each method with arguments of other types, too few and too many, sent by python3-dbus
  // with the signature given (no introspection to correct it): every one is refused as
  // InvalidArgs, and the server then answers a good call. A number where a descriptor is
  // due is refused too: taken as one, it would name a descriptor of the server's own.
  std::string out = python(kPath,
      "cases = [('Divide', 'ss', ('a', 'b')), ('Divide', 'i', (7,)), ('Divide', 'iii', (7, 2, 3)),\n"
      "         ('Scalars', '', ()), ('Containers', 'i', (7,)), ('ReadFd', 's', ('x',)), ('ReadFd', 'u', (0,)),\n"
      "         ('ReadFd', 'y', (2,)), ('MakeFd', 'ay', ([1],)),\n"
      "         ('Nothing', 'u', (1,)), ('register', 'is', (4, 'cls')), ('Unnamed', 'us', (1, 'x'))]\n"
      "for m, sig, args in cases:\n"
      "    try:\n"
      "        o.get_dbus_method(m, 'com.example.Everything')(*args, signature=sig)\n"
      "        print(m, sig, 'answered')\n"
      "    except dbus.exceptions.DBusException as e:\n"
      "        print(m, sig, e.get_dbus_name())\n"
      "    except (TypeError, ValueError) as e:\n"
      "        print(m, sig, 'not sent:', e)\n"
      "print([int(x) for x in o.Divide(7, 2, dbus_interface='com.example.Everything', signature='ii')])\n",
      /*introspect=*/false);
  EXPECT_EQ(out,
            "Divide ss org.freedesktop.DBus.Error.InvalidArgs\n"
            "Divide i org.freedesktop.DBus.Error.InvalidArgs\n"
            "Divide iii org.freedesktop.DBus.Error.InvalidArgs\n"
            "Scalars  org.freedesktop.DBus.Error.InvalidArgs\n"
            "Containers i org.freedesktop.DBus.Error.InvalidArgs\n"
            "ReadFd s org.freedesktop.DBus.Error.InvalidArgs\n"
            "ReadFd u org.freedesktop.DBus.Error.InvalidArgs\n"  // not the server's own descriptor 0
            "ReadFd y org.freedesktop.DBus.Error.InvalidArgs\n"
            "MakeFd ay org.freedesktop.DBus.Error.InvalidArgs\n"
            "Nothing u org.freedesktop.DBus.Error.InvalidArgs\n"
            "register is org.freedesktop.DBus.Error.InvalidArgs\n"
            "Unnamed us org.freedesktop.DBus.Error.InvalidArgs\n"
            "[3, 1]\n");
}

}  // namespace

namespace {

// A raw peer under its own name: it takes every message it is sent (Eavesdrop) and answers
// each call as the test says, so a test sees what the proxy sends and can answer with
// values of any shape.
class RawPeer : public GeneratedOnBus {
 protected:
  static constexpr char kRaw[] = "com.example.Raw";
  void SetUp() override {
    GeneratedOnBus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rawConn = testbus::connectHello(bus.address());
    ASSERT_TRUE(rawConn);
    auto [reply, err] = rawConn->RequestName(kRaw, 0);
    ASSERT_NO_ERR(err);
    rawConn->Eavesdrop(received);
  }
  void TearDown() override {
    if (rawConn) (void)rawConn->Close();  // teardown
    GeneratedOnBus::TearDown();
  }
  // The next method call the peer was sent (signals and replies of the bus passed over).
  dbus1::Message nextCall() {
    for (;;) {
      dbus1::Message m;
      if (received.recvFor(m, 5s) != dbus1::ChanStatus::Ok) {
        ADD_FAILURE() << "no call reached the peer";
        return {};
      }
      if (m.Type == dbus1::TypeMethodCall) return m;
    }
  }

  dbus1::ConnPtr rawConn;
  dbus1::MessageQueue received{64};
};

TEST_F(RawPeer, CallOptionsSetTheInteractionFlagOnMethodCallsOnly) {
  everything::EverythingProxy plain(clientConn, kRaw, kPath);
  everything::EverythingProxy interactive(clientConn, kRaw, kPath, {.allowInteraction = true});
  struct Case {
    const char* what;
    std::function<void()> send;
    std::string member;
    uint8_t flags;
  };
  const Case cases[] = {
      {"plain call", [&] { (void)plain.NothingAsync(); }, "Nothing", 0},
      {"interactive call", [&] { (void)interactive.NothingAsync(); }, "Nothing", dbus1::FlagAllowInteractiveAuthorization},
      {"interactive, asynchronous", [&] { (void)interactive.DivideAsync(1, 2); }, "Divide",
       dbus1::FlagAllowInteractiveAuthorization},
      {"interactive, property read", [&] { (void)interactive.Level(dbus1::DeadlineIn(1ms)); }, "Get", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    dbus1::Message m = nextCall();
    EXPECT_EQ(dbus1::headerText(m, dbus1::FieldMember), c.member);
    EXPECT_EQ(m.Flags & dbus1::FlagAllowInteractiveAuthorization, c.flags);
  }
}

TEST_F(RawPeer, PendingWaitsInStepsAndInASelectOfOnesOwn) {
  everything::EverythingProxy raw(clientConn, kRaw, kPath);
  auto pending = raw.DivideAsync(7, 2);
  dbus1::Message call = nextCall();
  // Unanswered: each bounded wait ends without giving the call up.
  EXPECT_FALSE(pending.Ready(dbus1::DeadlineIn(20ms)));
  EXPECT_FALSE(pending.Ready(dbus1::DeadlineIn(20ms)));
  EXPECT_EQ(pending.ReplySerial(), 0u);

  ASSERT_NO_ERR(rawConn->Reply(call, dbus1::Args(int32_t{3}, int32_t{1})));
  // The peer's signal sent after its reply comes after it in the peer's order.
  auto [pings, serr] = everything::EverythingProxy(clientConn, kRaw, kPath).SubscribePing(dbus1::DeadlineIn(5s));
  ASSERT_NO_ERR(serr);
  ASSERT_NO_ERR(rawConn->Emit(kPath, "com.example.Everything.Ping", dbus1::Args(std::string("after"), int32_t{1})));

  auto moved = std::move(pending);  // the case below refers to state a move does not move
  std::optional<int> never;
  dbus1::Chan<int> other(1);
  dbus1::SelectResult r = dbus1::SelectUntil({other.Recv(never), moved.Recv()}, dbus1::DeadlineIn(5s));
  ASSERT_EQ(r.index, 1);
  EXPECT_TRUE(moved.Ready(dbus1::DeadlineIn(0ms)));
  auto [q, rem, err] = moved.Wait(dbus1::DeadlineIn(0ms));  // taken already: no wait
  ASSERT_NO_ERR(err);
  EXPECT_EQ(std::make_pair(q, rem), std::make_pair(3, 1));

  std::optional<dbus1::Signal> sig;
  ASSERT_GE(dbus1::SelectUntil({pings.Sub().Signals().Recv(sig)}, dbus1::DeadlineIn(5s)).index, 0);
  ASSERT_TRUE(sig);
  EXPECT_NE(moved.ReplySerial(), 0u);
  EXPECT_GT(sig->Serial, moved.ReplySerial());
}

TEST_F(RawPeer, ValuesOfAnotherShapeAreATypeMismatch) {
  everything::EverythingProxy raw(clientConn, kRaw, kPath);
  struct Case {
    const char* what;
    std::function<Err()> call;
    dbus1::Value::List reply;  // none: an error reply
    bool mismatch;
  };
  const Case cases[] = {
      {"results of other types", [&] { return std::get<2>(raw.Divide(7, 2, DeadlineIn(5s))); },
       dbus1::Args(std::string("3"), std::string("1")), true},
      {"too few results", [&] { return std::get<2>(raw.Divide(7, 2, DeadlineIn(5s))); }, dbus1::Args(int32_t{3}), true},
      {"a property of another type", [&] { return raw.Level(DeadlineIn(5s)).second; },
       dbus1::Args(MakeVariantOf(std::string("high"))), true},
      {"a property reply of two values", [&] { return raw.Level(DeadlineIn(5s)).second; },
       dbus1::Args(MakeVariantOf(int32_t{1}), MakeVariantOf(int32_t{2})), true},
      {"the declared shapes", [&] { return std::get<2>(raw.Divide(7, 2, DeadlineIn(5s))); },
       dbus1::Args(int32_t{3}, int32_t{1}), false},
      {"an error reply", [&] { return raw.Nothing(DeadlineIn(5s)); }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread answer([&] {
      dbus1::Message m = nextCall();
      Err sent = c.reply.empty() ? rawConn->ReplyError(m, Err::plain("refused")) : rawConn->Reply(m, c.reply);
      EXPECT_NO_ERR(sent);
    });
    Err err = c.call();
    answer.join();
    EXPECT_EQ(err.as<dbus1::iface::TypeMismatchError>() != nullptr, c.mismatch) << err.message();
    EXPECT_EQ(static_cast<bool>(err), c.mismatch || c.reply.empty()) << err.message();
  }

  // A signal of another shape, from the destination's owner, arrives as a mismatch.
  auto [pings, serr] = raw.SubscribePing(DeadlineIn(5s));
  ASSERT_NO_ERR(serr);
  ASSERT_NO_ERR(rawConn->Emit(kPath, "com.example.Everything.Ping", dbus1::Args(int32_t{1})));
  auto [values, nerr] = pings.Next(DeadlineIn(5s));
  EXPECT_TRUE(nerr.as<dbus1::iface::TypeMismatchError>()) << nerr.message();
}

}  // namespace
