// A declaration written by hand (hand_written.h): what it describes, what it lets a
// program write (checked when compiled), and both sides on a private dbus-daemon.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/iface/introspection.h"
#include "dbus1/iface/proxy.h"
#include "dbus1/iface/server.h"
#include "err_checks.h"
#include "hand_written.h"

namespace {

using namespace std::chrono_literals;
using dbus1::DeadlineIn;
using dbus1::Err;
using handwritten::GreeterIface;
using Proxy = dbus1::iface::Proxy<GreeterIface>;
using Server = dbus1::iface::Server;

TEST(Declaration, DescribesItsInterface) {
  // The description is built from the declaration alone: the node has no name and no children, and
  // neither a server nor a bus takes part.
  std::string doc = dbus1::introspect::NewIntrospectable(
      dbus1::introspect::Node{"", {dbus1::iface::InterfaceData<GreeterIface>()}, {}});
  // Compared as one unbroken substring, so the order of members, attributes and closing tags all
  // count. Greet shows a single "in" argument although its C++ function also takes a
  // dbus1::Sender, which is not part of the bus signature. Count carries no annotation because
  // "true" is the D-Bus default for EmitsChangedSignal; the other properties each differ from it.
  std::string want =
      "<interface name=\"com.example.Greeter\">"
      "<method name=\"Greet\"><arg name=\"name\" type=\"s\" direction=\"in\"></arg>"
      "<arg name=\"greeting\" type=\"s\" direction=\"out\"></arg></method>"
      "<method name=\"Reset\"></method>"
      "<signal name=\"Greeted\"><arg name=\"who\" type=\"s\"></arg><arg name=\"count\" type=\"u\"></arg></signal>"
      "<property name=\"Count\" type=\"u\" access=\"read\"></property>"
      "<property name=\"Level\" type=\"i\" access=\"readwrite\">"
      "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"invalidates\"></annotation>"
      "</property>"
      "<property name=\"Version\" type=\"s\" access=\"read\">"
      "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"const\"></annotation>"
      "</property>"
      "<property name=\"Secret\" type=\"s\" access=\"write\">"
      "<annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"false\"></annotation>"
      "</property>"
      "</interface>";
  EXPECT_NE(doc.find(want), std::string::npos) << doc;
}

// What the typed forms accept, checked by the compiler.
struct Other : dbus1::iface::Declare<Other, handwritten::Greeter> {
  static constexpr std::string_view Name = "com.example.Other";
  // Binds the same C++ function as GreeterIface does, so the assertion on Other::Reset below shows
  // that a member belongs to the interface declaring it, not to the class behind it.
  static constexpr auto Reset = method("Reset", &handwritten::Greeter::Reset);
  static constexpr auto Members = members(Reset);
};
// These concepts turn a refused call into false, which lets the assertions below state what must
// not compile. That works only while the library refuses in its signatures or constraints: an
// error raised inside a function body would not make the concept false.
template <class... A>
concept calls = requires(const Proxy& p, A&&... a) { p.Call(std::forward<A>(a)...); };
template <class... A>
concept emits = requires(Server& s, A&&... a) { s.Emit(std::forward<A>(a)...); };
template <class P>
concept announces = requires(Server& s, const P& p) { s.Changed(p); };
template <class P>
concept watches = requires(const Proxy& c, const P& p) { c.Watch(p); };
template <class P>
concept reads = requires(const Proxy& c, const P& p) { c.Get(p); };
// V is deduced from the value's own type, so a setter that silently converted numbers would show
// up here as accepting int64_t for an int32_t property.
template <class P, class V>
concept writes = requires(const Proxy& c, const P& p, V v) { c.Set(p, v); };

static_assert(calls<decltype(GreeterIface::Greet), const char*>);
static_assert(!calls<decltype(GreeterIface::Greet)>, "an argument missing");
static_assert(!calls<decltype(GreeterIface::Greet), int>, "a number for a text");
// Greet has two parameters in C++ but takes one from the caller; the sender is filled in on the
// serving side.
static_assert(!calls<decltype(GreeterIface::Greet), dbus1::Sender, std::string>, "the sender is not the caller's to give");
static_assert(!calls<decltype(Other::Reset)>, "a method of another interface");
static_assert(emits<decltype(GreeterIface::Greeted), std::string, uint32_t>);
static_assert(!emits<decltype(GreeterIface::Greeted), std::string>, "an argument missing");
// Numbers must match the declared type exactly, here uint32_t, while a string literal may stand
// for a std::string, as the Emit in the bus test does.
static_assert(!emits<decltype(GreeterIface::Greeted), std::string, int64_t>, "another number type");
static_assert(announces<decltype(GreeterIface::Level)> && announces<decltype(GreeterIface::Count)>);
static_assert(!announces<decltype(GreeterIface::Version)> && !announces<decltype(GreeterIface::Secret)>,
              "const and false announce nothing");
static_assert(watches<decltype(GreeterIface::Level)> && !watches<decltype(GreeterIface::Version)>);
static_assert(reads<decltype(GreeterIface::Count)> && !reads<decltype(GreeterIface::Secret)>);
static_assert(writes<decltype(GreeterIface::Level), int32_t> && !writes<decltype(GreeterIface::Level), int64_t>);
static_assert(!writes<decltype(GreeterIface::Count), uint32_t>, "read-only");
static_assert(dbus1::iface::isMemberOf<GreeterIface, decltype(GreeterIface::Greeted)>);
static_assert(GreeterIface::Secret.access == dbus1::iface::Access::Write &&
              GreeterIface::Level.access == dbus1::iface::Access::ReadWrite);

// The getters come in two forms: Count and Version return a value with an Err, Level returns the
// bare value and so cannot fail.
class Impl : public handwritten::Greeter {
 public:
  std::pair<std::string, Err> Greet(dbus1::Sender who, std::string name) override {
    // Returns before the counter is touched, so a refused greeting is not counted: after "ann" and
    // "rude" the test reads Count as 1.
    if (name == "rude") return {"", GreeterIface::Rude.Make("no")};
    std::lock_guard lk(mu);
    ++count;
    return {"hello " + name + ", " + std::string(who), {}};
  }
  Err Reset() override {
    std::lock_guard lk(mu);
    count = 0;
    return {};
  }
  std::pair<uint32_t, Err> Count() const override {
    std::lock_guard lk(mu);
    return {count, {}};
  }
  int32_t Level() const override {
    std::lock_guard lk(mu);
    return level;
  }
  Err SetLevel(int32_t l) override {
    std::lock_guard lk(mu);
    level = l;
    return {};
  }
  // Fails on each read, which gives the test a getter error to follow to the client.
  std::pair<std::string, Err> Version() const override { return {"", Err::plain("no version here")}; }
  Err SetSecret(std::string) override { return {}; }

