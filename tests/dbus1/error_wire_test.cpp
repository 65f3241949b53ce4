// Errors over the wire, through a private dbus-daemon: what an exported method's error of
// each kind goes out as (seen by an independent GDBus client: name and body), what our own
// client receives for it (a BusError of that name and body, its text), and the kinds a
// caller tests for what happens on its side (timeout, deadline, cancel, closed, no owner).
#include <gtest/gtest.h>

#include <future>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/conn/conn.h"
#include "dbus1/prop/prop.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"
#include "gdbus_client.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::connectHello;
using testbus::GdbusClient;
using testbus::PrivateBus;

constexpr const char* kIface = "com.zezovavaro.Errors";

// A kind of the program's own that travels under a name of its own.
struct NoSuchUserError : BusError {
  explicit NoSuchUserError(const std::string& user) : BusError("com.zezovavaro.Error.NoSuchUser", "no user " + user) {}
};

struct WireCase {
  const char* member;
  Err err;                 // what the method returns
  std::string name;        // the error reply's name
  std::string body;        // its body as GDBus prints it
  std::string text;        // the text our client's Err gives
  Value::List ourBody;     // the body our client receives
};

// A body as text, value by value.
std::string bodyText(const Value::List& body) {
  std::string out;
  for (const Value& v : body) out += ValueText(v) + ";";
  return out;
}

std::vector<WireCase> wireCases() {
  return {
      {"Plain", Err::plain("device abnormal"), "com.tarnex.DBus.Error.Unnamed", "('device abnormal',)",
       "device abnormal", Args(std::string("device abnormal"))},
      {"Named", NewBusError("com.zezovavaro.Error.Busy", "busy now"), "com.zezovavaro.Error.Busy", "('busy now',)",
       "busy now", Args(std::string("busy now"))},
      {"OwnKind", Err::make<NoSuchUserError>("bob"), "com.zezovavaro.Error.NoSuchUser", "('no user bob',)",
       "no user bob", Args(std::string("no user bob"))},
      {"Body", NewError("com.zezovavaro.Error.Two", Args(std::string("first"), int32_t(7))),
       "com.zezovavaro.Error.Two", "('first', 7)", "first", Args(std::string("first"), int32_t(7))},
      {"NoBody", NewError("com.zezovavaro.Error.Bare", {}), "com.zezovavaro.Error.Bare", "()",
       "com.zezovavaro.Error.Bare", {}},
      {"Failed", MakeFailedError(Err::plain("it broke")), "org.freedesktop.DBus.Error.Failed", "('it broke',)",
       "it broke", Args(std::string("it broke"))},
      {"Property", prop::ErrPropNotFound(), "org.freedesktop.DBus.Properties.Error.PropertyNotFound", "()",
       "org.freedesktop.DBus.Properties.Error.PropertyNotFound", {}},
      // Kinds without a bus name travel unnamed, by their text.
      {"Timeout", errTimeout("Claim"), "com.tarnex.DBus.Error.Unnamed", "('dbus: Claim timed out',)",
       "dbus: Claim timed out", Args(std::string("dbus: Claim timed out"))},
      {"Closed", ErrClosed(), "com.tarnex.DBus.Error.Unnamed", "('dbus: connection closed by user',)",
       "dbus: connection closed by user", Args(std::string("dbus: connection closed by user"))},
      {"Deadline", ErrDeadlineExceeded(), "com.tarnex.DBus.Error.Unnamed", "('context deadline exceeded',)",
       "context deadline exceeded", Args(std::string("context deadline exceeded"))},
  };
}

class ErrorWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    server = connectHello(bus.address());
    ASSERT_TRUE(server);
    client = connectHello(bus.address());
    ASSERT_TRUE(client);
    gdbus = std::make_unique<GdbusClient>(bus.address());
    ASSERT_TRUE(gdbus->ok());
  }
  void TearDown() override {
    release.set_value();
    // Teardown: a failed close does not concern the test.
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }

  PrivateBus bus;
  ConnPtr server, client;
  std::unique_ptr<GdbusClient> gdbus;
  std::promise<void> release;
};

TEST_F(ErrorWireTest, EachKindGoesOutUnderItsNameAndComesBackAsABusError) {
  MethodTable table;
  for (const WireCase& c : wireCases()) {
    Err err = c.err;
    table.emplace(c.member, [err]() -> Err { return err; });
  }
  ASSERT_NO_ERR(server->ExportMethodTable(table, ObjectPath("/errors"), kIface));
  const std::string dest = server->Names()[0];
  Object ours = client->Object(dest, ObjectPath("/errors"));

  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.member);
    testbus::Seen seen = gdbus->call(dest, "/errors", kIface, c.member);
    EXPECT_EQ(seen.type, G_DBUS_MESSAGE_TYPE_ERROR);
    EXPECT_EQ(seen.errorName, c.name);
    EXPECT_EQ(seen.body, c.body);

    auto call = ours.Call(std::string(kIface) + "." + c.member, 0);
    const auto* back = call->Err.as<BusError>();
    ASSERT_TRUE(back) << ::testing::PrintToString(call->Err);
    EXPECT_EQ(back->Name, c.name);
    EXPECT_EQ(bodyText(back->Body), bodyText(c.ourBody));
    EXPECT_EQ(call->Err.message(), c.text);
    EXPECT_TRUE(IsBusError(call->Err, c.name));
    // A kind of the program's own is a bus error on the far side, not that kind.
    EXPECT_FALSE(call->Err.as<NoSuchUserError>());
  }
}

// What a caller meets on its own side is a kind to test, whatever its text.
TEST_F(ErrorWireTest, WhatACallerMeetsIsAKind) {
  std::shared_future<void> released = release.get_future().share();
  MethodTable table{{"Block", [released]() -> Err {
                       released.wait();
                       return {};
                     }}};
  ASSERT_NO_ERR(server->ExportMethodTable(table, ObjectPath("/errors"), kIface));
  const std::string method = std::string(kIface) + ".Block";
  Object blocked = client->Object(server->Names()[0], ObjectPath("/errors"));

  auto [deadlineCtx, cancelDeadline] = WithTimeout(Context::Background(), 20ms);
  auto [cancelledCtx, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* what;
    std::function<Err()> run;
    std::function<bool(const Err&)> isKind;
  } cases[] = {
      {"a bound that passes",
       [&] { return blocked.CallUntil(DeadlineIn(20ms), method, 0)->Err; },
       [](const Err& e) { return e.as<TimeoutError>() != nullptr; }},
      {"a context's deadline",
       [&] { return blocked.CallWithContext(deadlineCtx, method, 0)->Err; },
       [](const Err& e) { return e.as<DeadlineExceededError>() != nullptr; }},
      {"a cancelled context",
       [&] { return blocked.CallWithContext(cancelledCtx, method, 0)->Err; },
       [](const Err& e) { return e.as<ContextCanceledError>() != nullptr; }},
      {"a name nobody owns",
       [&] { return client->Object("com.zezovavaro.Nobody", ObjectPath("/")).Call(method, 0)->Err; },
       [](const Err& e) { return IsBusError(e, "org.freedesktop.DBus.Error.ServiceUnknown"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Err err = c.run();
    EXPECT_TRUE(c.isKind(err)) << ::testing::PrintToString(err);
    EXPECT_FALSE(err.as<BusError>() && !IsBusError(err, "org.freedesktop.DBus.Error.ServiceUnknown"));
  }
  cancelDeadline();

  ASSERT_NO_ERR(client->Close());
  Err closed = blocked.Call(method, 0)->Err;
  EXPECT_TRUE(closed.as<ClosedError>()) << ::testing::PrintToString(closed);
  EXPECT_TRUE(client->Emit(ObjectPath("/x"), "a.b.C").as<ClosedError>());
}

}  // namespace
}  // namespace dbus1