  // Mutable because the const getters lock it too.
  mutable std::mutex mu;
  uint32_t count = 0;
  int32_t level = 0;
};

TEST(Declaration, BothSidesOnABus) {
  testbus::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
  // Two connections, so that calls, replies and signals really pass through the daemon.
  auto serverConn = testbus::connectHello(bus.address());
  auto clientConn = testbus::connectHello(bus.address());
  ASSERT_TRUE(serverConn && clientConn);
  // Declared outside the block so that it outlives the server, which is given a reference to it.
  Impl impl;
  {
    auto [server, err] = Server::At(serverConn, "/com/example/Greeter");
    ASSERT_NO_ERR(err);
    // The interface is added before the name is requested, so a client that finds the name also
    // finds the object behind it.
    ASSERT_NO_ERR(server->Add<GreeterIface>(impl));
    ASSERT_NO_ERR(serverConn->RequestName("com.example.Greeter", 0).second);
    Proxy greeter(clientConn, "com.example.Greeter", "/com/example/Greeter");

    auto [greeting, gerr] = greeter.CallUntil(DeadlineIn(5s), GreeterIface::Greet, "ann");
    ASSERT_NO_ERR(gerr);
    // The client passed only "ann"; the second half of the greeting is its unique bus name, as the
    // server saw it.
    EXPECT_EQ(greeting, "hello ann, " + clientConn->Names().front());
    auto [none, rerr] = greeter.Call(GreeterIface::Greet, "rude");
    EXPECT_TRUE(GreeterIface::Rude.Is(rerr)) << rerr.message();
    EXPECT_EQ(greeter.Get(GreeterIface::Count, DeadlineIn(5s)).first, 1u);

    // The watch must exist before the Set, or the change signal could pass before anyone listens
    // for it.
    auto [levels, werr] = greeter.Watch(GreeterIface::Level, DeadlineIn(5s));
    ASSERT_NO_ERR(werr);
    ASSERT_NO_ERR(greeter.Set(GreeterIface::Level, int32_t{4}, DeadlineIn(5s)));
    auto [changed, cerr] = levels.Next(DeadlineIn(5s));
    ASSERT_NO_ERR(cerr);
    EXPECT_FALSE(changed.has_value()) << "invalidates: no value";
    // The signal carried no value, so the new one has to be fetched with a read of its own.
    EXPECT_EQ(greeter.Get(GreeterIface::Level, DeadlineIn(5s)).first, 4);
    // A getter's error is the caller's error.
    auto [version, verr] = greeter.Get(GreeterIface::Version, DeadlineIn(5s));
    EXPECT_EQ(verr.message(), "no version here");

    // Subscribed before the Emit for the same reason: a signal is not kept for later subscribers.
    auto [greeted, serr] = greeter.Subscribe(GreeterIface::Greeted, DeadlineIn(5s));
    ASSERT_NO_ERR(serr);
    ASSERT_NO_ERR(server->Emit(GreeterIface::Greeted, "bob", 2u));
    auto [sig, nerr] = greeted.Next(DeadlineIn(5s));
    ASSERT_NO_ERR(nerr);
    EXPECT_EQ(sig, std::make_tuple(std::string("bob"), uint32_t{2}));

    // The server's introspection has the interface and the standard ones.
    std::string xml = server->Introspect();
    EXPECT_NE(xml.find("<interface name=\"com.example.Greeter\">"), std::string::npos);
    EXPECT_NE(xml.find("<interface name=\"org.freedesktop.DBus.Properties\">"), std::string::npos);
  }
  // The server is gone: its interface is no longer answered.
  Proxy greeter(clientConn, "com.example.Greeter", "/com/example/Greeter");
  // The server went out of scope with the block, but serverConn is still open and the test never
  // released the name. The call therefore tests the removed interface, not a vanished peer, and
  // the deadline bounds the wait should no answer come.
  auto [gone, err] = greeter.CallUntil(DeadlineIn(5s), GreeterIface::Greet, "late");
  EXPECT_TRUE(err);
  EXPECT_TRUE(greeter.Get(GreeterIface::Count, DeadlineIn(5s)).second);
  for (auto& c : {clientConn, serverConn}) (void)c->Close();  // teardown
}

}  // namespace
